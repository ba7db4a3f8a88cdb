#pragma once
// The root of the object model: objects that know their class name, persistent objects with the
// assignment protocol and an owner query, components with an owner, and a registry that creates
// persistent objects from their class names.
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/Exception.h"

// Errors of the object filers (reading and writing tagged object data).
class EFilerError : public EStreamError {
public:
  using EStreamError::EStreamError;
};
class EReadError : public EFilerError {
public:
  using EFilerError::EFilerError;
};

// The name of a class as written in the source, without its namespace ("TKQStringList").
std::string ClassNameOf(const std::type_info& type);

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  std::string ClassName() const { return ClassNameOf(typeid(*this)); }
};

class TPersistent : public TObject {
public:
  // Copies `source` into this object. The default asks the source to assign itself (AssignTo);
  // when neither side knows the other, raises Exception "Cannot assign a X to a Y".
  virtual void Assign(const TPersistent& source);
  virtual TPersistent* GetOwner() const { return nullptr; }

protected:
  virtual void AssignTo(TPersistent& dest) const;
};

// A component belongs to an owner component, which it can reach but which does not free it.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* owner = nullptr) : FOwner(owner) {}
  TComponent* Owner() const { return FOwner; }
  TPersistent* GetOwner() const override { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }

private:
  TComponent* FOwner;
  std::string FName;
};

// The class registry: object filers create the objects they read from their class names.
using TPersistentFactory = std::function<std::unique_ptr<TPersistent>()>;

// A second registration of a name replaces the first.
void RegisterClass(const std::string& className, TPersistentFactory factory);
template <typename T>
void RegisterClass() {
  RegisterClass(ClassNameOf(typeid(T)), [] { return std::unique_ptr<TPersistent>(std::make_unique<T>()); });
}
void UnregisterClass(const std::string& className);
bool IsClassRegistered(const std::string& className);
// A new object of the registered class, or nullptr when the name is unknown.
std::unique_ptr<TPersistent> CreateRegisteredObject(const std::string& className);
