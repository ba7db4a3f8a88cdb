/*
 * Moves bytes between a caller and either a Linux descriptor or a growable vector, behind one
 * stream interface. The base class builds exact transfers, copying and a default size on the
 * virtual Read, Write and Seek, turning a short transfer into EStreamError. The file stream leaves
 * its position to the kernel and owns its descriptor until that is closed or released. The memory
 * stream keeps its own position, which may lie beyond its data.
 */
#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/SystemError.h"

namespace {

std::string SystemError(int error) { return SystemErrorText(error); }

// A seek target from an origin, or -1 when it overflows or lies before the start.
int64_t SeekTarget(int64_t offset, TSeekOrigin origin, int64_t position, int64_t size) {
  int64_t base = 0;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = position; break;
    case soEnd: base = size; break;
    default: return -1;
  }
  int64_t target = 0;
  // The builtin reports overflow instead of wrapping. With a size of 10, offset -3 from soEnd
  // gives 7, while -11 gives -1.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  return target;
}

} // namespace

// ---------------------------------------------------------------- TStream

int64_t TStream::Size() {
  // Measures by moving to the end and back, so the position changes during the call. It is
  // restored only when it could be read beforehand.
  const int64_t here = Seek(0, soCurrent);
  const int64_t end = Seek(0, soEnd);
  if (here >= 0) Seek(here, soBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EStreamError("Erreur de lecture du flux");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EStreamError("Erreur d'écriture du flux");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.Seek(0, soBeginning);
    count = source.Size();
  }
  // One buffer of 1 byte to 1 MiB serves the whole copy: 2.5 MiB travels as 1, 1 and 0.5 MiB. A
  // negative count still gets a valid one-byte buffer, but the loop is skipped and 0 is returned.
  std::vector<uint8_t> chunk(size_t(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, int64_t(chunk.size()));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    done += n;
  }
  return done;
}

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
  // The whole high byte must be set, so fmCreate combined with fmShareDenyWrite (0xFF20) still
  // creates. The access bits are then ignored and the file is opened for reading and writing.
  const bool create = (mode & 0xFF00) == 0xFF00;
  int flags = O_CLOEXEC;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    // Masking drops the sharing bits: 0x0022 & 3 is 2, read and write. The unassigned value 3
    // opens for reading only.
    switch (mode & 3) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  do {
    FHandle = ::open(fileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0)
    throw EStreamError(Format(create ? "Impossible de créer le fichier \"%s\" : %s" : "Impossible d'ouvrir le fichier \"%s\" : %s", fileName,
                              SystemError(errno)));
  // A read-only open succeeds on a folder, so the type is checked afterwards. The descriptor is
  // closed by hand here because a constructor that throws never reaches its own destructor.
  struct stat st{};
  if (::fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    throw EStreamError(Format("Impossible d'ouvrir le fichier \"%s\" : %s", fileName, SystemError(EISDIR)));
  }
}

TFileStream::TFileStream(int handle, std::string fileName) : FHandle(handle), FFileName(std::move(fileName)) {}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileStream::Close() {
  if (FHandle < 0) return;
  // The field is cleared before the system call, so a throw below leaves the destructor nothing to
  // close. Closing the number twice could hit a descriptor opened since by another thread.
  const int handle = FHandle;
  FHandle = -1;
  // Linux releases the descriptor even when close reports an error; EINTR must not be retried.
  if (::close(handle) != 0 && errno != EINTR)
    throw EStreamError(Format("Erreur d'écriture du fichier \"%s\" : %s", FFileName, SystemError(errno)));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // A regular file delivers less than asked only at its end; other files may need several calls.
  while (done < count) {
    const size_t want = size_t(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t got = ::read(FHandle, p + done, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EStreamError(Format("Erreur de lecture du fichier \"%s\" : %s", FFileName, SystemError(errno)));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // Each call asks for at most 1 GiB, and the loop resumes after a partial write at the first
    // byte not yet taken.
    const size_t want = size_t(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t put = ::write(FHandle, p + done, want);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EStreamError(Format("Erreur d'écriture du fichier \"%s\" : %s", FFileName, SystemError(errno)));
    }
    // A zero result ends the loop instead of spinning; WriteBuffer then sees the short count and
    // raises.
    if (put == 0) break;
    done += put;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  switch (origin) {
    case soBeginning: whence = SEEK_SET; break;
    case soCurrent: whence = SEEK_CUR; break;
    case soEnd: whence = SEEK_END; break;
    default: return -1;
  }
  const off_t r = ::lseek(FHandle, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

int64_t TFileStream::Size() {
  struct stat st{};
  if (::fstat(FHandle, &st) != 0) return TStream::Size();
  return int64_t(st.st_size);
}

void TFileStream::SetSize(int64_t newSize) {
  // A negative size never reaches ftruncate, so errno would be stale; EINVAL is reported in its
  // place.
  if (newSize < 0 || ::ftruncate(FHandle, off_t(newSize)) != 0)
    throw EStreamError(Format("Erreur d'écriture du fichier \"%s\" : %s", FFileName, SystemError(newSize < 0 ? EINVAL : errno)));
}

void TFileStream::Sync() {
  if (::fsync(FHandle) != 0)
    throw EStreamError(Format("Erreur d'écriture du fichier \"%s\" : %s", FFileName, SystemError(errno)));
}

// ---------------------------------------------------------------- TMemoryStream

TMemoryStream::TMemoryStream(std::string_view bytes) : FData(bytes.begin(), bytes.end()) {}

TMemoryStream::TMemoryStream(const void* data, int64_t count) {
  if (count > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    FData.assign(p, p + count);
  }
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = int64_t(FData.size());
  // Rejecting a position at or past the end keeps the subtraction below positive. With 10 bytes,
  // position 8 and a request for 5, n is 2.
  if (count <= 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, size_t(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = 0;
  if (__builtin_add_overflow(FPosition, count, &end)) throw EStreamError("Erreur d'écriture du flux");
  // Growing fills any gap with zeros: 4 bytes, position 10 and a write of 3 give 13 bytes, with 4
  // to 9 zero. The source must not lie in this stream's own data, which resizing may move.
  if (uint64_t(end) > uint64_t(FData.size())) FData.resize(size_t(end));
  std::memcpy(FData.data() + FPosition, buffer, size_t(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, FPosition, int64_t(FData.size()));
  if (target >= 0) FPosition = target;
  return target;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError("Stream size cannot be changed");
  FData.resize(size_t(newSize));
  // Shrinking pulls the position back to the new end; growing leaves it where it was.
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}
