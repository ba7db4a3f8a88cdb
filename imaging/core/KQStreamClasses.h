#pragma once
// A read-ahead window over another stream. One large read of the source fills the window; byte,
// word, 32-bit, float, character, line and token reads are then served from memory. Writes are
// collected in the window and sent to the source in one block.
//
// The cursor is a source offset (GetPosition). Multi-byte values are little-endian; characters
// are single bytes. Reads past the end of the data return 0 (typed reads) or stop (text helpers)
// and leave the cursor at the end, so EndOfStream stays true and loops over the data terminate.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "KQSystem.h"
#include "platform/ByteOrder.h"
#include "platform/Streams.h"

class TKQCustomBufferedStream : public TStream {
public:
  // The smallest window: every typed value fits in one.
  static constexpr int32_t MinBufferSize = 8;

  // Reads and writes `source`, which the stream does not own. `bufferSize` is the window size in
  // bytes (at least MinBufferSize). Nothing is read and no window memory exists yet.
  TKQCustomBufferedStream(TStream& source, int32_t bufferSize);
  // The same over a source the stream owns and frees with itself.
  TKQCustomBufferedStream(std::unique_ptr<TStream> source, int32_t bufferSize);
  // Bytes written but not yet sent with Flush are dropped.
  ~TKQCustomBufferedStream() override;

  // -- platform stream
  int64_t Read(void* data, int64_t count) override;
  int64_t Write(const void* data, int64_t count) override;
  // Origin 0 from the beginning, 1 from the cursor, 2 from the end, where offset 0 designates the
  // last byte (StreamSize - Offset - 1); any other origin raises Exception. Returns the target.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The size of the data (the source's size, grown by flushed writes).
  int64_t Size() override;
  // Sets the size of the window memory, not of the stream: a zero-filled window of that many
  // bytes becomes the current window, cursor at its start.
  void SetSize(int64_t newSize) override;
  int64_t Position() override { return GetPosition(); }

  // -- window transfers
  // Loads the next window from StreamPosition; an empty window when no data is left.
  virtual void LoadBuffer();
  // Sends the bytes written into the window to the source at StreamPosition.
  virtual void WriteBuffer();
  using TStream::WriteBuffer;

  // -- typed reads (0 past the end of the data)
  uint8_t ReadByte() {
    if (FBufferBytesLeft > 0) [[likely]] {
      const uint8_t b = FBuffer[size_t(FBufferPosition)];
      Consume(1);
      return b;
    }
    return ReadByteSlow();
  }
  char ReadChar() { return char(ReadByte()); }
  // The next byte without consuming it (0 at the end of the data).
  char PeekChar();
  uint16_t ReadWord() { return uint16_t(ReadLE(2)); }
  int32_t ReadInt32() { return int32_t(uint32_t(ReadLE(4))); }
  uint32_t ReadUInt32() { return uint32_t(ReadLE(4)); }
  uint32_t ReadDWord() { return uint32_t(ReadLE(4)); }
  int32_t ReadLong() { return int32_t(uint32_t(ReadLE(4))); }
  float ReadSingle();
  double ReadDouble();

  // -- cursor moves
  void SkipBytes(int64_t n);
  void StepBack(int64_t n);
  // Seek(|n|, soCurrent).
  void SeekForward(int64_t n);
  int64_t GetPosition() const { return FStreamPosition + FBufferPosition; }
  bool EndOfStream() const { return FStreamBytesLeft <= 0 && FBufferBytesLeft <= 0; }

  // -- text helpers
  // Takes characters up to and including a CR or LF; a CR takes one more character with it.
  void SkipLine();
  // Passes the characters found in `chars`; the cursor rests on the first one not in it.
  void SkipChars(std::string_view chars);
  // One line without its end: TAB and characters from 32 on are kept, other control characters
  // dropped. The line ends at CR, LF or NUL; the character after it is consumed too unless it is
  // 32 or above (so a CR LF pair goes whole).
  void ReadLine(std::string& text);
  std::string ReadLine();
  // Skips delimiters, then collects characters up to the next delimiter, which is consumed.
  void ReadToken(std::string& text, std::string_view delimiters);
  std::string ReadToken(std::string_view delimiters);
  // Skips backspace, TAB, LF, CR and space, then reads decimal digits; the character after the
  // number is read next. Without a digit: -1, and the offending character is consumed. A number
  // too large for 32 bits gives 2147483647.
  int32_t ReadIntToken();
  // `len` bytes; the cursor is left on the last byte of the string, not after it. Near the end of
  // the data the string holds what is left.
  void ReadFixedString(std::string& text, int32_t len);
  std::string ReadFixedString(int32_t len);
  // A 32-bit length followed by that many bytes (what is left of them near the end).
  void ReadSizedString(std::string& text);
  // The whole current window (loading one when none is), cursor unchanged.
  void ReadWindow(std::string& text);

