#include "KQJpegCoefficients.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <jerror.h>

// One windowed array, in libjpeg's image pool (trivially destructible: the pool frees it).
struct TKQJpegBlockArray {
  TKQJpegCoefficientFile* Owner;
  TKQJpegBlockArray* Next;
  JDIMENSION Rows;
  JDIMENSION BlocksPerRow;
  JDIMENSION MaxAccess;
  size_t RowBytes;
  // The window: rows First .. First + WindowRows - 1, in Data; RowPointers[i] is row First + i.
  JDIMENSION WindowRows;
  JDIMENSION First;
  uint8_t* Data;
  JBLOCKARRAY RowPointers;
  // Rows of the window written since they were loaded (none when equal).
  JDIMENSION DirtyBegin;
  JDIMENSION DirtyEnd;
  // Rows from here on were never written to the file: they read as zeros without a read.
  JDIMENSION StoredEnd;
  uint64_t FileOffset;
};

namespace {

// Writes go in pieces of this size: the system gives a write's fresh cache pages in folios as
// large as the write, and large fresh folios cost far more to fault in than small ones where freed
// memory goes back to a virtual machine's host (measured: 2 MiB writes doubled the decode's time of
// an 8192² progressive file; 512 KiB ones cost what the in-memory arrays cost, within 4 %).
constexpr size_t kWritePiece = size_t(512) << 10;

TKQJpegBlockArray* ArrayOf(jvirt_barray_ptr p) { return reinterpret_cast<TKQJpegBlockArray*>(p); }

uint64_t RoundUp(uint64_t n, uint64_t m) { return m == 0 ? n : (n + m - 1) / m * m; }

// Rows of `rowBytes` a window of `windowBytes` holds: at least the rows one access asks for, at
// most the whole array.
uint64_t WindowRows(uint64_t rows, uint64_t rowBytes, uint64_t maxAccess, uint64_t windowBytes) {
  const uint64_t wanted = rowBytes == 0 ? rows : std::max<uint64_t>(1, windowBytes / rowBytes);
  return std::min(rows, std::max(maxAccess, wanted));
}

// The component's array as libjpeg's coefficient controller asks for it.
void ArrayShape(const jpeg_component_info& c, uint64_t& rows, uint64_t& rowBytes) {
  rows = RoundUp(c.height_in_blocks, uint64_t(std::max(c.v_samp_factor, 1)));
  rowBytes = RoundUp(c.width_in_blocks, uint64_t(std::max(c.h_samp_factor, 1))) * sizeof(JBLOCK);
}

} // namespace

uint64_t KQJpegCoefficientBytes(const jpeg_decompress_struct& info) {
  uint64_t total = 0;
  for (int i = 0; i < info.num_components; ++i) {
    uint64_t rows, rowBytes;
    ArrayShape(info.comp_info[i], rows, rowBytes);
    total += rows * rowBytes;
  }
  return total;
}

uint64_t KQJpegCoefficientWindowBytes(const jpeg_decompress_struct& info, size_t windowBytes) {
  uint64_t total = 0;
  for (int i = 0; i < info.num_components; ++i) {
    uint64_t rows, rowBytes;
    ArrayShape(info.comp_info[i], rows, rowBytes);
    // A progressive decode asks for up to five rows of MCUs at once (block smoothing's neighbours).
    const uint64_t maxAccess = uint64_t(std::max(info.comp_info[i].v_samp_factor, 1)) * 5;
    total += WindowRows(rows, rowBytes, maxAccess, windowBytes) * rowBytes;
  }
  return total;
}

TKQJpegCoefficientFile::~TKQJpegCoefficientFile() { CloseFile(); }

void TKQJpegCoefficientFile::InstallMethods(j_common_ptr info, TRequest request, void (*realize)(j_common_ptr),
                                            void (*freePool)(j_common_ptr, int), void (*selfDestruct)(j_common_ptr)) {
  jpeg_memory_mgr& m = *info->mem;
  FRealize = m.realize_virt_arrays;
  FFreePool = m.free_pool;
  FSelfDestruct = m.self_destruct;
  m.request_virt_barray = request;
  m.realize_virt_arrays = realize;
  m.access_virt_barray = Access;
  m.free_pool = freePool;
  m.self_destruct = selfDestruct;
  FInstalled = true;
}

