#pragma once
// The coefficient arrays of a multi-scan JPEG (progressive or non-interleaved) kept in an unlinked
// temporary file, with only a window of block rows of each array in memory.
//
// libjpeg decodes such a file into one array of DCT blocks per component, as large as the whole
// picture (3 bytes a pixel at 4:2:0, 6 at 4:4:4), and its memory manager holds them in memory.
// TKQJpegCoefficientFile replaces the virtual block-array methods of a decompressor's memory
// manager (request, realize, access; free_pool and self_destruct to let go of the file) and keeps
// libjpeg's methods for everything else. Each array keeps a window of at least the rows one
// access may ask for; an access outside it writes back the rows written since they were loaded
// and reads the rows asked for (rows never written read as zeros, as a pre-zeroed array's). The
// file is created in KQJpegCoefficientFolder() without a name (O_TMPFILE, or a name removed at
// once where the file system has no unnamed files), so it goes when the decompressor lets it go or
// the process ends; on a disk its pages are the system's cache, which the system takes back at
// will, not the process's memory. An array the window holds whole never touches the file, and
// without such an array no file is created.
//
// A failure of the file leaves libjpeg through its error manager with JERR_TFILE_CREATE,
// JERR_TFILE_READ or JERR_TFILE_WRITE; Error() and Directory() tell what failed where.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <jpeglib.h>

// libjpeg's whole-picture coefficient arrays of a multi-scan decode, each component's rounded up
// to whole MCUs. Valid once the header is read.
uint64_t KQJpegCoefficientBytes(const jpeg_decompress_struct& info);
// What the windows of TKQJpegCoefficientFile hold for the same picture, at most.
uint64_t KQJpegCoefficientWindowBytes(const jpeg_decompress_struct& info, size_t windowBytes);

// The folder for the coefficient file: $TMPDIR, else /tmp, else /var/tmp, the first whose files
// are on a disk (one in memory, tmpfs or ramfs, would hold the file as memory that no budget sees);
// a $TMPDIR that cannot be looked at is taken as it is (creating the file there then fails and
// says so). Empty when every folder is in memory: the arrays then stay in libjpeg's memory.
std::string KQJpegCoefficientFolder();

struct TKQJpegBlockArray;

class TKQJpegCoefficientFile {
public:
  // How libjpeg's callbacks find the store of a decompressor (through its client_data).
  using TFind = TKQJpegCoefficientFile* (*)(j_common_ptr info);

  // Each array's window holds about `windowBytes` (more where one access asks for more).
  explicit TKQJpegCoefficientFile(size_t windowBytes) : FWindowBytes(windowBytes) {}
  TKQJpegCoefficientFile(const TKQJpegCoefficientFile&) = delete;
  TKQJpegCoefficientFile& operator=(const TKQJpegCoefficientFile&) = delete;
  ~TKQJpegCoefficientFile();

  // Every virtual block array the decompressor requests from now on is one of these windowed
  // arrays: call it after creating the decompressor and before jpeg_start_decompress or
  // jpeg_read_coefficients. Find(info) must answer this store; the store must outlive the
  // decompressor (or its destruction).
  template <TFind Find>
  void Install(j_common_ptr info);
  bool Installed() const { return FInstalled; }
  // The window size of arrays realized from now on.
  void SetWindowBytes(size_t bytes) { FWindowBytes = bytes; }

  // After a failure of the file: the system's error number and the folder it was tried in.
  int Error() const { return FError; }
  const char* Directory() const { return FDirectory; }
  // What this store has done since it was made.
  bool FileCreated() const { return FFileCreated; }
  uint64_t BytesWritten() const { return FBytesWritten; }
  uint64_t BytesRead() const { return FBytesRead; }
  // The windows held now.
  uint64_t WindowMemory() const { return FWindowMemory; }

private:
  template <TFind Find>
  struct TMethods;
  using TRequest = jvirt_barray_ptr (*)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
  void InstallMethods(j_common_ptr info, TRequest request, void (*realize)(j_common_ptr),
                      void (*freePool)(j_common_ptr, int), void (*selfDestruct)(j_common_ptr));

  jvirt_barray_ptr Request(j_common_ptr info, int pool, JDIMENSION blocksPerRow, JDIMENSION rows,
                           JDIMENSION maxAccess);
  void Realize(j_common_ptr info);
  static JBLOCKARRAY Access(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION start, JDIMENSION count,
                            boolean writable);
  void FreePool(j_common_ptr info, int pool);
  void SelfDestruct(j_common_ptr info);

  void OpenFile(j_common_ptr info);
  void CloseFile();
  void Move(j_common_ptr info, TKQJpegBlockArray& a, JDIMENSION start, JDIMENSION end);
  void Flush(j_common_ptr info, TKQJpegBlockArray& a);
  void Load(j_common_ptr info, TKQJpegBlockArray& a, JDIMENSION first, JDIMENSION count, uint8_t* to);
  // The image's arrays are gone (libjpeg frees their memory): forget them and close the file.
  void ReleaseImage();

  size_t FWindowBytes;
  bool FInstalled = false;
  void (*FRealize)(j_common_ptr) = nullptr;
  void (*FFreePool)(j_common_ptr, int) = nullptr;
  void (*FSelfDestruct)(j_common_ptr) = nullptr;

  TKQJpegBlockArray* FArrays = nullptr;
  int FFile = -1;
  uint64_t FFileSize = 0; // the bytes the realized arrays take in the file
  int FError = 0;
  char FDirectory[4096] = {}; // PATH_MAX
  bool FFileCreated = false;
  uint64_t FBytesWritten = 0;
  uint64_t FBytesRead = 0;
  uint64_t FWindowMemory = 0;
};

// The memory manager's entries for stores found by Find (access finds its array's store itself).
template <TKQJpegCoefficientFile::TFind Find>
struct TKQJpegCoefficientFile::TMethods {
  static jvirt_barray_ptr Request(j_common_ptr info, int pool, boolean, JDIMENSION blocksPerRow, JDIMENSION rows,
                                  JDIMENSION maxAccess) {
    return Find(info)->Request(info, pool, blocksPerRow, rows, maxAccess);
  }
  static void Realize(j_common_ptr info) { Find(info)->Realize(info); }
  static void FreePool(j_common_ptr info, int pool) { Find(info)->FreePool(info, pool); }
  static void SelfDestruct(j_common_ptr info) { Find(info)->SelfDestruct(info); }
};

template <TKQJpegCoefficientFile::TFind Find>
void TKQJpegCoefficientFile::Install(j_common_ptr info) {
  InstallMethods(info, TMethods<Find>::Request, TMethods<Find>::Realize, TMethods<Find>::FreePool,
                 TMethods<Find>::SelfDestruct);
}
