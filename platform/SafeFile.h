#pragma once
// Saving without ever destroying the file being replaced: the bytes go to a temporary file beside
// the target's real path (symbolic links followed, so the link itself stays a link), Commit
// flushes it to the disk, gives it the permissions of the file it replaces (the umask's for a new
// one) and renames it over the target. A stream destroyed without Commit removes its temporary
// file and leaves the target as it was.
//
// Temporary files are named ".NAME.relumina-XXXXXX" and locked while their save runs: one left
// by a killed save is removed by the next save to the same name, and INT, TERM or HUP during a
// save remove it before the process ends (where those signals had their default action).
// A target that exists and is not a regular file (FIFO, device, socket) is written into
// directly, never replaced; a folder is refused.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Streams.h"

class TSafeFileStream : public TFileStream {
public:
  // Raises EStreamError naming the target when its folder cannot take a new file or when an
  // existing target may not be written.
  explicit TSafeFileStream(const std::string& fileName);
  ~TSafeFileStream() override;

  // Makes the written bytes the content of the target; EStreamError on any failure, the target
  // then being unchanged. Further writes after Commit are refused.
  void Commit();

  // The name given at creation and the path actually replaced (links resolved).
  const std::string& TargetName() const { return FTargetName; }
  const std::string& RealTarget() const { return FRealTarget; }
  // Empty when the target is written into directly.
  const std::string& TemporaryName() const { return FTempName; }
  bool WritesDirectly() const { return FTempName.empty(); }

private:
  struct TTemporary {
    int Handle;
    std::string Name; // empty: the target itself is open
    std::string RealTarget;
    int Slot;         // in the table the signal handler cleans, or -1
  };
  static TTemporary CreateTemporary(const std::string& fileName);
  TSafeFileStream(const std::string& fileName, TTemporary temporary);

  std::string FTargetName;
  std::string FRealTarget;
  std::string FTempName;
  int FSlot = -1;
  bool FCommitted = false;
};

// Puts `from` in place of the regular file `to`, ours, by exchanging the two names in one step,
// so that `from` then names the file replaced; false (nothing done) when `to` is no regular file,
// is another user's or the system cannot exchange them. A rename over a file would do the same for
// the name, but on ext4 it also starts writing the whole new file out before it returns (the file
// system's guard for programs that never sync): 10 ms for 48 MiB here, as long as writing the
// file. Only a save that does not sync gains (a synced file has nothing left to write out), and
// only an owner's file is exchanged, so that an old file a killed process leaves under the
// temporary name is one the next save may remove as stale.
bool ExchangeWithRegularFile(const std::string& from, const std::string& to);

// How durable a commit is, for the whole process.
enum class TSaveSync {
  Full,          // the file and then its folder are synced by each commit
  DeferFolders,  // the file is synced; its folder is synced later by SyncPendingFolders
  None           // nothing is synced: a crash may lose or empty recent saves
};
void SetSaveSync(TSaveSync mode);
TSaveSync GetSaveSync();
// Syncs once each folder that deferred commits renamed into since the last call; returns how
// many folders that was. A folder that cannot be synced is skipped (the saves are not undone).
size_t SyncPendingFolders();

// Commits handed over to threads of their own, so that the thread that wrote a file goes on with
// its next work instead of waiting for the disk. On a thread that has called HandNextCommit, the
// next Commit of a stream that replaces a file returns at once; one of the handoff's threads then
// makes that commit as Commit would (sync as the policy says, rename, the folder) and calls the
// completion with its outcome (null: the file is in place). Until then the temporary file stays
// where the signal cleanup finds it. A stream that writes into a FIFO or device commits at once,
// the completion then called on the committing thread.
class TCommitHandoff {
public:
  explicit TCommitHandoff(unsigned threads);
  // Waits for every commit handed over.
  ~TCommitHandoff();
  TCommitHandoff(const TCommitHandoff&) = delete;
  TCommitHandoff& operator=(const TCommitHandoff&) = delete;

  using TDone = std::function<void(std::exception_ptr)>;
  // The calling thread's next Commit is handed over, its outcome going to `done`, while the
  // returned scope lives (a save that fails before its Commit hands nothing over).
  class TScope {
  public:
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

  private:
    friend class TCommitHandoff;
    TScope() = default;
  };
  [[nodiscard]] TScope HandNextCommit(TDone done);
  // Returns once every commit handed over so far is done.
  void Wait();

private:
  friend class TSafeFileStream;
  void Push(std::function<void()> job);
  void Serve();

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FJobs;
  size_t FRunning = 0;
  bool FStop = false;
  std::vector<std::thread> FThreads;
};

// Follows symbolic links (also dangling ones) to the path a write should replace; relative link
// targets are taken from the folder of their link. Gives up after 40 links (a cycle) with
// EStreamError.
std::string ResolveSaveTarget(const std::string& fileName);

// Writes a file through a TSafeFileStream: `write` fills the stream, then it is committed. An
// exception from `write` leaves the existing file untouched and propagates.
void SafeWriteFile(const std::string& fileName, const std::function<void(TStream&)>& write);
