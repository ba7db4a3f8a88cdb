/*
 * Tests saves that write to a temporary file beside the target and give it the target's name at
 * commit, so that an exception, a kill or a signal before then leaves the old contents. Pipes,
 * devices and sockets are written into directly instead. The tests work in fresh folders and
 * mostly list or count the entries afterwards, which exposes a forgotten temporary. Interrupted
 * saves run in a forked child that reports through a pipe once its files are open. The umask, the
 * sync mode and the signal actions outlast a single test, so their changes and order matter.
 */
#include "platform/SafeFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestTempDir.h"
#include "platform/Exception.h"

namespace fs = std::filesystem;

namespace {

// Follows links, and masks off the file type so that only the permission, set-id and sticky bits
// remain. A failed stat is reported but does not stop the test; the zeroed struct then yields 0.
mode_t ModeOf(const std::string& name) {
  struct stat st{};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

// Counts hidden names too, so a leftover temporary with a leading dot shows up. Subfolders count
// as one entry and are not entered.
size_t EntryCount(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(SafeFile, NewFileTakesTheUmask) {
  TTestTempDir dir;
  const std::string name = dir.File("new.bmp");
  // With this umask a new file asked for as 0666 ends up as 0640. The umask belongs to the whole
  // process, so it is put back right after the save.
  const mode_t old = ::umask(027);
  SafeWriteFile(name, [](TStream& s) { s.WriteBuffer("abc", 3); });
  ::umask(old);
  EXPECT_EQ(TTestTempDir::ReadFile(name), "abc");
  EXPECT_EQ(ModeOf(name), mode_t(0640));
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

// Both ways of putting the file in place: renamed over the old one (a synced save), or the names
// exchanged and the old one removed (a save without sync, over a file of the user's).
TEST(SafeFile, ReplacingKeepsPermissionsAndFollowsLinks) {
  const TSaveSync before = GetSaveSync();
  for (const TSaveSync mode : {TSaveSync::Full, TSaveSync::None}) {
    SCOPED_TRACE(int(mode));
    SetSaveSync(mode);
    TTestTempDir dir;
    fs::create_directory(dir.Path() / "real");
    const std::string target = dir.File("real/h.bmp");
    const std::string link = dir.File("h.bmp");
    TTestTempDir::WriteFile(target, "old contents");
    ::chmod(target.c_str(), 0604);
    fs::create_symlink("real/h.bmp", link);  // relative to the link's folder

    TSafeFileStream s(link);
    EXPECT_EQ(s.RealTarget(), dir.File("real/h.bmp"));
    // The temporary sits in the folder of the real file, not of the link, because a rename only
    // works within one file system.
    EXPECT_EQ(fs::path(s.TemporaryName()).parent_path(), dir.Path() / "real");
    s.WriteBuffer("new", 3);
    s.Commit();

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(TTestTempDir::ReadFile(target), "new");
    EXPECT_EQ(ModeOf(target), mode_t(0604));
    // The stream is still alive here, so it is the commit and not the destructor that has left a
    // single entry, with neither the temporary nor the swapped-out old file remaining.
    EXPECT_EQ(EntryCount(dir.Path() / "real"), 1u);
  }
  SetSaveSync(before);
}

// The exchange a save without sync uses: the two names swap over one's own regular file, and
// nothing moves for a target that is missing, a link, a FIFO or a folder.
TEST(SafeFile, NamesAreExchangedOnlyWithARegularFile) {
  TTestTempDir dir;
  const std::string from = dir.File(".new"), to = dir.File("old.bmp");
  TTestTempDir::WriteFile(from, "new");
  TTestTempDir::WriteFile(to, "old");
  if (!ExchangeWithRegularFile(from, to)) {
    // Only these two errors count as missing support for the exchange and lead to a skip; another
    // errno fails the test.
    ASSERT_TRUE(errno == EINVAL || errno == ENOSYS) << std::strerror(errno);
    GTEST_SKIP() << "this file system cannot exchange names";
  }
  EXPECT_EQ(TTestTempDir::ReadFile(to), "new");
  EXPECT_EQ(TTestTempDir::ReadFile(from), "old");

  // The link leads to a regular file, so an exchange that followed it would succeed and show up in
  // the contents of old.bmp checked at the end.
  fs::create_symlink("old.bmp", dir.File("link.bmp"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.Path() / "folder");
  for (const char* target : {"missing.bmp", "link.bmp", "fifo", "folder"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ExchangeWithRegularFile(from, dir.File(target)));
    EXPECT_EQ(TTestTempDir::ReadFile(from), "old");
  }
  EXPECT_TRUE(fs::is_symlink(dir.File("link.bmp")));
  EXPECT_EQ(TTestTempDir::ReadFile(to), "new");
}

TEST(SafeFile, FailureBeforeCommitKeepsTheOldFile) {
  TTestTempDir dir;
  const std::string name = dir.File("keep.bmp");
  TTestTempDir::WriteFile(name, "precious");
  // The writer's exception has to come through with its own type, after the partly written
  // temporary has been removed.
  EXPECT_THROW(SafeWriteFile(name,
                             [](TStream& s) {
                               s.WriteBuffer("partial", 7);
                               throw std::runtime_error("encoder failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(TTestTempDir::ReadFile(name), "precious");
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(SafeFile, RefusalsNameTheFile) {
  TTestTempDir dir;
  // The folder itself stays writable, so a rename over this file would succeed. The refusal must
  // therefore come from looking at the file's own permissions.
  const std::string readOnly = dir.File("ro.bmp");
  TTestTempDir::WriteFile(readOnly, "x");
  ::chmod(readOnly.c_str(), 0444);
  // Two links that point at each other never resolve to a file.
  fs::create_symlink("loop2", dir.File("loop1"));
  fs::create_symlink("loop1", dir.File("loop2"));
  const std::string names[] = {dir.File("missing/a.bmp"), dir.Path().string(), dir.File("loop1"), ""};
  std::vector<std::string> all(std::begin(names), std::end(names));
  if (::geteuid() != 0) all.push_back(readOnly);  // root may write anything
  for (const std::string& n : all) {
    try {
      TSafeFileStream s(n);
      ADD_FAILURE() << n;
    } catch (const EStreamError& e) {
      // The message must quote the name as the caller gave it, not a resolved form of it.
      EXPECT_NE(std::string(e.what()).find("\"" + n + "\""), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(TTestTempDir::ReadFile(readOnly), "x");
}

std::vector<std::string> EntryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Searching backwards from position 0 makes rfind a plain prefix test. The temporary of
// t.bmp.other starts with ".t.bmp.other." and so is not counted for t.bmp.
std::vector<std::string> TemporariesOf(const fs::path& dir, const std::string& target) {
  std::vector<std::string> found;
  for (const std::string& n : EntryNames(dir))
    if (n.rfind("." + target + ".relumina-", 0) == 0) found.push_back(n);
  return found;
}

// A child process that opens a save of `target` and one of a second file beside it, writes into
// them, tells the parent through a pipe and then waits to be killed.
pid_t StartSaveAndWait(const std::string& target) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    try {
      TSafeFileStream s(target);
      s.WriteBuffer("half a picture", 14);
      TSafeFileStream other(target + ".other");  // two saves live at once
      other.WriteBuffer("x", 1);
      // Sent only after both saves are open, so the parent never signals too early. _exit skips
      // the exit handlers and buffered output inherited from the test process.
      if (::write(ready[1], "1", 1) != 1) ::_exit(3);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(4);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of blocking the read for good. Such a child is reaped and reported as -1.
  const bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST(SafeFile, TheNextSaveRemovesWhatAKilledSaveLeft) {
  TTestTempDir dir;
  const std::string target = dir.File("t.bmp");
  TTestTempDir::WriteFile(target, "old");
  const pid_t child = StartSaveAndWait(target);
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // SIGKILL cannot be caught, so the child had no chance to clean up and its temporary must still
  // be there.
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> stale = TemporariesOf(dir.Path(), "t.bmp");
  ASSERT_EQ(stale.size(), 1u) << "the killed save left nothing to clean";
  EXPECT_EQ(TTestTempDir::ReadFile(target), "old");

  // Look-alikes that are not a stale temporary of t.bmp stay: another target's, a wrong length,
  // a folder, and the temporary of a save still running (here, in this process).
  const std::vector<std::string> others = {".u.bmp.relumina-Ab12Cd", ".t.bmp.relumina-Ab12C", ".t.bmp.relumina-Ab12Cde",
                                           ".t.bmp.Ab12Cd"};
  for (const std::string& n : others) TTestTempDir::WriteFile(dir.File(n), "x");
  // "Folder" has six characters like the suffix "Ab12Cd", so only the entry's type tells it from a
  // stale temporary.
  fs::create_directory(dir.File(".t.bmp.relumina-Folder"));
  TSafeFileStream running(target);

  SafeWriteFile(target, [](TStream& s) { s.WriteBuffer("new", 3); });
  EXPECT_EQ(TTestTempDir::ReadFile(target), "new");
  EXPECT_FALSE(fs::exists(dir.Path() / stale[0]));
  EXPECT_TRUE(fs::exists(running.TemporaryName()));
  EXPECT_TRUE(fs::is_directory(dir.File(".t.bmp.relumina-Folder")));
  for (const std::string& n : others) EXPECT_TRUE(fs::exists(dir.File(n))) << n;
}

TEST(SafeFile, ASignalDuringASaveRemovesItsTemporaryFile) {
  {
    TTestTempDir dir;
    TSafeFileStream first(dir.File("x"));  // takes the signals that have their default action
  }
  std::string ignored;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A null new action only queries the current one. This comes after the first save above, which
    // may have replaced default actions.
    struct sigaction now{};
    ::sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) {  // left alone on purpose, so it cannot be checked here
      ignored += " " + std::to_string(sig);
      continue;
    }
    TTestTempDir dir;
    const std::string target = dir.File("t.bmp");
    TTestTempDir::WriteFile(target, "old");
    const pid_t child = StartSaveAndWait(target);
    ASSERT_GT(child, 0);
    ASSERT_EQ(TemporariesOf(dir.Path(), "t.bmp").size(), 1u);
    ::kill(child, sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);  // the default action still ends the process
    // The child had two saves open, so a lone t.bmp shows that the temporary of the second target
    // is gone as well.
    EXPECT_EQ(EntryNames(dir.Path()), std::vector<std::string>{"t.bmp"}) << "signal " << sig;
    EXPECT_EQ(TTestTempDir::ReadFile(target), "old");
  }
  if (!ignored.empty()) GTEST_SKIP() << "signals ignored by whoever started the tests, not checked:" << ignored;
}

TEST(SafeFile, AFifoIsWrittenIntoAndStaysAFifo) {
  TTestTempDir dir;
  const std::string fifo = dir.File("pipe.bmp");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe.bmp", dir.File("link.bmp"));
  const std::string payload(200000, 'p');  // more than the pipe holds at once
  for (const std::string& name : {fifo, dir.File("link.bmp")}) {
    std::string received;
    // Opening a FIFO for writing waits for a reader, so the reader needs its own thread. It sees
    // the end of the data when the save closes the pipe, and must be joined before received is
    // read.
    std::thread reader([&] { received = TTestTempDir::ReadFile(fifo); });
    SafeWriteFile(name, [&](TStream& s) { s.WriteBuffer(payload.data(), int64_t(payload.size())); });
    reader.join();
    EXPECT_EQ(received, payload) << name;
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(EntryNames(dir.Path()), (std::vector<std::string>{"link.bmp", "pipe.bmp"}));
  }
}

TEST(SafeFile, ADeviceIsWrittenIntoNotReplaced) {
  TTestTempDir dir;
  fs::create_symlink("/dev/null", dir.File("null.bmp"));
  for (const std::string& name : {std::string("/dev/null"), dir.File("null.bmp")}) {
    TSafeFileStream s(name);
    // No temporary is involved: renaming one over the target would replace the device node or the
    // link with a regular file.
    EXPECT_TRUE(s.WritesDirectly());
    s.WriteBuffer("gone", 4);
    s.Commit();
    struct stat st{};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  EXPECT_TRUE(fs::is_symlink(dir.File("null.bmp")));
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(SafeFile, ALocalSocketTakesTheBytes) {
  TTestTempDir dir;
  const std::string path = dir.File("s.bmp");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also stores the terminating zero in the fixed-size array.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening before the save starts lets its connection wait in the queue even if the server
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string received;
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
    ::close(c);
  });
  SafeWriteFile(path, [](TStream& s) { s.WriteBuffer("over the socket", 15); });
  server.join();
  ::close(listener);
  EXPECT_EQ(received, "over the socket");
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(SafeFile, DeferredFolderSyncsHappenOncePerFolder) {
  TTestTempDir dir;
  fs::create_directory(dir.Path() / "a");
  fs::create_directory(dir.Path() / "b");
  // Clears folders left pending by earlier saves, so that the counts below come from this test
  // alone.
  SyncPendingFolders();
  const auto save = [&](const std::string& name) {
    SafeWriteFile(dir.File(name), [&](TStream& s) { s.WriteBuffer(name.data(), int64_t(name.size())); });
  };
  SetSaveSync(TSaveSync::DeferFolders);
  for (const char* n : {"a/1", "a/2", "b/1", "a/3"}) save(n);
  // Three saves into a and one into b leave two distinct folders. The call also empties the list,
  // so the next one returns 0.
  EXPECT_EQ(SyncPendingFolders(), 2u);
  EXPECT_EQ(SyncPendingFolders(), 0u);
  SetSaveSync(TSaveSync::None);
  save("a/4");
  EXPECT_EQ(SyncPendingFolders(), 0u);
  SetSaveSync(TSaveSync::Full);
  save("b/2");
  EXPECT_EQ(SyncPendingFolders(), 0u);
  for (const char* n : {"a/1", "a/2", "a/3", "a/4", "b/1", "b/2"}) EXPECT_EQ(TTestTempDir::ReadFile(dir.File(n)), n);
  EXPECT_EQ(EntryCount(dir.Path() / "a"), 4u);
}

} // namespace

namespace {

// Commits handed to the handoff's threads: each outcome told once the file is in place (or its
// save failed, the target then untouched), nothing left behind either way.
TEST(SafeFile, HandedOverCommitsTellTheirOutcomeOnceDone) {
  TTestTempDir dir;
  TCommitHandoff handoff(2);
  // Guards outcomes, since the callbacks may run on the handoff's threads while further saves are
  // being made.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> outcomes; // name, failure message ("" = none)
  const auto save = [&](const std::string& name, const std::string& bytes, const std::function<void()>& beforeCommit) {
    TSafeFileStream s(name);
    s.Write(bytes.data(), int64_t(bytes.size()));
    beforeCommit();
    // The scope must still be alive when Commit is called. The callback takes name by value
    // because it may run after this lambda has returned; m and outcomes outlive the wait.
    const TCommitHandoff::TScope scope = handoff.HandNextCommit([&m, &outcomes, name](std::exception_ptr failure) {
      std::string text;
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = e.what();
      }
      std::lock_guard<std::mutex> lock(m);
      // A failure with an empty message is stored as "?", so it cannot be mistaken for success.
      outcomes.emplace_back(name, text.empty() && failure ? "?" : text);
    });
    s.Commit();
  };
  const std::string a = dir.File("a.bmp"), b = dir.File("b.bmp"), c = dir.File("c.bmp");
  TTestTempDir::WriteFile(b, "old");
  save(a, "first", [] {});
  save(b, "second", [] {});
  // A folder that took the target's name before the commit: the rename fails, nothing changes.
  save(c, "third", [&] {
    fs::create_directory(c);
    TTestTempDir::WriteFile(c + "/inside", "kept");
  });
  // After the wait all three outcomes are in, and they can be read without the lock. Their order
  // depends on which commit finished first, hence the sort by name.
  handoff.Wait();
  ASSERT_EQ(outcomes.size(), 3u);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[0], (std::pair<std::string, std::string>{a, ""}));
  EXPECT_EQ(outcomes[1], (std::pair<std::string, std::string>{b, ""}));
  EXPECT_EQ(outcomes[2].first, c);
  EXPECT_NE(outcomes[2].second.find("c.bmp"), std::string::npos) << outcomes[2].second;
  EXPECT_EQ(TTestTempDir::ReadFile(a), "first");
  EXPECT_EQ(TTestTempDir::ReadFile(b), "second");
  EXPECT_EQ(TTestTempDir::ReadFile(c + "/inside"), "kept");
  // No temporary file is left: a.bmp, b.bmp and the folder c.bmp.
  EXPECT_EQ(EntryCount(dir.File("")), 3u);
  // Without a scope the next commit is made at once, on the committing thread.
  TSafeFileStream s(dir.File("d.bmp"));
  s.Write("x", 1);
  s.Commit();
  EXPECT_EQ(TTestTempDir::ReadFile(dir.File("d.bmp")), "x");
  // The callback belonged to the earlier scopes, so this direct commit adds no fourth outcome.
  EXPECT_EQ(outcomes.size(), 3u);
}

} // namespace
