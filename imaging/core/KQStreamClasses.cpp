/*
 * Serves small reads from a memory window over a slower source and gathers small writes in the
 * same window. The cursor is the source offset of the window's start (FStreamPosition) plus the
 * offset inside it (FBufferPosition). A read that finds too little runs AdvanceWindow, which sends
 * pending writes and moves the start to the cursor, then LoadBuffer, which fills the window from
 * there. Writes pass through BeginWrite, which turns a read window into an empty one at the
 * cursor; throughout a run of writes FBufferBytesLeft stays -1, so the next read has to go through
 * AdvanceWindow and cannot overtake them.
 */
#include "KQStreamClasses.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/Exception.h"

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Clamps instead of overflowing. An addition overflows only when both operands have the same sign,
// so the sign of b tells which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
  return r;
}

// A subtraction overflows only when the signs differ: taking away a negative b runs past the top,
// a positive b past the bottom.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kInt64Max : kInt64Min;
  return r;
}

// A membership table for a set of delimiter characters.
struct TCharSet {
  explicit TCharSet(std::string_view chars) {
    // The cast matters: where plain char is signed, bytes from 128 up would index in front of the
    // table.
    for (char c : chars) FIn[uint8_t(c)] = true;
  }
  bool Has(uint8_t c) const { return FIn[c]; }
  bool FIn[256] = {};
};

} // namespace

TKQCustomBufferedStream::TKQCustomBufferedStream(TStream& source, int32_t bufferSize) : FSource(&source) {
  // The size is asked once, here; afterwards only writes through this object raise it. A negative
  // answer counts as no data, so reads find the end at once.
  FStreamSize = std::max<int64_t>(FSource->Size(), 0);
  FStreamBytesLeft = FStreamSize;
  FBufferDefaultSize = std::max<int64_t>(bufferSize, MinBufferSize);
  FBufferSize = FBufferDefaultSize;
}

namespace {
// Runs while the delegating constructor's arguments are evaluated, so a null pointer raises before
// anything dereferences it.
TStream& Required(const std::unique_ptr<TStream>& source) {
  if (!source) throw EStreamError("TKQCustomBufferedStream: flux source absent");
  return *source;
}
} // namespace

TKQCustomBufferedStream::TKQCustomBufferedStream(std::unique_ptr<TStream> source, int32_t bufferSize)
    : TKQCustomBufferedStream(Required(source), bufferSize) {
  // The move changes the owner, not the object's address, so the FSource pointer set by the
  // delegated constructor stays valid.
  FOwnedSource = std::move(source);
}

TKQCustomBufferedStream::~TKQCustomBufferedStream() = default;

// ---------------------------------------------------------------- window

void TKQCustomBufferedStream::AllocateWindow(int64_t bytes) {
  // The old contents are not carried over, so callers must have no pending writes in the window
  // when they come here.
  FBuffer = KQAllocBuffer<uint8_t>(uint64_t(bytes));
  FCapacity = bytes;
}

void TKQCustomBufferedStream::AdvanceWindow() {
  // This must precede the move of FStreamPosition: WriteBuffer sends the bytes to the window's old
  // start and may raise FStreamSize, which the next lines use.
  if (FNeedFlush) WriteBuffer();
  // A window that starts at 100 with 5 bytes consumed gives a new start of 105; unread bytes
  // behind the cursor's window offset are simply read again from the source.
  FStreamPosition += FBufferPosition;
  FStreamBytesLeft = FStreamSize - FStreamPosition;
  FBufferSize = FBufferDefaultSize;
  FBufferBytesRead = 0;
  // -1 means that no window is loaded, as opposed to 0, a loaded window that is used up.
  // MoveCursorTo and StepBack rely on the difference.
  FBufferBytesLeft = -1;
  FBufferPosition = 0;
  FBufferBytesWritten = 0;
  FNeedFlush = false;
}