// Called inside libjpeg: failures leave through its error manager; nothing here holds an object
// with a destructor.
jvirt_barray_ptr TKQJpegCoefficientFile::Request(j_common_ptr info, int pool, JDIMENSION blocksPerRow,
                                                 JDIMENSION rows, JDIMENSION maxAccess) {
  // Virtual arrays live as long as the image, as libjpeg's own.
  if (pool != JPOOL_IMAGE) ERREXIT1(info, JERR_BAD_POOL_ID, pool);
  auto* a = static_cast<TKQJpegBlockArray*>(info->mem->alloc_small(info, JPOOL_IMAGE, sizeof(TKQJpegBlockArray)));
  *a = TKQJpegBlockArray{};
  a->Owner = this;
  a->Rows = rows;
  a->BlocksPerRow = blocksPerRow;
  a->MaxAccess = maxAccess;
  a->RowBytes = size_t(blocksPerRow) * sizeof(JBLOCK);
  a->Next = FArrays;
  FArrays = a;
  return reinterpret_cast<jvirt_barray_ptr>(a);
}

void TKQJpegCoefficientFile::Realize(j_common_ptr info) {
  FRealize(info); // libjpeg's sample arrays
  bool needFile = false;
  for (TKQJpegBlockArray* a = FArrays; a; a = a->Next) {
    if (a->Data) continue;
    a->WindowRows = JDIMENSION(WindowRows(a->Rows, a->RowBytes, a->MaxAccess, FWindowBytes));
    const size_t bytes = std::max<size_t>(size_t(a->WindowRows) * a->RowBytes, sizeof(JBLOCK));
    a->Data = static_cast<uint8_t*>(info->mem->alloc_large(info, JPOOL_IMAGE, bytes));
    std::memset(a->Data, 0, bytes);
    a->RowPointers = static_cast<JBLOCKARRAY>(
        info->mem->alloc_small(info, JPOOL_IMAGE, std::max<size_t>(a->WindowRows, 1) * sizeof(JBLOCKROW)));
    for (JDIMENSION r = 0; r < a->WindowRows; ++r)
      a->RowPointers[r] = reinterpret_cast<JBLOCKROW>(a->Data + size_t(r) * a->RowBytes);
    a->FileOffset = FFileSize;
    FFileSize += uint64_t(a->Rows) * a->RowBytes;
    FWindowMemory += bytes;
    if (a->WindowRows < a->Rows) needFile = true;
  }
  if (needFile && FFile < 0) OpenFile(info);
}

JBLOCKARRAY TKQJpegCoefficientFile::Access(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION start,
                                           JDIMENSION count, boolean writable) {
  TKQJpegBlockArray& a = *ArrayOf(array);
  const uint64_t end = uint64_t(start) + count;
  if (!a.Data || end > a.Rows || count > a.MaxAccess) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
  if (start < a.First || end > uint64_t(a.First) + a.WindowRows) a.Owner->Move(info, a, start, JDIMENSION(end));
  if (writable && count > 0) {
    if (a.DirtyBegin == a.DirtyEnd) {
      a.DirtyBegin = start;
      a.DirtyEnd = JDIMENSION(end);
    } else {
      a.DirtyBegin = std::min(a.DirtyBegin, start);
      a.DirtyEnd = std::max(a.DirtyEnd, JDIMENSION(end));
    }
  }
  return a.RowPointers + (start - a.First);
}

void TKQJpegCoefficientFile::FreePool(j_common_ptr info, int pool) {
  if (pool == JPOOL_IMAGE) ReleaseImage();
  FFreePool(info, pool);
}

void TKQJpegCoefficientFile::SelfDestruct(j_common_ptr info) {
  ReleaseImage();
  FInstalled = false;
  FSelfDestruct(info);
}

void TKQJpegCoefficientFile::ReleaseImage() {
  FArrays = nullptr;
  FFileSize = 0;
  FWindowMemory = 0;
  CloseFile();
}

void TKQJpegCoefficientFile::CloseFile() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

