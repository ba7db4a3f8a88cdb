#include "platform/SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/SystemError.h"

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
  throw EStreamError(Format("Impossible de créer le fichier \"%s\" : %s", fileName, SystemErrorText(error)));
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

constexpr const char* kTempMark = ".relumina-";
constexpr size_t kTempRandomChars = 6; // mkostemp's XXXXXX

// The hidden temporary names of one target: "." NAME ".relumina-" and six random characters.
std::string TemporaryPrefix(const std::string& realTarget) {
  return FolderOf(realTarget) + "/." + NameOf(realTarget).substr(0, 200) + kTempMark;
}

// ---------------------------------------------------------------- live temporaries and signals

// A fixed table the signal handler can read without allocating or locking: a slot is free (0),
// being filled (1), holds the path of a live temporary file (2) or is being emptied by the
// handler (3; never freed again, the process is ending). As many slots as the command
// line has workers at most; saves beyond them are not cleaned by a signal, though the next save
// to their name still removes what they leave. The paths lie apart from the states, so that only
// the pages of slots in use are ever touched.
constexpr int kLiveSlots = 1024;
std::atomic<int> gLiveState[kLiveSlots];
char gLivePath[kLiveSlots][PATH_MAX];
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveLiveTemporariesAndDie(int signal) {
  const int savedErrno = errno;
  for (int i = 0; i < kLiveSlots; ++i) {
    // Claimed first, so that a save finishing meanwhile cannot free the slot and another write a
    // new path into it while this one is read.
    int live = 2;
    if (gLiveState[i].compare_exchange_strong(live, 3, std::memory_order_acq_rel)) ::unlink(gLivePath[i]);
  }
  // SA_RESETHAND has put the default action back; the signal stays blocked until the handler
  // returns, then ends the process as it would have without us.
  ::raise(signal);
  errno = savedErrno;
}

// Only signals left at their default action are taken: a program that handles or ignores one
// keeps its own choice.
void InstallSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : kCleanedSignals) {
      struct sigaction old{};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction act{};
      act.sa_handler = RemoveLiveTemporariesAndDie;
      act.sa_flags = SA_RESETHAND;
      sigemptyset(&act.sa_mask);
      for (const int other : kCleanedSignals) sigaddset(&act.sa_mask, other);
      ::sigaction(sig, &act, nullptr);
    }
  });
}

int RegisterLiveTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kLiveSlots; ++i) {
    int expected = 0;
    if (gLiveState[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      std::memcpy(gLivePath[i], path.c_str(), path.size() + 1);
      gLiveState[i].store(2, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void ReleaseLiveTemporary(int slot) {
  // A slot the signal handler has claimed stays claimed.
  int live = 2;
  if (slot >= 0) gLiveState[slot].compare_exchange_strong(live, 0, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- stale temporaries

bool IsRandomChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "." NAME ".relumina-" and six random characters, for any NAME.
bool LooksLikeTemporary(const char* entry) {
  const size_t n = std::strlen(entry);
  const size_t mark = std::strlen(kTempMark);
  if (entry[0] != '.' || n < 1 + mark + kTempRandomChars) return false;
  if (std::memcmp(entry + n - kTempRandomChars - mark, kTempMark, mark) != 0) return false;
  return std::all_of(entry + n - kTempRandomChars, entry + n, IsRandomChar);
}

// Per folder, from a scan at most once a minute, the names that look like temporary files of
// ours: a batch saving many files into one folder does not read the whole folder for each.
constexpr std::chrono::seconds kRescanAfter{60};
struct TFolderScan {
  std::chrono::steady_clock::time_point At;
  std::set<std::string> Names;
};
std::mutex gStaleMutex;
std::map<std::string, TFolderScan> gStaleCandidates;

// Removes the file if it is a temporary a killed save left: our own regular file that no
// running save holds locked. Answers whether the name is settled (removed or gone).
bool RemoveIfStale(const std::string& path) {
  const int handle = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (handle < 0) return errno == ENOENT;
  bool settled = false;
  struct stat held{}, named{};
  if (::fstat(handle, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
      ::flock(handle, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    settled = ::unlink(path.c_str()) == 0;
  ::close(handle);
  return settled;
}

// Removes the temporary files killed saves of this target left. Failures are ignored; this is
// tidying.
void RemoveStaleTemporaries(const std::string& realTarget) {
  const std::string folder = FolderOf(realTarget);
  const std::string prefixName = NameOf(TemporaryPrefix(realTarget));
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> lock(gStaleMutex);
    const auto now = std::chrono::steady_clock::now();
    const auto [scan, fresh] = gStaleCandidates.try_emplace(folder);
    std::set<std::string>& names = scan->second.Names;
    if (fresh || now - scan->second.At >= kRescanAfter) {
      scan->second.At = now;
      names.clear();
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
          if (LooksLikeTemporary(e->d_name)) names.insert(e->d_name);
        ::closedir(dir);
      }
    }
    for (auto n = names.lower_bound(prefixName); n != names.end() && n->compare(0, prefixName.size(), prefixName) == 0;
         ++n)
      if (n->size() == prefixName.size() + kTempRandomChars) candidates.push_back(*n);
  }
  for (const std::string& name : candidates) {
    if (!RemoveIfStale(folder + "/" + name)) continue;
    std::lock_guard<std::mutex> lock(gStaleMutex);
    gStaleCandidates[folder].Names.erase(name);
  }
}

// ---------------------------------------------------------------- sync policy

std::atomic<TSaveSync> gSaveSync{TSaveSync::Full};
std::mutex gPendingMutex;
std::set<std::string> gPendingFolders;

// The handoff the thread's next commit goes to (HandNextCommit).
struct TNextCommit {
  TCommitHandoff* Handoff = nullptr;
  TCommitHandoff::TDone Done;
};
thread_local TNextCommit tNextCommit;

void SyncFolder(const std::string& folder) {
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle >= 0) {
    ::fsync(handle);
    ::close(handle);
  }
}

// A FIFO, device or socket that exists is written into, not replaced by a regular file.
int OpenExistingNonRegular(const std::string& path) {
  int handle;
  do {
    handle = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle >= 0 || errno != ENXIO) return handle;
  // A socket cannot be opened; a local stream socket takes a connection instead.
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENXIO;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(handle);
    errno = error;
    return -1;
  }
  return handle;
}

} // namespace

bool ExchangeWithRegularFile(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

void SetSaveSync(TSaveSync mode) { gSaveSync = mode; }
TSaveSync GetSaveSync() { return gSaveSync; }

size_t SyncPendingFolders() {
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    folders.swap(gPendingFolders);
  }
  for (const std::string& folder : folders) SyncFolder(folder);
  return folders.size();
}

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
  // Asked first through the name itself: the kernel follows links we could not (a /proc/self/fd
  // entry of a pipe names no path), so /dev/stdout on a pipe or terminal is written into.
  struct stat direct{};
  if (::stat(fileName.c_str(), &direct) == 0 && !S_ISREG(direct.st_mode) && !S_ISDIR(direct.st_mode)) {
    const int handle = OpenExistingNonRegular(fileName);
    if (handle < 0) RaiseCannotCreate(fileName, errno);
    return TTemporary{handle, std::string(), fileName, -1};
  }
  const std::string real = ResolveSaveTarget(fileName);
  struct stat st{};
  const bool exists = ::stat(real.c_str(), &st) == 0;
  if (exists) {
    if (S_ISDIR(st.st_mode)) RaiseCannotCreate(fileName, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      const int handle = OpenExistingNonRegular(real);
      if (handle < 0) RaiseCannotCreate(fileName, errno);
      return TTemporary{handle, std::string(), real, -1};
    }
    // A file we may not write is not replaced behind its owner's back.
    if (::access(real.c_str(), W_OK) != 0) RaiseCannotCreate(fileName, errno);
  }

  InstallSignalCleanup();
  RemoveStaleTemporaries(real);
  // Hidden, beside the target, short enough for any file-name limit. The lock tells a later
  // save that this file is not stale; a tidying save that took the file between its creation
  // and the lock has unlinked it, and another name is drawn.
  const std::string pattern = TemporaryPrefix(real) + "XXXXXX";
  int handle = -1;
  std::string tempName;
  for (int attempt = 0; handle < 0; ++attempt) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    handle = ::mkostemp(name.data(), O_CLOEXEC);
    if (handle < 0) RaiseCannotCreate(fileName, errno);
    tempName = name.data();
    struct stat self{};
    if (::flock(handle, LOCK_EX) == 0 && ::fstat(handle, &self) == 0 && self.st_nlink > 0) break;
    ::close(handle);
    handle = -1;
    if (attempt == 8) RaiseCannotCreate(fileName, EAGAIN);
  }
  const int slot = RegisterLiveTemporary(tempName);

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
    ReleaseLiveTemporary(slot);
    RaiseCannotCreate(fileName, error);
  }
  return TTemporary{handle, tempName, real, slot};
}

TSafeFileStream::TSafeFileStream(const std::string& fileName) : TSafeFileStream(fileName, CreateTemporary(fileName)) {}

// The stream carries the target's name, so that write errors name the file the user chose.
TSafeFileStream::TSafeFileStream(const std::string& fileName, TTemporary temporary)
    : TFileStream(temporary.Handle, fileName),
      FTargetName(fileName),
      FRealTarget(std::move(temporary.RealTarget)),
      FTempName(std::move(temporary.Name)),
      FSlot(temporary.Slot) {}

TSafeFileStream::~TSafeFileStream() {
  // Unlinked before the slot is freed, so that a signal in between finds nothing left behind.
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  ReleaseLiveTemporary(FSlot);
}

void TSafeFileStream::Commit() {
  if (FCommitted) return;
  TNextCommit next;
  std::swap(next, tNextCommit);
  if (next.Handoff && !FTempName.empty()) {
    // The descriptor (and the lock it holds), the temporary file and its cleanup slot go to a
    // stream of the handoff's, which commits them there.
    std::shared_ptr<TSafeFileStream> rest(
        new TSafeFileStream(FTargetName, TTemporary{ReleaseHandle(), FTempName, FRealTarget, FSlot}));
    FCommitted = true;
    FSlot = -1;
    next.Handoff->Push([rest, done = std::move(next.Done)] {
      std::exception_ptr outcome;
      try {
        rest->Commit();
      } catch (...) {
        outcome = std::current_exception();
      }
      done(outcome);
    });
    return;
  }
  if (next.Handoff) {
    // Written into a FIFO, device or socket: committed here, the outcome told at once.
    try {
      Commit();
    } catch (...) {
      next.Done(std::current_exception());
      return;
    }
    next.Done(nullptr);
    return;
  }
  if (FTempName.empty()) {
    // Written into a FIFO, device or socket: nothing to rename, nothing a sync would keep.
    Close();
    FCommitted = true;
    return;
  }
  const TSaveSync sync = GetSaveSync();
  if (sync != TSaveSync::None) Sync();
  // The lock lives on in a duplicate until the rename, so that no other save takes the file
  // for a stale one between the close (which may report lost writes) and the rename.
  const int keepLock = ::fcntl(Handle(), F_DUPFD_CLOEXEC, 0);
  try {
    Close();
  } catch (...) {
    if (keepLock >= 0) ::close(keepLock);
    throw;
  }
  const bool exchanged = sync == TSaveSync::None && ExchangeWithRegularFile(FTempName, FRealTarget);
  const int renamed = exchanged ? 0 : ::rename(FTempName.c_str(), FRealTarget.c_str());
  const int error = errno;
  if (keepLock >= 0) ::close(keepLock);
  if (renamed != 0) RaiseCannotCreate(FTargetName, error);
  FCommitted = true;
  // The temporary name now holds the file replaced; it goes as a temporary would.
  if (exchanged) ::unlink(FTempName.c_str());
  ReleaseLiveTemporary(FSlot);
  FSlot = -1;
  // Make the rename itself durable; a folder that cannot be synced does not undo the save.
  if (sync == TSaveSync::Full) {
    SyncFolder(FolderOf(FRealTarget));
  } else if (sync == TSaveSync::DeferFolders) {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    gPendingFolders.insert(FolderOf(FRealTarget));
  }
}

// ---------------------------------------------------------------- commits handed over

TCommitHandoff::TCommitHandoff(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) FThreads.emplace_back([this] { Serve(); });
}