void TKQCustomBufferedStream::LoadBuffer() {
  if (FStreamSize - 1 < FStreamPosition || FStreamBytesLeft <= 0) {
    // Nothing left: an empty window at the end of the data. The cursor stays where it is, so that
    // later reads keep finding the end instead of starting over near the beginning.
    FBufferBytesRead = 0;
    FBufferBytesLeft = 0;
    FBufferSize = 0;
    FBufferPosition = 0;
    FStreamViewLength = 0;
    FStreamBytesLeft = 0;
    FStreamViewEnd = 0;
    return;
  }
  if (FStreamPosition < 0 || FSource->Seek(FStreamPosition, soBeginning) == -1)
    throw EStreamError("TKQCustomBufferedStream.LoadBuffer: Erreur lors du positionnement dans le flux");

  // The window never takes more memory than the data it is about to hold.
  const int64_t want = std::min(FStreamBytesLeft, FBufferDefaultSize);
  // Memory only grows here: a 4096-byte window over 20 remaining bytes allocates 20, and
  // BeginWrite enlarges it later if writes follow.
  if (FCapacity < want) AllocateWindow(want);
  const int64_t got = FSource->Read(FBuffer.get(), want);
  // A short read is accepted and just makes a smaller window. Getting nothing is an error, because
  // FStreamSize promised more data.
  if (got <= 0 || got > want)
    throw EStreamError("TKQCustomBufferedStream.LoadBuffer: Erreur lors de la Lecture du flux");
  if (FStreamPosition + got - 1 >= FStreamSize)
    throw EStreamError("TKQCustomBufferedStream.LoadBuffer: Index StreamViewEnd hors limite");

  FBufferSize = got;
  FStreamViewStart = FStreamPosition;
  FStreamViewLength = got;
  FStreamViewEnd = FStreamPosition + got - 1;
  // From here on this counts only the source bytes beyond the window, which is why EndOfStream
  // tests it together with FBufferBytesLeft.
  FStreamBytesLeft -= got;
  FBytesLoaded += got;
  FBufferPosition = 0;
  FBufferBytesRead = 0;
  FBufferBytesLeft = got;
}

// Handles a value that straddles two windows: with 3 bytes left and 4 wanted, the new window
// starts at those 3 bytes, so the value lies in one piece.
bool TKQCustomBufferedStream::Fill(int64_t n) {
  AdvanceWindow();
  LoadBuffer();
  if (FBufferBytesLeft >= n) return true;
  // Using up the remainder puts the cursor at the end, so a loop that reads 4-byte values over 10
  // bytes stops after the third call.
  Consume(FBufferBytesLeft);
  return false;
}

bool TKQCustomBufferedStream::FillForText() {
  AdvanceWindow();
  LoadBuffer();
  return FBufferBytesLeft > 0;
}

void TKQCustomBufferedStream::SetSize(int64_t newSize) {
  // Pending bytes go out first, since the new allocation discards the old window.
  if (FNeedFlush) Flush();
  const int64_t bytes = std::max<int64_t>(newSize, 0);
  AllocateWindow(bytes);
  FBufferSize = bytes;
  FBufferBytesLeft = bytes;
  FBufferPosition = 0;
  FBufferBytesRead = 0;
}

int64_t TKQCustomBufferedStream::Size() {
  // Bytes still waiting in the window count as well: size 100, window start 96 and 10 bytes
  // written give 106.
  return std::max(FStreamSize, FStreamPosition + FBufferBytesWritten);
}

// ---------------------------------------------------------------- reads

uint8_t TKQCustomBufferedStream::ReadByteSlow() {
  if (!Fill(1)) return 0;
  const uint8_t b = FBuffer[size_t(FBufferPosition)];
  Consume(1);
  return b;
}

char TKQCustomBufferedStream::PeekChar() {
  if (FBufferBytesLeft <= 0 && !Fill(1)) return 0;
  return char(FBuffer[size_t(FBufferPosition)]);
}

float TKQCustomBufferedStream::ReadSingle() { return std::bit_cast<float>(uint32_t(ReadLE(4))); }

double TKQCustomBufferedStream::ReadDouble() { return std::bit_cast<double>(ReadLE(8)); }

int64_t TKQCustomBufferedStream::Read(void* data, int64_t count) {
  auto* out = static_cast<uint8_t*>(data);
  int64_t done = 0;
  // Copies window by window, so a request may be larger than the window; the result falls short of
  // count only when the data ends.
  while (done < count) {
    if (FBufferBytesLeft <= 0) {
      AdvanceWindow();
      LoadBuffer();
      if (FBufferBytesLeft <= 0) break;
    }
    const int64_t chunk = std::min(FBufferBytesLeft, count - done);
    std::memcpy(out + done, FBuffer.get() + FBufferPosition, size_t(chunk));
    Consume(chunk);
    done += chunk;
  }
  return done;
}

// ---------------------------------------------------------------- cursor

