/*
 * Compares files by what stat finds behind their names, following symbolic links.
 */
#include "SameFile.h"

#include <sys/stat.h>

std::optional<TFileIdentity> FileIdentityOf(const std::string& name) {
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return TFileIdentity{st.st_dev, st.st_ino};
}

bool IsSameFile(const std::string& a, const std::string& b) {
  const std::optional<TFileIdentity> ia = FileIdentityOf(a);
  // Two names that reach nothing would compare equal as empty optionals, so the first must exist.
  return ia && ia == FileIdentityOf(b);
}