  // -- writes
  void WriteByte(uint8_t value) { WriteRaw(&value, 1); }
  void WriteChar(char value) { WriteRaw(&value, 1); }
  void WriteWord(uint16_t value);
  void WriteInt32(int32_t value) { WriteUInt32(uint32_t(value)); }
  void WriteUInt32(uint32_t value);
  void WriteDWord(uint32_t value) { WriteUInt32(value); }
  void WriteSingle(float value);
  void WriteDouble(double value);
  // Sends the written bytes to the source.
  void Flush();

  // -- state
  TStream& Source() const { return *FSource; }
  bool OwnsSource() const { return FOwnedSource != nullptr; }
  int64_t StreamSize() const { return FStreamSize; }
  int64_t StreamViewStart() const { return FStreamViewStart; }
  int64_t StreamPosition() const { return FStreamPosition; }
  int64_t StreamViewEnd() const { return FStreamViewEnd; }
  int64_t StreamViewLength() const { return FStreamViewLength; }
  int64_t StreamBytesLeft() const { return FStreamBytesLeft; }
  int64_t BytesLoaded() const { return FBytesLoaded; }
  const uint8_t* Buffer() const { return FBuffer.get(); }
  int64_t BufferDefaultSize() const { return FBufferDefaultSize; }
  int64_t BufferSize() const { return FBufferSize; }
  // Bytes of window memory allocated (0 before the first read or write).
  int64_t BufferCapacity() const { return FCapacity; }
  int64_t BufferPosition() const { return FBufferPosition; }
  int64_t BufferBytesRead() const { return FBufferBytesRead; }
  int64_t BufferBytesLeft() const { return FBufferBytesLeft; }
  bool NeedFlush() const { return FNeedFlush; }
  int64_t BufferBytesWritten() const { return FBufferBytesWritten; }
  int64_t LastWriteCount() const { return FLastWriteCount; }

private:
  void Consume(int64_t n) {
    FBufferPosition += n;
    FBufferBytesRead += n;
    FBufferBytesLeft -= n;
  }
  // Starts the next window at the first unconsumed byte (after sending pending writes).
  void AdvanceWindow();
  // Makes at least n bytes available at the cursor; false when the data ends first, the rest of
  // it then being consumed.
  bool Fill(int64_t n);
  // One character for the text helpers; false at the end of the data.
  bool TakeChar(uint8_t& c) {
    if (FBufferBytesLeft <= 0 && !FillForText()) [[unlikely]]
      return false;
    c = FBuffer[size_t(FBufferPosition)];
    Consume(1);
    return true;
  }
  bool FillForText();
  // Gives back the character just taken (always inside the current window).
  void UntakeChar() {
    FBufferPosition -= 1;
    FBufferBytesLeft += 1;
    if (FBufferBytesRead > 0) FBufferBytesRead -= 1;
  }
  uint8_t ReadByteSlow();
  uint64_t ReadLE(int n) {
    if (FBufferBytesLeft < n && !Fill(n)) [[unlikely]]
      return 0;
    const uint64_t v = LoadLE(FBuffer.get() + FBufferPosition, size_t(n));
    Consume(n);
    return v;
  }
  // Places the cursor on a source offset: inside the loaded window when it lies there, else the
  // next read loads a window starting at it.
  void MoveCursorTo(int64_t target);
  void AllocateWindow(int64_t bytes);
  void BeginWrite();
  void WriteRaw(const void* data, int n);

  TStream* FSource;
  int64_t FStreamSize = 0;
  int64_t FStreamViewStart = 0;
  std::unique_ptr<TStream> FOwnedSource;
  int64_t FStreamPosition = 0;
  int64_t FStreamViewEnd = 0;
  int64_t FStreamViewLength = 0;
  int64_t FStreamBytesLeft = 0;
  int64_t FBytesLoaded = 0;
  KQBuffer<uint8_t> FBuffer;
  int64_t FCapacity = 0;
  int64_t FBufferDefaultSize = 0;
  int64_t FBufferSize = 0;
  int64_t FBufferPosition = 0;
  int64_t FBufferBytesRead = 0;
  int64_t FBufferBytesLeft = -1;
  bool FNeedFlush = false;
  int64_t FBufferBytesWritten = 0;
  int64_t FLastWriteCount = 0;
  // Where the last write to the source ended (the start before any): a source that cannot seek
  // (a pipe, a terminal) may still be written in order.
  int64_t FSourceWriteEnd = 0;
};

class TKQBufferedStream final : public TKQCustomBufferedStream {
public:
  using TKQCustomBufferedStream::TKQCustomBufferedStream;
};
