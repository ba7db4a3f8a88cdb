#include "platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void RaiseCannotCreate(const std::string& fileName, int error) {
  throw EStreamError(Format("Cannot create file \"%s\": %s", fileName, std::strerror(error)));
}

// The process's umask, read without changing it where the kernel reports it (Linux 4.7 on);
// the set-and-restore fallback is not thread-safe but is only reached on older kernels.
mode_t CurrentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return mode_t(mask);
  }
  const mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

} // namespace

std::string ResolveSaveTarget(const std::string& fileName) {
  std::string path = fileName;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) RaiseCannotCreate(fileName, errno);
    if (size_t(n) >= target.size()) {
      // The link changed between lstat and readlink; look at it again.
      continue;
    }
    const std::string next(target.data(), size_t(n));
    path = (!next.empty() && next[0] == '/') ? next : FolderOf(path) + "/" + next;
  }
  RaiseCannotCreate(fileName, ELOOP);
}

TSafeFileStream::TTemporary TSafeFileStream::CreateTemporary(const std::string& fileName) {
  if (fileName.empty()) RaiseCannotCreate(fileName, ENOENT);
  const std::string real = ResolveSaveTarget(fileName);
  struct stat st{};
  const bool exists = ::stat(real.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) RaiseCannotCreate(fileName, EISDIR);
    // A file we may not write is not replaced behind its owner's back.
    if (::access(real.c_str(), W_OK) != 0) RaiseCannotCreate(fileName, errno);
  }

  // Hidden, beside the target, short enough for any file-name limit.
  std::string pattern = FolderOf(real) + "/." + NameOf(real).substr(0, 200) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int handle = ::mkostemp(name.data(), O_CLOEXEC);
  if (handle < 0) RaiseCannotCreate(fileName, errno);
  const std::string tempName(name.data());

  if (exists) {
    // Keep owner and group where we may (root, or a group we belong to); failure is harmless.
    if (::fchown(handle, st.st_uid, st.st_gid) != 0) {
    }
  }
  const mode_t mode = exists ? mode_t(st.st_mode & 07777) : mode_t(0666 & ~CurrentUmask());
  if (::fchmod(handle, mode) != 0) {
    const int error = errno;
    ::close(handle);
    ::unlink(tempName.c_str());
    RaiseCannotCreate(fileName, error);
  }
  return TTemporary{handle, tempName, real};
}

TSafeFileStream::TSafeFileStream(const std::string& fileName) : TSafeFileStream(fileName, CreateTemporary(fileName)) {}

// The stream carries the target's name, so that write errors name the file the user chose.
TSafeFileStream::TSafeFileStream(const std::string& fileName, TTemporary temporary)
    : TFileStream(temporary.Handle, fileName),
      FTargetName(fileName),
      FRealTarget(std::move(temporary.RealTarget)),
      FTempName(std::move(temporary.Name)) {}

TSafeFileStream::~TSafeFileStream() {
  if (!FCommitted) ::unlink(FTempName.c_str());
}

void TSafeFileStream::Commit() {
  if (FCommitted) return;
  Sync();
  Close();
  if (::rename(FTempName.c_str(), FRealTarget.c_str()) != 0) RaiseCannotCreate(FTargetName, errno);
  FCommitted = true;
  // Make the rename itself durable; a folder that cannot be synced does not undo the save.
  const int folder = ::open(FolderOf(FRealTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void SafeWriteFile(const std::string& fileName, const std::function<void(TStream&)>& write) {
  TSafeFileStream stream(fileName);
  write(stream);
  stream.Commit();
}
