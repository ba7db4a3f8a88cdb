#pragma once
// The small stream layer the library reads and writes through: an abstract stream, a file stream
// (UTF-8 names, opened for reading with sharing allowed) and a growable memory stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Origins of Seek; plain values so that an out-of-range origin can reach a stream and be refused.
enum TSeekOrigin : int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Open modes of a file stream: an access in the low bits, a sharing request in the next nibble,
// or fmCreate (high byte all ones) to create or truncate. Linux has no mandatory share locks, so
// the sharing bits are accepted and other processes may always open the file too.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Copies up to `count` bytes; returns the number copied (0 at the end, or for count <= 0).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Returns the number of bytes taken.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position from the beginning, or -1 when the target cannot be reached.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t Size();
  // Raises EStreamError for streams whose size cannot be set.
  virtual void SetSize(int64_t newSize);
  virtual int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }

  // Exactly `count` bytes or EStreamError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies `count` bytes from the current position of `source` (0: all of it from its start);
  // returns the count copied; EStreamError when the source ends early.
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TFileStream : public TStream {
public:
  // Raises EStreamError naming the file when it cannot be opened or created (or is a folder).
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }
  // Forces the written bytes to the disk; EStreamError on failure.
  void Sync();

protected:
  // Takes over an open descriptor (used by the safe writer).
  TFileStream(int handle, std::string fileName);
  // Closes the descriptor now; EStreamError when the system reports a failure (lost writes).
  void Close();
  // Gives the descriptor up to the caller, who closes it; the stream is left without one.
  int ReleaseHandle() {
    const int handle = FHandle;
    FHandle = -1;
    return handle;
  }

private:
  int FHandle = -1;
  std::string FFileName;
};

class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view bytes);
  TMemoryStream(const void* data, int64_t count);

  int64_t Read(void* buffer, int64_t count) override;
  // Writing past the end extends the data; a gap left by a seek past the end reads as zeros.
  int64_t Write(const void* buffer, int64_t count) override;
  // Any target from 0 on, also past the end; a negative one gives -1 and leaves the position.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(FData.size()); }
  void SetSize(int64_t newSize) override;

  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  std::string AsString() const { return std::string(FData.begin(), FData.end()); }

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};
