#pragma once
// Saving without ever destroying the file being replaced: the bytes go to a temporary file beside
// the target's real path (symbolic links followed, so the link itself stays a link), Commit
// flushes it to the disk, gives it the permissions of the file it replaces (the umask's for a new
// one) and renames it over the target. A stream destroyed without Commit removes its temporary
// file and leaves the target as it was.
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
  const std::string& TemporaryName() const { return FTempName; }

private:
  struct TTemporary {
    int Handle;
    std::string Name;
    std::string RealTarget;
  };
  static TTemporary CreateTemporary(const std::string& fileName);
  TSafeFileStream(const std::string& fileName, TTemporary temporary);

  std::string FTargetName;
  std::string FRealTarget;
  std::string FTempName;
  bool FCommitted = false;
};

// Follows symbolic links (also dangling ones) to the path a write should replace; relative link
// targets are taken from the folder of their link. Gives up after 40 links (a cycle) with
// EStreamError.
std::string ResolveSaveTarget(const std::string& fileName);

// Writes a file through a TSafeFileStream: `write` fills the stream, then it is committed. An
// exception from `write` leaves the existing file untouched and propagates.
void SafeWriteFile(const std::string& fileName, const std::function<void(TStream&)>& write);