void TKQCustomBufferedStream::MoveCursorTo(int64_t target) {
  // The offset just behind the window is accepted too: for a window of 64 bytes at 100, target 164
  // gives position 64 with 0 bytes left, and the next read loads from 164.
  if (FBufferBytesLeft >= 0 && target >= FStreamPosition && target - FStreamPosition <= FBufferSize) {
    FBufferPosition = target - FStreamPosition;
    FBufferBytesLeft = FBufferSize - FBufferPosition;
    return;
  }
  // Outside the window (or none loaded): the next read loads a window that starts at the target.
  FStreamPosition = target;
  // A target past the end makes this negative, which reads as end of data. A negative target is
  // not refused here; LoadBuffer raises at the next read.
  FStreamBytesLeft = SaturatingSub(FStreamSize, target);
  FBufferSize = FBufferDefaultSize;
  FBufferPosition = 0;
  FBufferBytesRead = 0;
  FBufferBytesLeft = -1;
}

int64_t TKQCustomBufferedStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin != soBeginning && origin != soCurrent && origin != soEnd)
    throw Exception("TKQCustomBufferedStream.Seek: Origine Invalide");
  // Pending writes go out first, so that the cursor can move anywhere.
  if (FNeedFlush) Flush();
  int64_t target = offset;
  if (origin == soCurrent)
    target = SaturatingAdd(GetPosition(), offset);
  else if (origin == soEnd)
    target = SaturatingSub(SaturatingSub(FStreamSize, offset), 1);
  // Only the bookkeeping changes; the source itself is positioned when a window is loaded or
  // written.
  MoveCursorTo(target);
  return target;
}

void TKQCustomBufferedStream::SkipBytes(int64_t n) {
  // The quick path stays inside the loaded window. Zero, negative or longer distances take the
  // general route, where a negative n moves backwards.
  if (n > 0 && n <= FBufferBytesLeft && !FNeedFlush) {
    Consume(n);
    return;
  }
  if (FNeedFlush) Flush();
  MoveCursorTo(SaturatingAdd(GetPosition(), n));
}

void TKQCustomBufferedStream::StepBack(int64_t n) {
  // Bytes before the window's start are no longer in memory, so a longer step back goes through
  // MoveCursorTo and causes a reload.
  if (n > 0 && n <= FBufferPosition && FBufferBytesLeft >= 0 && !FNeedFlush) {
    FBufferPosition -= n;
    FBufferBytesLeft += n;
    FBufferBytesRead = std::max<int64_t>(FBufferBytesRead - n, 0);
    return;
  }
  if (FNeedFlush) Flush();
  MoveCursorTo(SaturatingSub(GetPosition(), n));
}

void TKQCustomBufferedStream::SeekForward(int64_t n) {
  // The lowest 64-bit value has no positive counterpart, so negating it would overflow; the
  // highest value stands in for it.
  Seek(n == kInt64Min ? kInt64Max : (n < 0 ? -n : n), soCurrent);
}

// ---------------------------------------------------------------- text

void TKQCustomBufferedStream::SkipLine() {
  uint8_t c = 0;
  bool have = false;
  do {
    have = TakeChar(c);
  } while (have && c != 13 && c != 10);
  if (have && c == 13) TakeChar(c);
}

void TKQCustomBufferedStream::SkipChars(std::string_view chars) {
  const TCharSet set(chars);
  uint8_t c = 0;
  while (TakeChar(c)) {
    if (!set.Has(c)) {
      // Giving the character back works even if taking it loaded a new window, because it then is
      // that window's first byte.
      UntakeChar();
      return;
    }
  }
}

void TKQCustomBufferedStream::ReadLine(std::string& text) {
  text.clear();
  uint8_t c = 0;
  while (TakeChar(c)) {
    if (c == 13 || c == 10 || c == 0) {
      uint8_t next = 0;
      // In "ab" CR LF "cd" the CR ends the text, the LF is below 32 and stays consumed, and the
      // next call starts at "c".
      if (TakeChar(next) && next >= 32) UntakeChar();
      return;
    }
    if (c == 9 || c >= 32) text.push_back(char(c));
  }
}

std::string TKQCustomBufferedStream::ReadLine() {
  std::string text;
  ReadLine(text);
  return text;
}

void TKQCustomBufferedStream::ReadToken(std::string& text, std::string_view delimiters) {
  text.clear();
  // With leading delimiters gone, the first character taken belongs to the token, so an empty text
  // means that the data has ended.
  SkipChars(delimiters);
  const TCharSet set(delimiters);
  uint8_t c = 0;
  bool have = TakeChar(c);
  while (have && !set.Has(c)) {
    text.push_back(char(c));
    have = TakeChar(c);
  }
}

