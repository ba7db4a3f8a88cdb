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
#include <functional>
#include <string>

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

// Follows symbolic links (also dangling ones) to the path a write should replace; relative link
// targets are taken from the folder of their link. Gives up after 40 links (a cycle) with
// EStreamError.
std::string ResolveSaveTarget(const std::string& fileName);

// Writes a file through a TSafeFileStream: `write` fills the stream, then it is committed. An
// exception from `write` leaves the existing file untouched and propagates.
void SafeWriteFile(const std::string& fileName, const std::function<void(TStream&)>& write);
