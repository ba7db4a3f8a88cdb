/*
 * Checks the PCX run-length decoder through a small bitmap class, because the decoder is built on
 * a bitmap and reads that bitmap's stream. Each table row becomes a memory stream, and loading it
 * calls the probe's ReadData, which decodes once and keeps the buffer, the stored count and the
 * stream position for the test to compare.
 */
#include "KQBitmapCompression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KQCustomBitmap.h"
#include "KQStreamClasses.h"
#include "platform/Streams.h"

namespace {

// A bitmap whose ReadData runs the PCX decoder once over its stream.
class TDecodeProbe : public TKQCustomBitmap {
public:
  explicit TDecodeProbe(int64_t count) : FCount(count) {}
  void ReadData() override {
    TKQDataEncoderRLE_PCX decoder(*this);
    // The fill value shows which bytes the decoder left alone when the data ends early.
    Output.assign(size_t(FCount), 0xEE);
    Stored = decoder.Decode(Output.data(), FCount);
    // Tells consumed input from stored output: C3 10 C3 20 for a count of 5 uses all 4 bytes,
    // though the second run is cut to two.
    PositionAfter = DataStream()->GetPosition();
  }
  std::vector<uint8_t> Output;
  int64_t Stored = -1;
  int64_t PositionAfter = -1;

private:
  int64_t FCount;
};

struct TRleCase {
  const char* Name;
  std::vector<uint8_t> Input;
  int64_t Count;
  std::vector<uint8_t> Expected;  // the whole buffer afterwards (0xEE: not written)
  int64_t Stored;
  int64_t Consumed;
};

TEST(TKQDataEncoderRLE_PCX, DecodesRunsAndLiterals) {
  const std::vector<TRleCase> cases = {
      {"run of two", {0xC2, 0xFF}, 2, {0xFF, 0xFF}, 2, 2},
      {"literal below 0xC0", {0x41, 0xBF}, 2, {0x41, 0xBF}, 2, 2},
      {"run of one escapes a high byte", {0xC1, 0xC1}, 1, {0xC1}, 1, 2},
      {"empty run takes its value byte", {0xC0, 0x99, 0x05}, 1, {0x05}, 1, 3},
      {"run cut to the count", {0xC5, 0x07, 0x08}, 3, {0x07, 0x07, 0x07}, 3, 2},
      {"longest run", {0xFF, 0x01}, 63, std::vector<uint8_t>(63, 0x01), 63, 2},
      {"runs cross the count boundary only up to it", {0xC3, 0x10, 0xC3, 0x20}, 5,
       {0x10, 0x10, 0x10, 0x20, 0x20}, 5, 4},
      {"data ends before the count", {0x01, 0x02}, 4, {0x01, 0x02, 0xEE, 0xEE}, 2, 2},
      {"data ends between a run byte and its value", {0x03, 0xC4}, 3, {0x03, 0xEE, 0xEE}, 1, 2},
      {"no data", {}, 2, {0xEE, 0xEE}, 0, 0},
      {"stops once the count is reached", {0x01, 0x02, 0x03}, 2, {0x01, 0x02}, 2, 2},
  };
  for (const TRleCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDecodeProbe probe(c.Count);
    TMemoryStream source(c.Input.data(), int64_t(c.Input.size()));
    probe.LoadFromStream(source);
    EXPECT_EQ(probe.Output, c.Expected);
    EXPECT_EQ(probe.Stored, c.Stored);
    EXPECT_EQ(probe.PositionAfter, c.Consumed);
  }
}

} // namespace
