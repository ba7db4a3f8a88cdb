/*
 * Checks a buffered stream that reads and writes a source through one sliding window of bytes.
 * Many tests wrap a memory source in a window of only 4 or 8 bytes, so that values, lines and
 * blocks cross its edge, then compare what comes out and where the cursor stands afterwards. Reads
 * load the window on demand, while small writes wait in it until a flush, a seek or a read sends
 * them on. Two derived sources make the other side visible: one counts the calls that reach it,
 * the other fails in a chosen way. The expected values also fix the cursor rules of each text
 * helper, which differ from one to the next.
 */
#include "KQStreamClasses.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace {

// A memory source that counts what the buffered stream asks of it.
class TCountingStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    // Keeps the count asked for, not the count returned, so a test can see how large a load the
    // stream attempted.
    LastReadRequest = count;
    return TMemoryStream::Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    ++Writes;
    return TMemoryStream::Write(buffer, count);
  }
  int Reads = 0;
  int Writes = 0;
  int64_t LastReadRequest = 0;
};

// Taking ints lets a list hold values such as 0xFF without a narrowing error, and appending one
// char at a time keeps embedded zero bytes that a string literal would end at.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// 0x4000000 is 67108864 bytes, far more than any data used here, so a window allocated at the
// requested size would show up at once in BufferCapacity.
constexpr int32_t kDataFileWindow = 0x4000000;

TEST(BufferedStream, CreationReadsNothing) {
  TCountingStream src(std::string_view("0123456789"));
  TKQBufferedStream s(src, kDataFileWindow);
  EXPECT_EQ(s.StreamSize(), 10);
  EXPECT_EQ(s.StreamBytesLeft(), 10);
  EXPECT_EQ(s.BufferDefaultSize(), kDataFileWindow);
  EXPECT_EQ(s.BufferSize(), kDataFileWindow);
  // Before the first load there is no window: the bytes left are -1 rather than 0, the pointer is
  // null, and BufferSize still reports the size asked for.
  EXPECT_EQ(s.BufferBytesLeft(), -1);
  EXPECT_EQ(s.Buffer(), nullptr);
  EXPECT_FALSE(s.OwnsSource());
  EXPECT_EQ(src.Reads, 0);
}

TEST(BufferedStream, SmallFileIsOneReadIntoAWindowOfItsSize) {
  TCountingStream src(std::string_view("0123456789"));
  TKQBufferedStream s(src, kDataFileWindow);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(s.EndOfStream()) << i;
    EXPECT_EQ(s.ReadByte(), '0' + i);
  }
  EXPECT_TRUE(s.EndOfStream());
  // Ten one-byte reads cost a single call on the source, and that call asks for the 10 bytes that
  // exist, not for the whole default window.
  EXPECT_EQ(src.Reads, 1);
  EXPECT_EQ(src.LastReadRequest, 10);
  EXPECT_EQ(s.BufferSize(), 10);
  EXPECT_EQ(s.BufferCapacity(), 10);  // not the 64 MiB asked for
  EXPECT_EQ(s.StreamViewStart(), 0);
  // The view's end is inclusive: 10 bytes loaded from offset 0 end at 9.
  EXPECT_EQ(s.StreamViewEnd(), 9);
  EXPECT_EQ(s.BytesLoaded(), 10);
}

// With a window of 8, a 4-byte value at offset 6 has only bytes 6 and 7 loaded. The window is then
// reloaded from offset 6, so the value is read in one piece as 0x09080706 and viewStart becomes 6.
// The last case reads bytes 5 and 6, which both lie in the first window, so viewStart stays 0.
TEST(BufferedStream, ValueStraddlingTheWindowIsReadWholeFromTheNext) {
  const std::string data = Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  struct Case {
    int prefix;  // bytes read one by one first
    std::function<uint64_t(TKQBufferedStream&)> read;
    int size;
    uint64_t expected;
    int64_t viewStart;
  };
  const Case cases[] = {
      {6, [](TKQBufferedStream& s) { return s.ReadUInt32(); }, 4, 0x09080706u, 6},
      {7, [](TKQBufferedStream& s) { return s.ReadWord(); }, 2, 0x0807u, 7},
      {7, [](TKQBufferedStream& s) { return uint64_t(uint32_t(s.ReadInt32())); }, 4, 0x0A090807u, 7},
      {3, [](TKQBufferedStream& s) { return std::bit_cast<uint64_t>(s.ReadDouble()); }, 8, 0x0A09080706050403u, 3},
      {0, [](TKQBufferedStream& s) { return s.ReadDWord(); }, 4, 0x03020100u, 0},
      {5, [](TKQBufferedStream& s) { return s.ReadWord(); }, 2, 0x0605u, 0},
  };
  for (const Case& c : cases) {
    TMemoryStream src(data);
    TKQBufferedStream s(src, 8);
    for (int i = 0; i < c.prefix; ++i) EXPECT_EQ(s.ReadByte(), i);
    EXPECT_EQ(c.read(s), c.expected) << c.prefix;
    EXPECT_EQ(s.StreamViewStart(), c.viewStart) << c.prefix;
    // Each byte of the data equals its own offset, so the next byte read is the cursor itself: a
    // prefix of 6 and a value of 4 bytes must give 10.
    EXPECT_EQ(s.ReadByte(), c.prefix + c.size) << c.prefix;
  }
}

