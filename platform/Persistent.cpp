/*
 * Derives readable class names, supplies the fallback of the assignment protocol and keeps a table
 * of factories by class name. Assign hands over to the source's AssignTo, whose base version
 * raises. One mutex guards the table.
 */
#include "platform/Persistent.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/Format.h"

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  // The demangler allocates with malloc; the name has been copied by now, and freeing null is
  // harmless.
  std::free(demangled);
  // Class names carry no namespace: keep what follows the last "::" outside template arguments.
  size_t start = 0;
  // For "ns::TList<a::B>" only the first "::" counts, which leaves "TList<a::B>".
  int depth = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if ((c == '>' || c == ')') && depth > 0) --depth;
    else if (c == ':' && name[i + 1] == ':' && depth == 0) start = i + 2;
  }
  return name.substr(start);
}

void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& dest) const {
  throw Exception(Format("Cannot assign a %s to a %s", ClassName(), dest.ClassName()));
}

namespace {

struct TClassRegistry {
  std::mutex Lock;
  std::map<std::string, TPersistentFactory> Classes;
};

TClassRegistry& Registry() {
  // Built on first use, so registrations made during static initialisation find it ready.
  static TClassRegistry registry;
  return registry;
}

} // namespace

void RegisterClass(const std::string& className, TPersistentFactory factory) {
  TClassRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Classes[className] = std::move(factory);
}

void UnregisterClass(const std::string& className) {
  TClassRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  r.Classes.erase(className);
}

bool IsClassRegistered(const std::string& className) {
  TClassRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  return r.Classes.count(className) != 0;
}

std::unique_ptr<TPersistent> CreateRegisteredObject(const std::string& className) {
  TPersistentFactory factory;
  {
    TClassRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    const auto it = r.Classes.find(className);
    if (it == r.Classes.end()) return nullptr;
    factory = it->second;
  }
  // The copied factory runs after the lock is released, so it may use the registry itself without
  // deadlock.
  return factory();
}
