// The normal map: byte for byte what a double-precision march of its rule gives (Horn's gradient of
// the heights with repeated edges, the normal, its rounding), on 8- and 16-bit heights; its
// orientation on ramps; in place; its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "LightMapTesting.h"
#include "NormalMap.h"

namespace {

using lightmaptest::TRandom;

// The rule written out pixel by pixel in 64-bit float. The weighted sums are taken on the heights T
// (whole numbers, so exact) before scaling by HMax / 65280: a slope that is zero stays exactly zero,
// and its normal's 127.5 rounds to 128, where summing the scaled z would leave a trace of rounding.
void NormalMapByMarch(const std::vector<double>& t, int w, int h, double hMax, bool yUp, std::vector<TKQColor>& out) {
  const auto Z = [&](int x, int y) { return t[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]; };
  const auto level = [](double v) { return uint8_t(std::nearbyint((v + 1) / 2 * 255)); };
  out.assign(size_t(w) * h, TKQColor{});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double zx = ((Z(x + 1, y - 1) + 2 * Z(x + 1, y) + Z(x + 1, y + 1)) -
                         (Z(x - 1, y - 1) + 2 * Z(x - 1, y) + Z(x - 1, y + 1))) / 8 / 65280 * hMax;
      const double zy = ((Z(x - 1, y + 1) + 2 * Z(x, y + 1) + Z(x + 1, y + 1)) -
                         (Z(x - 1, y - 1) + 2 * Z(x, y - 1) + Z(x + 1, y - 1))) / 8 / 65280 * hMax;
      const double nx = -zx, ny = yUp ? zy : -zy, nz = 1;
      const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
      out[size_t(y) * w + x] = TKQColor::Create(level(nx / len), level(ny / len), level(nz / len), 255);
    }
}

struct TMap {
  const char* Name;
  std::function<uint16_t(TRandom&, int x, int y)> Height; // 0..65535
};

const TMap kMaps[] = {
    {"flat", [](TRandom&, int, int) { return uint16_t(30000); }},
    {"noise", [](TRandom& r, int, int) { return uint16_t(r.Next()); }},
    {"rampx", [](TRandom&, int x, int) { return uint16_t(std::min(65535, x * 2600)); }},
    {"rampy", [](TRandom&, int, int y) { return uint16_t(65535 - std::min(65535, y * 3100)); }},
    {"walls", [](TRandom& r, int x, int y) { return uint16_t(x == 5 || y == 3 ? 65535 : r.Int(0, 900)); }},
    {"hills", [](TRandom&, int x, int y) { return uint16_t(32768 + 30000 * std::sin(x * 0.7) * std::cos(y * 0.4)); }},
};

struct TSize {
  int W, H;
};
const TSize kSizes[] = {{17, 11}, {1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 30}};

TEST(NormalMap, MatchesTheMarchOnEightAndSixteenBitHeights) {
  for (const bool sixteen : {false, true})
    for (const TMap& map : kMaps)
      for (const TSize size : kSizes)
        for (const float hMax : {1.0f, 40.0f, 255.0f})
          for (const TNormalsY ny : {TNormalsY::Up, TNormalsY::Down}) {
            SCOPED_TRACE(testing::Message() << map.Name << " " << size.W << "x" << size.H << (sixteen ? " 16-bit" : " 8-bit")
                                            << " HMax " << hMax << (ny == TNormalsY::Up ? " up" : " down"));
            TRandom rnd(uint64_t(size.W * 131 + size.H));
            TKQCustomBitmap src(size.W, size.H);
            if (sixteen) src.AllocateHeights16();
            std::vector<double> t(size_t(size.W) * size.H);
            for (int y = 0; y < size.H; ++y)
              for (int x = 0; x < size.W; ++x) {
                const uint16_t v = map.Height(rnd, x, y);
                // the other channels are noise the rule must ignore
                src.SetPixel(x, y, TKQColor::Create(uint8_t(v >> 8), rnd.Byte(), rnd.Byte(), rnd.Byte()));
                if (sixteen) src.HeightScanLine(y)[x] = v;
                t[size_t(y) * size.W + x] = sixteen ? double(uint32_t(v) * 256 / 257) : double((v >> 8) * 256);
              }
            std::vector<TKQColor> expected;
            NormalMapByMarch(t, size.W, size.H, double(hMax), ny == TNormalsY::Up, expected);
            TKQCustomBitmap result(size.W, size.H);
            result.Clear(TKQColor::Create(1, 2, 3, 4));
            GenerateNormalMap(src, result, {.HMax = hMax, .Y = ny}, nullptr);
            for (int y = 0; y < size.H; ++y)
              for (int x = 0; x < size.W; ++x) {
                const TKQColor r = result.GetPixel(x, y), e = expected[size_t(y) * size.W + x];
                ASSERT_EQ(r, e) << "at " << x << "," << y << ": " << int(r.Red) << "/" << int(r.Green) << "/"
                                << int(r.Blue) << " instead of " << int(e.Red) << "/" << int(e.Green) << "/"
                                << int(e.Blue);
              }
          }
}