TCommitHandoff::~TCommitHandoff() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStop = true;
  }
  FChanged.notify_all();
  for (std::thread& t : FThreads) t.join();
}

TCommitHandoff::TScope TCommitHandoff::HandNextCommit(TDone done) {
  tNextCommit = TNextCommit{this, std::move(done)};
  return TScope();
}

TCommitHandoff::TScope::~TScope() { tNextCommit = TNextCommit{}; }

void TCommitHandoff::Wait() {
  std::unique_lock<std::mutex> lock(FMutex);
  FChanged.wait(lock, [&] { return FJobs.empty() && FRunning == 0; });
}

void TCommitHandoff::Push(std::function<void()> job) {
  {
    // Each job holds an open file and its temporary name: a worker faster than the disk waits
    // here rather than piling them up.
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return FJobs.size() < 2 * std::max<size_t>(FThreads.size(), 1); });
    FJobs.push_back(std::move(job));
  }
  FChanged.notify_all();
}

void TCommitHandoff::Serve() {
  std::unique_lock<std::mutex> lock(FMutex);
  for (;;) {
    // Every job handed over is done before the threads stop.
    FChanged.wait(lock, [&] { return FStop || !FJobs.empty(); });
    if (FJobs.empty()) return;
    std::function<void()> job = std::move(FJobs.front());
    FJobs.pop_front();
    ++FRunning;
    lock.unlock();
    job();
    lock.lock();
    --FRunning;
    FChanged.notify_all();
  }
}

void SafeWriteFile(const std::string& fileName, const std::function<void(TStream&)>& write) {
  TSafeFileStream stream(fileName);
  write(stream);
  stream.Commit();
}