TEST(BufferedStream, TypedValuesAreLittleEndian) {
  TMemoryStream src(Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 0x34, 0x12}));
  TKQBufferedStream s(src, 64);
  EXPECT_EQ(s.ReadLong(), -2);
  EXPECT_EQ(s.ReadSingle(), 1.0f);
  EXPECT_EQ(s.ReadWord(), 0x1234);
}

TEST(BufferedStream, SeekTable) {
  TMemoryStream src(std::string_view("abcdefghijkl"));
  TKQBufferedStream s(src, 8);
  // Before any read: the cursor is the file offset and nothing is loaded from the wrong place.
  EXPECT_EQ(s.Seek(3, soBeginning), 3);
  EXPECT_EQ(s.ReadChar(), 'd');
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  EXPECT_EQ(s.ReadChar(), 'a');
  EXPECT_EQ(s.Seek(0, soEnd), 11);  // offset 0 from the end is the last byte
  EXPECT_EQ(s.ReadChar(), 'l');
  // Reading 'l' at offset 11 left the cursor at 12, and 12 - 6 gives 6.
  EXPECT_EQ(s.Seek(-6, soCurrent), 6);
  EXPECT_EQ(s.ReadChar(), 'g');
  // Behind the current window (it now starts at 6): reloaded from the target.
  EXPECT_EQ(s.Seek(1, soBeginning), 1);
  EXPECT_EQ(s.ReadChar(), 'b');
  EXPECT_EQ(s.GetPosition(), 2);
  // A negative argument moves the cursor towards the end: from 2, after 'b', it goes to 5, where
  // 'f' is.
  s.SeekForward(-3);
  EXPECT_EQ(s.ReadChar(), 'f');
  try {
    s.Seek(0, TSeekOrigin(3));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TKQCustomBufferedStream.Seek: Origine Invalide");
  }
}

TEST(BufferedStream, SkipAndStepBackAcrossWindows) {
  TMemoryStream src(std::string_view("abcdefghijklmnop"));
  TKQBufferedStream s(src, 8);
  // Skipping 10 bytes goes past the first 8-byte window before anything was read, so the next read
  // loads a window that starts at 10.
  s.SkipBytes(10);
  EXPECT_EQ(s.ReadChar(), 'k');
  s.StepBack(9);  // before the window that starts at 10
  EXPECT_EQ(s.ReadChar(), 'c');
  // The cursor is at 3 after 'c', so this leads to offset 5. The peek that follows must not move
  // it, since the read after it gives the same 'f'.
  s.SkipBytes(2);
  EXPECT_EQ(s.PeekChar(), 'f');
  EXPECT_EQ(s.ReadChar(), 'f');
  s.StepBack(1);
  EXPECT_EQ(s.ReadChar(), 'f');
}

