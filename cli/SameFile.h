#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

// What tells files apart whatever their names: device and inode (hard and symbolic links reach
// the same one). Empty when the name reaches no existing file.
using TFileIdentity = std::pair<dev_t, ino_t>;
std::optional<TFileIdentity> FileIdentityOf(const std::string& name);

// Whether both names reach the same existing file.
bool IsSameFile(const std::string& a, const std::string& b);