namespace {

// A folder whose files live in memory (tmpfs, ramfs): their pages are the process's memory in all
// but name, and stay until the file goes.
bool InMemory(const char* dir) {
  struct statfs fs;
  if (::statfs(dir, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

} // namespace

std::string KQJpegCoefficientFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir && !InMemory(dir)) return dir;
  for (const char* fallback : {"/tmp", "/var/tmp"})
    if (!InMemory(fallback) && ::access(fallback, W_OK | X_OK) == 0) return fallback;
  return "";
}

void TKQJpegCoefficientFile::OpenFile(j_common_ptr info) {
  {
    // The failures below leave through a long jump: nothing that needs a destructor outlives this.
    const std::string folder = KQJpegCoefficientFolder();
    // None on a disk (the reader then keeps the arrays in memory): the system's, as any program's.
    std::snprintf(FDirectory, sizeof FDirectory, "%s", folder.empty() ? "/tmp" : folder.c_str());
  }
  const char* dir = FDirectory;
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, its name removed at once.
    char path[sizeof FDirectory + 32];
    if (std::snprintf(path, sizeof path, "%s/relumina-jpeg-XXXXXX", dir) < int(sizeof path)) {
      fd = ::mkostemp(path, O_CLOEXEC);
      if (fd >= 0) ::unlink(path);
    } else {
      errno = ENAMETOOLONG;
    }
  }
  if (fd < 0) {
    FError = errno;
    info->err->msg_code = JERR_TFILE_CREATE;
    // libjpeg's message names the folder, cut to its parameter's room.
    const size_t n = std::min(std::strlen(FDirectory), size_t(JMSG_STR_PARM_MAX - 1));
    std::memcpy(info->err->msg_parm.s, FDirectory, n);
    info->err->msg_parm.s[n] = '\0';
    info->err->error_exit(info);
  }
  FFile = fd;
  FFileCreated = true;
}

// Writes back the rows written since they were loaded.
void TKQJpegCoefficientFile::Flush(j_common_ptr info, TKQJpegBlockArray& a) {
  if (a.DirtyBegin == a.DirtyEnd) return;
  const uint8_t* from = a.Data + size_t(a.DirtyBegin - a.First) * a.RowBytes;
  size_t left = size_t(a.DirtyEnd - a.DirtyBegin) * a.RowBytes;
  uint64_t at = a.FileOffset + uint64_t(a.DirtyBegin) * a.RowBytes;
  while (left > 0) {
    const ssize_t n = ::pwrite(FFile, from, std::min(left, kWritePiece), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      FError = n < 0 ? errno : ENOSPC;
      ERREXIT(info, JERR_TFILE_WRITE);
    }
    from += n;
    left -= size_t(n);
    at += uint64_t(n);
    FBytesWritten += uint64_t(n);
  }
  a.StoredEnd = std::max(a.StoredEnd, a.DirtyEnd);
  a.DirtyBegin = a.DirtyEnd = 0;
}

// Rows first .. first + count - 1 into `to`: from the file where they were ever written, zeros
// elsewhere (the file's holes and its end read as zeros too).
void TKQJpegCoefficientFile::Load(j_common_ptr info, TKQJpegBlockArray& a, JDIMENSION first, JDIMENSION count,
                                  uint8_t* to) {
  const JDIMENSION stored = a.StoredEnd > first ? std::min<JDIMENSION>(a.StoredEnd - first, count) : 0;
  size_t left = size_t(stored) * a.RowBytes;
  uint64_t at = a.FileOffset + uint64_t(first) * a.RowBytes;
  uint8_t* p = to;
  while (left > 0) {
    const ssize_t n = ::pread(FFile, p, left, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FError = errno;
      ERREXIT(info, JERR_TFILE_READ);
    }
    if (n == 0) break;
    p += n;
    left -= size_t(n);
    at += uint64_t(n);
    FBytesRead += uint64_t(n);
  }
  std::memset(p, 0, size_t(count) * a.RowBytes - size_t(p - to));
}

// Places the window so that it holds rows start .. end - 1: from `start` on when moving down
// (the passes go top to bottom), ending at `end` when moving up. Rows the old window shares with
// the new one stay in memory.
void TKQJpegCoefficientFile::Move(j_common_ptr info, TKQJpegBlockArray& a, JDIMENSION start, JDIMENSION end) {
  if (FFile < 0) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS); // a window holding the whole array never moves
  Flush(info, a);
  JDIMENSION first = start >= a.First ? start : (end > a.WindowRows ? end - a.WindowRows : 0);
  first = std::min(first, a.Rows - a.WindowRows);
  const JDIMENSION w = a.WindowRows;
  const JDIMENSION oldFirst = a.First;
  if (first > oldFirst && first < oldFirst + w) {
    const JDIMENSION keep = oldFirst + w - first;
    std::memmove(a.Data, a.Data + size_t(first - oldFirst) * a.RowBytes, size_t(keep) * a.RowBytes);
    Load(info, a, first + keep, w - keep, a.Data + size_t(keep) * a.RowBytes);
  } else if (first < oldFirst && first + w > oldFirst) {
    const JDIMENSION keep = first + w - oldFirst;
    std::memmove(a.Data + size_t(oldFirst - first) * a.RowBytes, a.Data, size_t(keep) * a.RowBytes);
    Load(info, a, first, oldFirst - first, a.Data);
  } else if (first != oldFirst) {
    Load(info, a, first, w, a.Data);
  }
  a.First = first;
}