TEST(BufferedStream, ReadingPastTheEndGivesZeroAndStaysAtTheEnd) {
  TMemoryStream src(Bytes({0x11, 0x22, 0x33}));
  TKQBufferedStream s(src, 8);
  EXPECT_EQ(s.ReadByte(), 0x11);
  EXPECT_EQ(s.ReadUInt32(), 0u);  // only two bytes left: nothing, and they are consumed
  EXPECT_EQ(s.GetPosition(), 3);
  EXPECT_TRUE(s.EndOfStream());
  // Repeated so that a cursor creeping past the end on each failed read would show: the position
  // must still be 3 after every round.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.ReadByte(), 0);
    EXPECT_EQ(s.ReadDouble(), 0.0);
    EXPECT_EQ(s.PeekChar(), 0);
    EXPECT_TRUE(s.EndOfStream());
    EXPECT_EQ(s.GetPosition(), 3);
  }
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.ReadLine(), "");
  // -1 is the answer when no digit is found, which sets the end of the data apart from a real 0.
  EXPECT_EQ(s.ReadIntToken(), -1);
  std::string w;
  s.ReadWindow(w);
  EXPECT_EQ(w, "");

  // A seek far past the end behaves the same.
  s.Seek(1000, soBeginning);
  EXPECT_TRUE(s.EndOfStream());
  EXPECT_EQ(s.ReadWord(), 0);

  // And an empty source never allocates a window.
  TMemoryStream empty;
  TKQBufferedStream e(empty, kDataFileWindow);
  EXPECT_TRUE(e.EndOfStream());
  EXPECT_EQ(e.ReadUInt32(), 0u);
  EXPECT_EQ(e.BufferCapacity(), 0);
}

TEST(BufferedStream, BulkReadCrossesWindowsAndStopsAtTheEnd) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(char(i));
  TMemoryStream src(data);
  TKQBufferedStream s(src, 8);
  s.ReadByte();
  std::string got(200, '\0');
  // One byte is already consumed, so 99 of the 100 remain. The request for 200 is served across
  // many 8-byte windows and returns the count really copied.
  EXPECT_EQ(s.Read(got.data(), 200), 99);
  EXPECT_EQ(got.substr(0, 99), data.substr(1));
  EXPECT_TRUE(s.EndOfStream());
}

// One helper scenario: `run` folds everything it observed, results and often the next character,
// into one string, so a wrong cursor fails the comparison as surely as a wrong result.
struct TextCase {
  const char* what;
  std::string data;
  int32_t window;
  std::function<std::string(TKQBufferedStream&)> run;
  std::string expected;
};

// "[text]" pieces; each call is its own statement, so the reads happen in order.
void Piece(std::string& out, const std::string& text) {
  out += '[';
  out += text;
  out += ']';
}

std::string Lines(TKQBufferedStream& s, int n) {
  std::string out;
  // The brackets make an empty line visible: "[ab][][xy]" has one between two others.
  for (int i = 0; i < n; ++i) Piece(out, s.ReadLine());
  return out;
}

// What `first` returned, then the next character of the stream.
std::string AndNext(TKQBufferedStream& s, std::string first) {
  // The argument was evaluated before this body runs, so the read that produced `first` comes
  // before this one.
  first += s.ReadChar();
  return first;
}

