/*
 * Checks file and memory streams through their common calls: sizes, seeks, short reads, resizing
 * and copying. Plain calls report trouble in their result (a short count, or -1 from a seek),
 * while ReadBuffer, CopyFrom and opening a file throw EStreamError. Within a test the order of
 * calls matters, since each one starts at the position the last left.
 */
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <string>

#include "TestTempDir.h"
#include "platform/Exception.h"

namespace {

TEST(FileStream, CreateWriteReopenAndRead) {
  TTestTempDir dir;
  // A UTF-8 name with characters outside ASCII.
  const std::string name = dir.File("carte d'élévation ü.bin");
  {
    // The inner scope destroys the writer before the same file is opened again for reading.
    TFileStream out(name, fmCreate);
    out.WriteBuffer("hello world", 11);
    EXPECT_EQ(out.Size(), 11);
  }
  TFileStream in(name, fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(in.Size(), 11);
  EXPECT_EQ(in.Seek(6, soBeginning), 6);
  char buf[16] = {};
  // From 6, only 11 - 6 = 5 bytes remain.
  EXPECT_EQ(in.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(in.Read(buf, 16), 0);
  EXPECT_EQ(in.Seek(-3, soEnd), 8);
  EXPECT_EQ(in.Seek(-100, soCurrent), -1);
  EXPECT_EQ(in.Seek(0, TSeekOrigin(3)), -1);
  // The file holds 11 bytes, so 16 cannot be had from any position.
  EXPECT_THROW(in.ReadBuffer(buf, 16), EStreamError);
}

TEST(FileStream, FailuresNameTheFile) {
  TTestTempDir dir;
  struct Case {
    std::string name;
    uint16_t mode;
    std::string start;
  };
  const Case cases[] = {
      {dir.File("absent.bmp"), fmOpenRead | fmShareDenyNone, "Impossible d'ouvrir le fichier \""},
      {dir.File("no/such/folder.bmp"), fmCreate, "Impossible de créer le fichier \""},
      {dir.Path().string(), fmOpenRead, "Impossible d'ouvrir le fichier \""},  // a folder is no file
  };
  for (const Case& c : cases) {
    try {
      TFileStream s(c.name, c.mode);
      ADD_FAILURE() << c.name;
    } catch (const EStreamError& e) {
      const std::string m = e.what();
      // rfind from position 0 can match only at the start, so this tests a prefix.
      EXPECT_EQ(m.rfind(c.start, 0), 0u) << m;
      EXPECT_NE(m.find(c.name), std::string::npos) << m;
    }
  }
}

TEST(FileStream, SetSizeTruncatesAndExtends) {
  TTestTempDir dir;
  TFileStream s(dir.File("f"), fmCreate);
  s.WriteBuffer("abcdef", 6);
  s.SetSize(3);
  EXPECT_EQ(s.Size(), 3);
  s.SetSize(5);
  s.Seek(0, soBeginning);
  char buf[5];
  s.ReadBuffer(buf, 5);
  // The explicit length keeps the two zero bytes, where a bare literal would end at "abc".
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0\0", 5));
}

TEST(MemoryStream, ReadWriteSeekAndGaps) {
  TMemoryStream m(std::string_view("abc"));
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.Seek(5, soBeginning), 5);
  // Writing at 5 in a 3-byte stream fills bytes 3 and 4 with zeros.
  m.WriteBuffer("Z", 1);
  EXPECT_EQ(m.AsString(), std::string("abc\0\0Z", 6));
  EXPECT_EQ(m.Seek(-1, soBeginning), -1);
  EXPECT_EQ(m.Position(), 6);
  EXPECT_EQ(m.Seek(-2, soEnd), 4);
  char buf[4] = {};
  EXPECT_EQ(m.Read(buf, 4), 2);
  EXPECT_EQ(m.Read(buf, 4), 0);
  EXPECT_EQ(m.Read(buf, -1), 0);
  m.SetSize(2);
  // The position was 6 and is pulled back to the new end.
  EXPECT_EQ(m.Position(), 2);
  EXPECT_EQ(m.AsString(), "ab");
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
}

TEST(Stream, CopyFromWholeSourceAndShortSource) {
  TMemoryStream src(std::string_view("0123456789"));
  src.Seek(4, soBeginning);
  TMemoryStream dst;
  // A count of 0 copies the whole source, ignoring its position of 4.
  EXPECT_EQ(dst.CopyFrom(src, 0), 10);
  EXPECT_EQ(dst.AsString(), "0123456789");
  src.Seek(8, soBeginning);
  // Only 2 bytes follow position 8.
  EXPECT_THROW(dst.CopyFrom(src, 5), EStreamError);
}

} // namespace