std::string TKQCustomBufferedStream::ReadToken(std::string_view delimiters) {
  std::string text;
  ReadToken(text, delimiters);
  return text;
}

int32_t TKQCustomBufferedStream::ReadIntToken() {
  static constexpr char kBlanks[] = {8, 9, 10, 13, 32};
  SkipChars(std::string_view(kBlanks, sizeof kBlanks));
  uint8_t c = 0;
  bool have = TakeChar(c);
  bool any = false;
  int64_t value = 0;
  while (have && c >= '0' && c <= '9') {
    any = true;
    // Growth stops once the value exceeds 32 bits, so 64 bits cannot overflow however many digits
    // follow; those digits are still consumed. For 99999999999 it stops at 9999999999, and the
    // return clamps that to 2147483647.
    if (value <= std::numeric_limits<int32_t>::max()) value = value * 10 + (c - '0');
    have = TakeChar(c);
  }
  // No sign is accepted, so a parsed number is never negative and -1 cannot be mistaken for one.
  if (!any) return -1;
  if (have) UntakeChar();
  return int32_t(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

void TKQCustomBufferedStream::ReadFixedString(std::string& text, int32_t len) {
  text.clear();
  if (len <= 0) return;
  // Reloading from the cursor often brings the whole string into one window, which allows a single
  // copy.
  if (len > FBufferBytesLeft) {
    AdvanceWindow();
    LoadBuffer();
  }
  if (len <= FBufferBytesLeft) {
    text.assign(reinterpret_cast<const char*>(FBuffer.get() + FBufferPosition), size_t(len));
    // The cursor stays on the last byte of the string; the readers step over it themselves.
    Consume(len - 1);
    return;
  }
  // The string reaches past this window (a small window, or the end of the data): gather it.
  const int64_t left = std::max<int64_t>(FStreamSize - GetPosition(), 0);
  // The length is capped by the bytes left, so an oversized one does not allocate more than the
  // data can fill: 10 asked at offset 95 of 100 gives 5.
  text.resize(size_t(std::min<int64_t>(len, left)));
  text.resize(size_t(Read(text.data(), int64_t(text.size()))));
  // Steps back onto the last byte, so both routes leave the cursor at the same place.
  if (!text.empty()) UntakeChar();
}

std::string TKQCustomBufferedStream::ReadFixedString(int32_t len) {
  std::string text;
  ReadFixedString(text, len);
  return text;
}

// Unlike ReadFixedString, this leaves the cursor after the last byte. A zero or negative length
// gives an empty text with only the 4 length bytes consumed.
void TKQCustomBufferedStream::ReadSizedString(std::string& text) {
  const int32_t len = ReadInt32();
  text.clear();
  if (len <= 0) return;
  const int64_t left = std::max<int64_t>(FStreamSize - GetPosition(), 0);
  text.resize(size_t(std::min<int64_t>(len, left)));
  text.resize(size_t(Read(text.data(), int64_t(text.size()))));
}

void TKQCustomBufferedStream::ReadWindow(std::string& text) {
  // A used-up window counts as none, so the next one is loaded. Otherwise the text begins at the
  // window's start and includes bytes already consumed.
  if (FBufferBytesLeft <= 0) {
    AdvanceWindow();
    LoadBuffer();
  }
  if (FBufferSize > 0 && FBuffer)
    text.assign(reinterpret_cast<const char*>(FBuffer.get()), size_t(std::min(FBufferSize, FCapacity)));
  else
    text.clear();
}

// ---------------------------------------------------------------- writes

void TKQCustomBufferedStream::BeginWrite() {
  // A run of writes fills the window from its start, at the cursor's source offset.
  if (!FNeedFlush && (FBufferBytesLeft >= 0 || FBufferPosition != 0)) AdvanceWindow();
  // LoadBuffer may have allocated less than a full window for a short source; writes need the full
  // default size.
  if (FCapacity < FBufferDefaultSize) {
    if (FNeedFlush) {
      KQBuffer<uint8_t> grown = KQAllocBuffer<uint8_t>(uint64_t(FBufferDefaultSize));
      std::memcpy(grown.get(), FBuffer.get(), size_t(FBufferBytesWritten));
      FBuffer = std::move(grown);
      FCapacity = FBufferDefaultSize;
    } else {
      AllocateWindow(FBufferDefaultSize);
    }
  }
}

void TKQCustomBufferedStream::WriteRaw(const void* data, int n) {
  BeginWrite();
  // A value is never split between two blocks: with 6 of 8 bytes used, a 4-byte value first sends
  // the 6. The 8-byte minimum window guarantees that it then fits.
  if (FBufferPosition + n > FCapacity) {
    Flush();
    BeginWrite();
  }
  std::memcpy(FBuffer.get() + FBufferPosition, data, size_t(n));
  FBufferPosition += n;
  FBufferBytesWritten += n;
  FNeedFlush = true;
}

void TKQCustomBufferedStream::WriteWord(uint16_t value) {
  uint8_t b[2];
  StoreLE16(b, value);
  WriteRaw(b, 2);
}

void TKQCustomBufferedStream::WriteUInt32(uint32_t value) {
  uint8_t b[4];
  StoreLE32(b, value);
  WriteRaw(b, 4);
}

void TKQCustomBufferedStream::WriteSingle(float value) { WriteUInt32(std::bit_cast<uint32_t>(value)); }

void TKQCustomBufferedStream::WriteDouble(double value) {
  uint8_t b[8];
  StoreLE64(b, std::bit_cast<uint64_t>(value));
  WriteRaw(b, 8);
}

int64_t TKQCustomBufferedStream::Write(const void* data, int64_t count) {
  if (count <= 0) return 0;
  const auto* in = static_cast<const uint8_t*>(data);
  int64_t done = 0;
  BeginWrite();
  // Half a window or more goes to the source as it is, after what the window holds, without the
  // copy into the window.
  if (count >= FCapacity / 2 && FCapacity > 0) {
    if (FNeedFlush) Flush();
    // A failed seek is tolerated when the source already stands where the previous write ended,
    // which lets sources without seeking be written in sequence.
    if (FSource->Seek(FStreamPosition, soBeginning) == -1 && FStreamPosition != FSourceWriteEnd)
      throw EStreamError("TKQCustomBufferedStream.Write: Erreur lors du positionnement dans le flux");
    FLastWriteCount = FSource->Write(in, count);
    // Recorded before the count is checked, so it holds the real end even after a short write.
    FSourceWriteEnd = FStreamPosition + FLastWriteCount;
    if (FLastWriteCount != count) throw EStreamError("TKQCustomBufferedStream.Write: Erreur lors de l'ecriture du flux");
    // Overwriting existing data leaves the size alone: 64 bytes at 90 of 100 raise it to 154, at
    // 10 it stays 100.
    FStreamSize = std::max(FStreamSize, FStreamPosition + count);
    FStreamPosition += count;
    FStreamBytesLeft = FStreamSize - FStreamPosition;
    return count;
  }
  while (done < count) {
    // A full window is sent only when more bytes arrive. With 50 of 64 bytes used, writing 30
    // copies 14, flushes, then copies 16 into the emptied window.
    if (FBufferPosition == FCapacity) {
      Flush();
      BeginWrite();
    }
    const int64_t chunk = std::min(FCapacity - FBufferPosition, count - done);
    std::memcpy(FBuffer.get() + FBufferPosition, in + done, size_t(chunk));
    FBufferPosition += chunk;
    FBufferBytesWritten += chunk;
    FNeedFlush = true;
    done += chunk;
  }
  return done;
}

void TKQCustomBufferedStream::Flush() {
  // With nothing written the loaded read window and the cursor stay untouched.
  if (FBufferBytesWritten <= 0) return;
  FNeedFlush = true;
  // WriteBuffer needs the window's start, so it runs before AdvanceWindow moves it; it also clears
  // FNeedFlush, which keeps AdvanceWindow from sending the same bytes twice.
  WriteBuffer();
  AdvanceWindow();
}

void TKQCustomBufferedStream::WriteBuffer() {
  if (!FBuffer) return;
  if (FSource->Seek(FStreamPosition, soBeginning) == -1 && FStreamPosition != FSourceWriteEnd)
    throw EStreamError("TKQCustomBufferedStream.WriteBuffer: Erreur lors du positionnement dans le flux");
  FLastWriteCount = FSource->Write(FBuffer.get(), FBufferBytesWritten);
  FSourceWriteEnd = FStreamPosition + FLastWriteCount;
  if (FLastWriteCount != FBufferBytesWritten)
    throw EStreamError("TKQCustomBufferedStream.LoadBuffer: Erreur lors de l'ecriture du flux");
  FStreamSize = std::max(FStreamSize, FStreamPosition + FBufferBytesWritten);
  // Reached only after a complete write; when the source raises or takes fewer bytes, the window
  // keeps its pending count and flag.
  FBufferBytesWritten = 0;
  FNeedFlush = false;
}