TEST(BufferedStream, TextHelpers) {
  const TextCase cases[] = {
      {"line drops control characters", Bytes({'a', 'b', 9, 'c', 1, 'd', 13, 10, 'x', 'y'}), 64,
       [](TKQBufferedStream& s) { return AndNext(s, Lines(s, 1)); }, "[ab\tcd]x"},
      {"CR LF pairs and an empty line", Bytes({'a', 'b', 13, 10, 13, 10, 'x', 'y'}), 64,
       [](TKQBufferedStream& s) { return Lines(s, 3); }, "[ab][][xy]"},
      {"CR CR is one line end", Bytes({'a', 'b', 13, 13, 'x'}), 64,
       [](TKQBufferedStream& s) { return Lines(s, 2); }, "[ab][x]"},
      {"NUL ends a line, a letter after it stays", Bytes({'a', 0, 'b'}), 64,
       [](TKQBufferedStream& s) { return Lines(s, 2); }, "[a][b]"},
      {"line longer than the window", "0123456789abcdef\nz", 8,
       [](TKQBufferedStream& s) { return Lines(s, 2); }, "[0123456789abcdef][z]"},
      {"skip line takes the character after a CR", Bytes({'a', 'b', 'c', 13, 'd', 'e', 'f'}), 64,
       [](TKQBufferedStream& s) {
         // The CR and whatever follows it are both consumed, even when that is not an LF: here the
         // 'd' is lost and 'e' comes next.
         s.SkipLine();
         return std::string(1, s.ReadChar());
       },
       "e"},
      {"skip line at LF", "ab\ncd", 64,
       [](TKQBufferedStream& s) {
         s.SkipLine();
         return std::string(1, s.ReadChar());
       },
       "c"},
      {"skip chars", "   z", 64,
       [](TKQBufferedStream& s) {
         // Stops on the first character outside the set without consuming it.
         s.SkipChars(" ");
         return std::string(1, s.ReadChar());
       },
       "z"},
      {"int token then the next character", "  42x", 64,
       [](TKQBufferedStream& s) { return AndNext(s, std::to_string(s.ReadIntToken())); }, "42x"},
      {"no digit consumes the offending character", "x7", 64,
       [](TKQBufferedStream& s) { return AndNext(s, std::to_string(s.ReadIntToken())); }, "-17"},
      {"number ending the data keeps its last digit", "\t\r\n 255", 64,
       [](TKQBufferedStream& s) {
         std::string out = std::to_string(s.ReadIntToken());
         // "." says the number's last digit was also the last byte of the data; "?" would mean
         // something was left unread.
         out += s.EndOfStream() ? "." : "?";
         return out;
       },
       "255."},
      {"numbers across a small window", "  12345 678 9", 4,
       [](TKQBufferedStream& s) {
         std::string out;
         // The 4-byte window cuts 12345 in two, so digits must accumulate across a reload. The
         // fourth call finds no number left and gives -1.
         for (int i = 0; i < 4; ++i) {
           out += std::to_string(s.ReadIntToken());
           out += ',';
         }
         return out;
       },
       "12345,678,9,-1,"},
      {"huge number saturates", "99999999999999999999 1", 64,
       [](TKQBufferedStream& s) {
         // The value stops at the 32-bit maximum, but all its digits are still consumed, or the
         // second call would return their remainder instead of 1.
         std::string out = std::to_string(s.ReadIntToken());
         out += ',';
         out += std::to_string(s.ReadIntToken());
         return out;
       },
       "2147483647,1"},
      {"tokens, the delimiter is consumed", "  width, height\tXPMEXT", 64,
       [](TKQBufferedStream& s) {
         std::string out;
         // Leading delimiters are skipped, so the space after the comma yields no empty token.
         // XPMEXT is ended by the end of the data, and the fourth call gives an empty string.
         for (int i = 0; i < 4; ++i) Piece(out, s.ReadToken(" ,\t"));
         return out;
       },
       "[width][height][XPMEXT][]"},
      {"fixed string leaves the cursor on its last byte", "IHDRabcd", 64,
       [](TKQBufferedStream& s) { return AndNext(s, s.ReadFixedString(4)); }, "IHDRR"},
      {"fixed strings read one after the other with a skip", "\"ab.c..\"", 64,
       [](TKQBufferedStream& s) {
         std::string out;
         for (int i = 0; i < 3; ++i) {
           // A fixed string leaves the cursor on its last byte, so one byte must be skipped before
           // the next one. The first skip steps over the opening quote instead.
           s.SkipBytes(1);
           Piece(out, s.ReadFixedString(2));
         }
         return out;
       },
       "[ab][.c][..]"},
      {"fixed string longer than the window", "0123456789ABCDEFGHIJ", 8,
       [](TKQBufferedStream& s) {
         // Twelve characters from offset 3 end at offset 14, the 'E', which is then read again as
         // the next character.
         s.SkipBytes(3);
         return AndNext(s, s.ReadFixedString(12));
       },
       "3456789ABCDEE"},
      {"fixed string cut by the end of the data", "abc", 64,
       [](TKQBufferedStream& s) {
         s.ReadByte();
         return AndNext(s, s.ReadFixedString(10));
       },
       "bcc"},
      {"sized string", Bytes({3, 0, 0, 0, 'a', 'b', 'c', 'd'}), 64,
       [](TKQBufferedStream& s) {
         std::string t;
         // The first four bytes are a little-endian length, 3 here. Unlike ReadFixedString, the
         // cursor ends after the text, so 'd' comes next.
         s.ReadSizedString(t);
         return AndNext(s, t);
       },
       "abcd"},
      {"sized string claiming more than is left", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}), 64,
       [](TKQBufferedStream& s) {
         std::string t;
         // The length claims 2147483647 bytes, but the result is cut to the two that remain.
         s.ReadSizedString(t);
         return t;
       },
       "ab"},
      {"window is the whole current window", "hello", 64,
       [](TKQBufferedStream& s) {
         s.ReadByte();
         std::string t;
         // Returns the window from its start, including the byte already read, and leaves the
         // cursor where it was: 'e' is still next.
         s.ReadWindow(t);
         return AndNext(s, t);
       },
       "helloe"},
  };
  for (const TextCase& c : cases) {
    TMemoryStream src(c.data);
    TKQBufferedStream s(src, c.window);
    EXPECT_EQ(c.run(s), c.expected) << c.what;
  }
}