// What the colours mean, by hand: flat is straight up; a slope rising to the right tilts the normal
// to the left (red below 128); one rising towards the bottom tilts it up the picture, green above 128
// with Y up and below with Y down.
TEST(NormalMap, OrientationOnRamps) {
  struct TCase {
    const char* Name;
    std::function<uint8_t(int x, int y)> Red;
    TNormalsY Y;
    TKQColor Centre;
  };
  // HMax 255 and 1 level a pixel: the gradient is 1, n = (∓1, 0, 1) / √2: 255 × (1 ∓ 0.7071) / 2 = 37 or 218, and 218 for z.
  const TCase cases[] = {
      {"flat", [](int, int) { return uint8_t(77); }, TNormalsY::Up, TKQColor::Create(128, 128, 255, 255)},
      {"rising right", [](int x, int) { return uint8_t(100 + x); }, TNormalsY::Up, TKQColor::Create(37, 128, 218, 255)},
      {"rising left", [](int x, int) { return uint8_t(100 - x); }, TNormalsY::Up, TKQColor::Create(218, 128, 218, 255)},
      {"rising down, y up", [](int, int y) { return uint8_t(100 + y); }, TNormalsY::Up, TKQColor::Create(128, 218, 218, 255)},
      {"rising down, y down", [](int, int y) { return uint8_t(100 + y); }, TNormalsY::Down, TKQColor::Create(128, 37, 218, 255)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKQCustomBitmap src(5, 5), result(5, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) src.SetPixel(x, y, TKQColor::Create(c.Red(x, y), 0, 0, 255));
    GenerateNormalMap(src, result, {.HMax = 255, .Y = c.Y}, nullptr);
    EXPECT_EQ(result.GetPixel(2, 2), c.Centre);
  }
}

class TRowsSeen : public TLightMapProgress {
public:
  void SetPosition(int32_t row) override { Rows.push_back(row); }
  std::vector<int32_t> Rows;
};

TEST(NormalMap, InPlaceGivesTheSameBytesAndReportsEveryRow) {
  TRandom rnd(5);
  TKQCustomBitmap src(13, 9), apart(13, 9), inPlace(13, 9);
  src.AllocateHeights16();
  inPlace.AllocateHeights16();
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) {
      const TKQColor c = TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte(), 255);
      const uint16_t h = uint16_t(rnd.Next());
      src.SetPixel(x, y, c);
      inPlace.SetPixel(x, y, c);
      src.HeightScanLine(y)[x] = inPlace.HeightScanLine(y)[x] = h;
    }
  const TNormalMapParams p{.HMax = 90};
  GenerateNormalMap(src, apart, p, nullptr);
  TRowsSeen rows;
  GenerateNormalMap(inPlace, inPlace, p, &rows);
  EXPECT_FALSE(inPlace.HasHeights16());
  EXPECT_EQ(rows.Rows, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(inPlace.GetPixel(x, y), apart.GetPixel(x, y)) << x << "," << y;
}

TEST(NormalMap, RefusesBeforeWriting) {
  TKQCustomBitmap src(4, 3), result(4, 3), other(3, 4);
  const TKQColor untouched = TKQColor::Create(1, 2, 3, 4);
  result.Clear(untouched);
  const TNormalMapParams bad[] = {{.HMax = 0}, {.HMax = -3}, {.HMax = NAN}, {.HMax = INFINITY},
                                  {.HMax = 40, .Y = static_cast<TNormalsY>(9)}};
  for (const TNormalMapParams& p : bad) {
    EXPECT_THROW(GenerateNormalMap(src, result, p, nullptr), ELightMapError) << p.HMax;
    EXPECT_EQ(result.GetPixel(0, 0), untouched);
  }
  EXPECT_THROW(GenerateNormalMap(src, other, {}, nullptr), ELightMapError);
}

} // namespace