TEST(BufferedStream, TypedWritesReachTheSourceInOrder) {
  TCountingStream dst;
  {
    TKQBufferedStream s(dst, 8);
    s.WriteChar('B');
    s.WriteByte('M');
    s.WriteUInt32(0x11223344u);
    s.WriteWord(0xAABB);
    s.WriteInt32(-1);
    s.WriteDWord(7);
    s.WriteSingle(1.0f);
    s.WriteDouble(-2.0);
    // The position counts bytes still waiting in the window, since no explicit flush has happened
    // yet.
    EXPECT_EQ(s.GetPosition(), 2 + 4 + 2 + 4 + 4 + 4 + 8);
    s.Flush();
    EXPECT_FALSE(s.NeedFlush());
    // For writing, the window takes its full default size although the destination starts empty.
    EXPECT_EQ(s.BufferCapacity(), 8);
  }
  EXPECT_EQ(dst.AsString(), Bytes({'B', 'M', 0x44, 0x33, 0x22, 0x11, 0xBB, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0,
                                   0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}));
  // 28 bytes through a window of 8 need at least four writes, as three carry 24 at most.
  EXPECT_GE(dst.Writes, 4);
}

TEST(BufferedStream, BlockWritesSeekBackToPatchAndReadBack) {
  TMemoryStream dst;
  TKQBufferedStream s(dst, 8);
  s.WriteUInt32(0);  // a size field patched afterwards
  const std::string body = "0123456789abcdefghij";
  EXPECT_EQ(s.Write(body.data(), int64_t(body.size())), int64_t(body.size()));
  EXPECT_EQ(s.Size(), 24);
  s.Seek(0, soBeginning);  // sends what is pending first
  s.WriteUInt32(24);
  s.Flush();
  EXPECT_EQ(dst.AsString(), Bytes({24, 0, 0, 0}) + body);
  EXPECT_EQ(s.StreamSize(), 24);
  // The written data reads back through the same stream.
  s.Seek(4, soBeginning);
  EXPECT_EQ(s.ReadFixedString(3), "012");
  // ReadFixedString left the cursor on the '2', so this moves to the '3'. "XY" then replaces '3'
  // and '4', and the next read gives '5'.
  s.SkipBytes(1);
  s.Write("XY", 2);
  EXPECT_EQ(s.ReadChar(), '5');  // reading sends the pending bytes first
  EXPECT_EQ(dst.AsString().substr(4, 6), "012XY5");
}

// Half a window or more goes to the source in one write of its own, after the bytes the window
// held, and the stream goes on where it ends.
TEST(BufferedStream, LargeWritesGoStraightToTheSource) {
  TCountingStream dst;
  TKQBufferedStream s(dst, 8);
  s.WriteUInt32(7);
  const std::string body = "0123456789abcdefghij";
  EXPECT_EQ(s.Write(body.data(), int64_t(body.size())), int64_t(body.size()));
  EXPECT_EQ(dst.Writes, 2);  // the window's 4 bytes, then the body as it is
  EXPECT_EQ(s.Write("kl", 2), 2);  // small: into the window
  s.WriteByte('z');
  // The size includes the three bytes not yet flushed: 4 + 20 + 2 + 1.
  EXPECT_EQ(s.Size(), 27);
  s.Flush();
  EXPECT_EQ(dst.Writes, 3);
  EXPECT_EQ(dst.AsString(), Bytes({7, 0, 0, 0}) + body + "klz");
  // Over what is there: the source's bytes are replaced in place, the size stays.
  s.Seek(2, soBeginning);
  // Eight bytes from offset 2 cover the last two of the integer and the first six of the body. The
  // cursor ends at 10, so the read below gives the body's '6'.
  EXPECT_EQ(s.Write("ABCDEFGH", 8), 8);
  s.Flush();
  EXPECT_EQ(dst.AsString(), Bytes({7, 0}) + "ABCDEFGH" + body.substr(6) + "klz");
  EXPECT_EQ(s.Size(), 27);
  EXPECT_EQ(s.ReadChar(), '6');
}

// A source that fails in one chosen way.
class TFaultyStream : public TMemoryStream {
public:
  // fSeek makes every seek return -1, fReadNothing makes reads return 0 bytes, and fShortWrite
  // reports half the count while storing nothing.
  enum TFault { fSeek, fReadNothing, fShortWrite };
  TFaultyStream(TFault fault, std::string_view data) : TMemoryStream(data), FFault(fault) {}
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    return FFault == fSeek ? -1 : TMemoryStream::Seek(offset, origin);
  }
  int64_t Read(void* b, int64_t c) override { return FFault == fReadNothing ? 0 : TMemoryStream::Read(b, c); }
  int64_t Write(const void* b, int64_t c) override {
    return FFault == fShortWrite ? c / 2 : TMemoryStream::Write(b, c);
  }
  // A constant equal to the length of the data in the table cases, so asking for the size does not
  // depend on the seek that may be set to fail.
  int64_t Size() override { return 16; }

private:
  TFault FFault;
};

TEST(BufferedStream, SourceFailuresRaiseStreamErrors) {
  struct Case {
    TFaultyStream::TFault fault;
    bool write;
    const char* message;
  };
  const Case cases[] = {
      {TFaultyStream::fSeek, false, "TKQCustomBufferedStream.LoadBuffer: Erreur lors du positionnement dans le flux"},
      {TFaultyStream::fReadNothing, false, "TKQCustomBufferedStream.LoadBuffer: Erreur lors de la Lecture du flux"},
      {TFaultyStream::fSeek, true, "TKQCustomBufferedStream.WriteBuffer: Erreur lors du positionnement dans le flux"},
      {TFaultyStream::fShortWrite, true, "TKQCustomBufferedStream.LoadBuffer: Erreur lors de l'ecriture du flux"},
  };
  // A large write cut short by the source.
  {
    TFaultyStream src(TFaultyStream::fShortWrite, "");
    TKQBufferedStream s(src, 8);
    // Ten bytes are more than half the window of 8, so they take the direct path to the source,
    // which accepts only 5.
    EXPECT_THROW(s.Write("0123456789", 10), EStreamError);
  }
  for (const Case& c : cases) {
    TFaultyStream src(c.fault, "0123456789abcdef");
    TKQBufferedStream s(src, 64);
    try {
      if (c.write) {
        // Written in order, a source that cannot seek takes the bytes (a pipe); going back needs
        // the seek.
        s.WriteUInt32(1);
        // With fShortWrite this flush already raises, as 2 of 4 bytes are accepted. With fSeek it
        // succeeds, because the source already stands at offset 0 and needs no seek.
        s.Flush();
        if (c.fault == TFaultyStream::fSeek) {
          // The explicit length of 4 keeps the zero bytes, which would otherwise end the literal
          // after its first character.
          EXPECT_EQ(src.AsString(), std::string("\x01\0\0\0", 4) + "456789abcdef");
          s.Seek(0, soBeginning);
          s.WriteUInt32(2);
          s.Flush();
        }
      } else {
        s.ReadByte();
      }
      // Reached only when nothing was raised. Another exception type is not caught below and fails
      // the test too.
      ADD_FAILURE() << c.message;
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BufferedStream, SetSizeReplacesTheWindowMemory) {
  TMemoryStream src(std::string_view("abcdef"));
  TKQBufferedStream s(src, 64);
  // The new window counts as four loaded bytes from offset 0, so the source's "abcd" is never seen
  // and reading goes on at offset 4 with 'e'.
  s.SetSize(4);
  EXPECT_EQ(s.BufferSize(), 4);
  EXPECT_EQ(s.BufferBytesLeft(), 4);
  EXPECT_EQ(s.BufferPosition(), 0);
  EXPECT_EQ(s.ReadUInt32(), 0u);  // a zero-filled window
  EXPECT_EQ(s.ReadChar(), 'e');   // then the source from where the window ended
}

TEST(BufferedStream, OwnedSourceIsFreedWithTheStream) {
  auto src = std::make_unique<TMemoryStream>(std::string_view("q"));
  // Passing a unique_ptr hands the source over, whereas the tests that pass a reference keep it
  // and must let it outlive the stream.
  TKQBufferedStream s(std::move(src), 16);
  EXPECT_TRUE(s.OwnsSource());
  EXPECT_EQ(s.ReadChar(), 'q');
}

} // namespace
