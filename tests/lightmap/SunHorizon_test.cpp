// Horizons, the sky light and the sun with a size: against every pixel's own march in every direction
// (SkyMarchOracle.h), on flat ground, on any number of threads, and on a map that repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LightMapTesting.h"
#include "SkyMarchOracle.h"
#include "SunHorizon.h"
#include "SunLight.h"
#include "ThreadsGuard.h"
#include "platform/Format.h"

namespace {

using lightmaptest::TRandom;

// Heights h (0..65535): 8-bit maps keep h >> 8 as their red level, 16-bit ones carry h itself.
struct THorizonMap {
  const char* Name;
  std::function<uint16_t(TRandom&, int32_t x, int32_t y)> Height;
  bool Sixteen = false;
};

const THorizonMap kMaps[] = {
    {"noise", [](TRandom& r, int32_t, int32_t) { return uint16_t(r.Int(0, 65535)); }},
    {"walls", [](TRandom& r, int32_t, int32_t) { return uint16_t(r.Int(0, 9) == 0 ? r.Int(30000, 65535) : r.Int(0, 2000)); }},
    {"ramp", [](TRandom&, int32_t x, int32_t y) { return uint16_t((x * 3000 + y * 1100) % 65536); }},
    {"pit", [](TRandom&, int32_t x, int32_t y) {
       return uint16_t(std::min(65535, 2000 * ((x - 6) * (x - 6) + (y - 5) * (y - 5))));
     }},
    {"strips", [](TRandom&, int32_t x, int32_t) { return uint16_t(x % 4 == 0 ? 60000 : 0); }},
    {"hills16", [](TRandom&, int32_t x, int32_t y) {
       return uint16_t(32768 + 30000 * std::sin(x * 0.7) * std::cos(y * 0.45));
     }, true},
    {"noise16", [](TRandom& r, int32_t, int32_t) { return uint16_t(r.Int(0, 65535)); }, true},
};

struct TSize {
  int32_t W, H;
};
const TSize kSizes[] = {{1, 1}, {13, 9}, {7, 16}, {19, 2}, {1, 11}};

void MakeMap(TKQCustomBitmap& bmp, const THorizonMap& map, TRandom& rnd) {
  const TSize size{bmp.Width(), bmp.Height()};
  if (map.Sixteen) bmp.AllocateHeights16();
  for (int32_t y = 0; y < size.H; ++y)
    for (int32_t x = 0; x < size.W; ++x) {
      const uint16_t h = map.Height(rnd, x, y);
      bmp.SetPixel(x, y, TKQColor::Create(uint8_t(h >> 8), rnd.Byte(), rnd.Byte(), rnd.Byte()));
      if (map.Sixteen) bmp.HeightScanLine(y)[x] = h;
    }
}

// The largest difference of a channel between two results, and where.
struct TWorst {
  int Levels = 0;
  std::string Where;
};
TWorst WorstChannel(const TKQCustomBitmap& got, const TKQCustomBitmap& want) {
  TWorst worst;
  for (int32_t y = 0; y < want.Height(); ++y)
    for (int32_t x = 0; x < want.Width(); ++x) {
      const TKQColor g = got.GetPixel(x, y), w = want.GetPixel(x, y);
      for (const auto& [a, b] : {std::pair{g.Blue, w.Blue}, {g.Green, w.Green}, {g.Red, w.Red}, {g.Alpha, w.Alpha}})
        if (std::abs(int(a) - int(b)) > worst.Levels) {
          worst.Levels = std::abs(int(a) - int(b));
          worst.Where = Format("(%d, %d): got %d/%d/%d/%d, want %d/%d/%d/%d", x, y, g.Red, g.Green, g.Blue, g.Alpha,
                               w.Red, w.Green, w.Blue, w.Alpha);
        }
    }
  return worst;
}

std::string Describe(const TSunLightParams& p) {
  return Format("azimuth %.12g, angle %g, relief %g, sun size %g, sky %d/%d/%d in %d directions, %s, %s, %s%s",
                p.Azimuth, double(p.Angle), double(p.HMax), p.SunSize, p.SkyLight.Red, p.SkyLight.Green,
                p.SkyLight.Blue, p.SkyDirections, p.ExpMode ? "exp" : "add",
                p.Shading == TSunShading::Diffuse ? "diffuse" : "no shading", p.CastShadows ? "shadows" : "no shadows",
                p.Wrap ? ", repeating" : "");
}

// Every map and size, with and without repeating, at direction counts from 1 to 64: the sums of
// the exact horizons are the march's to the rounding of their 32-bit sums, 2⁻²⁴ × (D + 3) / 2 at
// most (6 × 10⁻⁷ for D = 16, 2 × 10⁻⁶ for D = 64; a horizon one step off moves V by far more).
TEST(SkyVisibility, EqualsTheMarchInEveryDirectionCount) {
  const int32_t counts[] = {1, 3, 8, 16, 64, 7, 5, 12};
  TRandom rnd(11);
  int n = 0;
  for (const TSize size : kSizes)
    for (const THorizonMap& map : kMaps)
      for (bool wrap : {false, true}) {
        TKQCustomBitmap source(size.W, size.H);
        MakeMap(source, map, rnd);
        const int32_t directions = counts[n++ % std::size(counts)];
        const double hMax = rnd.Int(0, 1) ? 40.0 : 7.5;
        const std::vector<double> want = skymarch::SkyVisibilityByMarch(source, directions, hMax, wrap);
        std::vector<double> got;
        ComputeSkyVisibility(THeightField(source), hMax, directions, wrap, got);
        ASSERT_EQ(got.size(), want.size());
        const double tolerance = std::ldexp(double(directions + 3) / 2, -24) + 1e-12;
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_NEAR(got[i], want[i], tolerance) << map.Name << " " << size.W << "x" << size.H << ", " << directions
                                              << " directions" << (wrap ? ", repeating" : "") << ", pixel " << i;
      }
}

// The sky's walk chosen for a scope.
class TWalkGuard {
public:
  explicit TWalkGuard(THorizonWalk walk) : FWas(UseHorizonWalk(walk)) {}
  ~TWalkGuard() { UseHorizonWalk(FWas); }
  TWalkGuard(const TWalkGuard&) = delete;
  TWalkGuard& operator=(const TWalkGuard&) = delete;

private:
  THorizonWalk FWas;
};

// The lockstep walks this processor has (each tested on its own).
std::vector<THorizonWalk> LockstepWalks() {
  std::vector<THorizonWalk> walks;
  for (const THorizonWalk walk : {THorizonWalk::Avx512, THorizonWalk::Avx2})
    if (HorizonWalkAvailable(walk)) walks.push_back(walk);
  return walks;
}
const char* WalkName(THorizonWalk walk) { return walk == THorizonWalk::Avx512 ? "AVX-512" : "AVX2"; }

// Lines walked 16 or 8 (up to 128 or 64) at a time in vector lanes give the sums of lines walked one
// by one, bit for bit: on every map, at sizes that leave blocks and groups partly empty, on 1 and 7
// threads, with each lockstep walk the processor has.
TEST(SkyVisibility, LockstepWalkEqualsTheLineWalk) {
  if (LockstepWalks().empty()) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this processor";
  const TSize sizes[] = {{1, 1}, {13, 9}, {19, 2}, {1, 11}, {300, 37}, {41, 290}, {129, 130}};
  const int32_t counts[] = {1, 3, 8, 16, 64, 7};
  TRandom rnd(41);
  int n = 0;
  for (const TSize size : sizes)
    for (const THorizonMap& map : kMaps) {
      TKQCustomBitmap source(size.W, size.H);
      MakeMap(source, map, rnd);
      const int32_t directions = counts[n++ % std::size(counts)];
      const double hMax = n % 3 ? 40.0 : 900.0;
      const THeightField field(source);
      std::vector<double> lines, lockstep;
      {
        const TWalkGuard walk(THorizonWalk::Lines);
        ComputeSkyVisibility(field, hMax, directions, false, lines);
      }
      for (const THorizonWalk kind : LockstepWalks())
        for (const unsigned threads : {1u, 7u}) {
          const TWalkGuard walk(kind);
          const TThreadsGuard lent(threads - 1, 0);
          ComputeSkyVisibility(field, hMax, directions, false, lockstep);
          ASSERT_EQ(lockstep, lines) << WalkName(kind) << ", " << map.Name << " " << size.W << "x" << size.H << ", "
                                     << directions << " directions, " << threads << " threads";
        }
    }
}

// The longest lines the vector lanes take (32897 positions along x: the highest rise, T = 65280, times
// the longest run, 32896, still fits their 32-bit products), and one longer, on heights from 0 to
// 65535: a cliff at the far end seen from the whole length of the line, a dome whose hull holds every
// point passed until a spike beyond it takes most of them off again, and teeth whose hulls change at
// every step. Row 1 is row 0 reversed, for the rays going the other way.
TEST(SkyVisibility, LockstepAtItsLongestLines) {
  if (LockstepWalks().empty()) GTEST_SKIP() << "neither AVX-512 nor AVX2 on this processor";
  for (const int32_t width : {32897, 32898})
    for (const char* profile : {"cliff", "dome", "teeth"}) {
      TKQCustomBitmap source(width, 2);
      source.AllocateHeights16();
      for (int32_t x = 0; x < width; ++x) {
        const double u = (x - width * 5 / 8.0) / (width * 3 / 8.0);
        uint16_t h = x == width - 2 ? 65535 : x == width - 1 ? 65534 : 0; // cliff
        if (profile[0] == 'd') h = x == width / 8 ? 65535 : x >= width / 4 ? uint16_t(std::lround(40000 * (1 - u * u))) : x % 5;
        if (profile[0] == 't') h = uint16_t(x % 7 == 0 ? 65535 : x % 5);
        source.HeightScanLine(0)[x] = source.HeightScanLine(1)[width - 1 - x] = h;
      }
      const THeightField field(source);
      std::vector<double> lines, lockstep;
      {
        const TWalkGuard walk(THorizonWalk::Lines);
        ComputeSkyVisibility(field, 5000, 4, false, lines);
      }
      for (const THorizonWalk kind : LockstepWalks()) {
        const TWalkGuard walk(kind);
        ComputeSkyVisibility(field, 5000, 4, false, lockstep);
        ASSERT_EQ(lockstep, lines) << WalkName(kind) << ", " << width << ", " << profile;
      }
    }
}

// A flat map sees the whole sky: V = 1 exactly, and a flat lit pixel gets exactly sky plus light.
TEST(SkyVisibility, FlatGroundSeesTheWholeSky) {
  for (const uint8_t level : {uint8_t(0), uint8_t(200)})
    for (const int32_t directions : {1, 16, 1024})
      for (const bool wrap : {false, true}) {
        TKQCustomBitmap source(9, 6);
        source.Clear(TKQColor::Create(level, 3, 4));
        std::vector<double> v;
        ComputeSkyVisibility(THeightField(source), 40, directions, wrap, v);
        for (double share : v) ASSERT_EQ(share, 1.0) << int(level) << ", " << directions;
        TSunLightParams p;
        p.Shading = TSunShading::None;
        p.Shadow = 20;
        p.Light = TKQColor::Create(50, 60, 70);
        p.SkyLight = TKQColor::Create(1, 2, 3);
        p.SkyDirections = directions;
        p.SunSize = 2;
        p.Wrap = wrap;
        TKQCustomBitmap result(9, 6);
        CastSunLight(source, result, p, nullptr);
        ASSERT_EQ(result.GetPixel(4, 3), TKQColor::Create(20 + 51, 20 + 62, 20 + 73));
      }
}

// The whole model with a sun size, a sky light or a repeating map: within one level of the march on
// every channel, at many azimuths and settings (in place for some).
TEST(SunWithHorizons, WithinOneLevelOfTheMarch) {
  const double sunSizes[] = {0, 0.1, 0.53, 4, 30};
  const int32_t directions[] = {1, 3, 8, 16, 5};
  TRandom rnd(23);
  int n = 0;
  for (const TSize size : kSizes)
    for (const THorizonMap& map : kMaps)
      for (int round = 0; round < 6; ++round, ++n) {
        TKQCustomBitmap source(size.W, size.H);
        MakeMap(source, map, rnd);
        TSunLightParams p;
        p.Azimuth = round == 0 ? 45.0 * rnd.Int(0, 7) : rnd.Real(0, 360);
        p.Angle = float(rnd.Int(10, 80));
        p.HMax = float(rnd.Int(1, 60));
        p.Shadow = rnd.Byte();
        p.Light = TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte());
        p.ExpMode = rnd.Int(0, 1);
        p.Shading = rnd.Int(0, 1) ? TSunShading::Diffuse : TSunShading::None;
        p.CastShadows = rnd.Int(0, 5) != 0;
        p.SunSize = sunSizes[n % std::size(sunSizes)];
        p.SkyLight = rnd.Int(0, 2) ? TKQColor::Create(rnd.Byte(), rnd.Byte(), rnd.Byte()) : TKQColor::Create(0, 0, 0);
        p.SkyDirections = directions[n % std::size(directions)];
        p.Wrap = rnd.Int(0, 1);
        if (!SunUsesHorizons(p)) p.Wrap = true;
        TKQCustomBitmap want(size.W, size.H);
        skymarch::CastSunLightByMarch(source, want, p);
        TKQCustomBitmap got(size.W, size.H);
        got.Clear(TKQColor::Create(1, 2, 3, 4));
        if (round == 5) {
          got.Assign(source);
          CastSunLight(got, got, p, nullptr);
          EXPECT_FALSE(got.HasHeights16());
        } else {
          CastSunLight(source, got, p, nullptr);
        }
        const TWorst worst = WorstChannel(got, want);
        ASSERT_LE(worst.Levels, 1) << map.Name << " " << size.W << "x" << size.H << ", " << Describe(p) << ": "
                                   << worst.Where;
      }
}

// A picture shared out among 1, 2 or 7 threads gives the same bytes, sky sums included.
TEST(SunWithHorizons, SameBytesOnAnyNumberOfThreads) {
  TRandom rnd(5);
  TKQCustomBitmap source(67, 45);
  MakeMap(source, kMaps[0], rnd);
  TSunLightParams settings[4];
  settings[0].SunSize = 3;
  settings[1].SkyLight = TKQColor::Create(30, 40, 90);
  settings[1].SkyDirections = 9;
  settings[1].Azimuth = 100;
  settings[2] = settings[1];
  settings[2].Wrap = true;
  settings[2].SunSize = 1;
  settings[3].Wrap = true; // hard shadows on a repeating map
  settings[3].Azimuth = 200;
  for (const TSunLightParams& p : settings) {
    std::vector<std::unique_ptr<TKQCustomBitmap>> results;
    std::vector<std::vector<double>> skies;
    for (unsigned threads : {1u, 2u, 7u}) {
      const TThreadsGuard lent(threads - 1, 0);
      results.push_back(std::make_unique<TKQCustomBitmap>(source.Width(), source.Height()));
      CastSunLight(source, *results.back(), p, nullptr);
      skies.emplace_back();
      ComputeSkyVisibility(THeightField(source), 40, p.SkyDirections, p.Wrap, skies.back());
    }
    for (size_t i = 1; i < results.size(); ++i) {
      EXPECT_EQ(WorstChannel(*results[i], *results[0]).Levels, 0) << Describe(p) << ", run " << i;
      EXPECT_EQ(skies[i], skies[0]) << Describe(p) << ", run " << i;
    }
  }
}

// On a repeating map no pixel is nearer an edge than another: turning the heights round by (dx, dy)
// turns the lightmap round the same way, byte for byte. (Exact where every line is a row, a column
// or a diagonal, whose pixels off() does not depend on where the line starts.)
TEST(SunWithHorizons, RepeatingMapHasNoEdges) {
  TRandom rnd(3);
  const TSize size{17, 12};
  for (const THorizonMap& map : {kMaps[1], kMaps[5]})
    for (const double azimuth : {0.0, 45.0, 90.0, 225.0, 270.0})
      for (const double sunSize : {0.0, 6.0}) {
        TKQCustomBitmap source(size.W, size.H);
        MakeMap(source, map, rnd);
        TKQCustomBitmap rolled(size.W, size.H);
        if (map.Sixteen) rolled.AllocateHeights16();
        const int32_t dx = 5, dy = 3;
        for (int32_t y = 0; y < size.H; ++y)
          for (int32_t x = 0; x < size.W; ++x) {
            const int32_t sx = (x + dx) % size.W, sy = (y + dy) % size.H;
            rolled.SetPixel(x, y, source.GetPixel(sx, sy));
            if (map.Sixteen) rolled.HeightScanLine(y)[x] = source.HeightScanLine(sy)[sx];
          }
        TSunLightParams p;
        p.Azimuth = azimuth;
        p.SunSize = sunSize;
        p.Wrap = true;
        p.SkyLight = TKQColor::Create(40, 50, 60);
        p.SkyDirections = 8;
        TKQCustomBitmap whole(size.W, size.H), turned(size.W, size.H);
        CastSunLight(source, whole, p, nullptr);
        CastSunLight(rolled, turned, p, nullptr);
        for (int32_t y = 0; y < size.H; ++y)
          for (int32_t x = 0; x < size.W; ++x)
            ASSERT_EQ(turned.GetPixel(x, y), whole.GetPixel((x + dx) % size.W, (y + dy) % size.H))
                << map.Name << ", " << Describe(p) << " at (" << x << ", " << y << ")";
      }
}

// Beyond a wall the light comes back gradually and never darkens again; the penumbra widens with the sun.
TEST(SunWithHorizons, PenumbraGrowsWithTheSun) {
  TKQCustomBitmap source(40, 1);
  source.Clear(TKQColor::Create(0, 0, 0));
  source.SetPixel(0, 0, TKQColor::Create(255, 0, 0)); // a wall at the left, the sun beyond it
  TSunLightParams p;
  p.Azimuth = 270;
  p.Shading = TSunShading::None;
  p.Shadow = 0;
  p.Light = TKQColor::Create(200, 200, 200);
  const auto partly = [&](double size) {
    p.SunSize = size;
    TKQCustomBitmap result(40, 1);
    CastSunLight(source, result, p, nullptr);
    int between = 0;
    for (int32_t x = 2; x < 40; ++x) { // from the foot of the wall on
      EXPECT_LE(result.GetPixel(x - 1, 0).Red, result.GetPixel(x, 0).Red) << size << "°, x = " << x;
      between += result.GetPixel(x, 0).Red % 200 != 0;
    }
    return between;
  };
  const int small = partly(0.5), medium = partly(5), large = partly(20);
  EXPECT_LE(small, 1);
  EXPECT_LT(small, medium);
  EXPECT_LT(medium, large);
}

// Row by row over sums lent by the caller (holding anything beforehand), each row's results written
// over its own sums as it is handed over: V as a whole, with the vector lanes and without, on 1 and 7
// threads, repeating or not.
TEST(SkyVisibility, RowByRowOverLentSums) {
  TRandom rnd(37);
  TKQCustomBitmap source(70, 53);
  MakeMap(source, kMaps[0], rnd);
  const THeightField field(source);
  for (const THorizonWalk kind : {THorizonWalk::Best, THorizonWalk::Avx2, THorizonWalk::Lines})
    for (const unsigned threads : {1u, 7u})
      for (const bool wrap : {false, true})
        for (const int32_t directions : {16, 5, 1}) {
          const TThreadsGuard lent(threads - 1, 0);
          const TWalkGuard walk(kind);
          std::vector<double> want;
          ComputeSkyVisibility(field, 40, directions, wrap, want);
          std::vector<float> sums(want.size(), 12345.0f);
          std::vector<double> got(want.size(), -1);
          ComputeSkyVisibilityRows(field, 40, directions, wrap, [&](int32_t y, const double* v) {
            const size_t at = size_t(y) * 70;
            std::copy_n(v, 70, got.begin() + ptrdiff_t(at));
            std::fill_n(sums.begin() + ptrdiff_t(at), 70, -1.0f); // the caller's results over the row
          }, {}, sums.data());
          ASSERT_EQ(got, want) << directions << " directions, " << threads << " threads, walk " << int(kind)
                               << (wrap ? ", repeating" : "");
        }
}

// What a horizon call tells its progress: on the caller's thread, from 0 up to the total, ending at
// it; a report that raises stops the call (nothing told after it) and passes through it.
struct TProgressLog {
  std::vector<std::pair<int64_t, int64_t>> Seen;
  int64_t RaiseAt = -1;
  bool OtherThread = false;
  THorizonProgress Receiver() {
    const std::thread::id caller = std::this_thread::get_id();
    return [this, caller](int64_t done, int64_t total) {
      OtherThread |= std::this_thread::get_id() != caller;
      Seen.emplace_back(done, total);
      if (RaiseAt >= 0 && done >= RaiseAt) throw std::runtime_error("stop");
    };
  }
  // "" when the reports count up from 0 to `total` (at least `least` of them), else what is wrong
  std::string Check(int64_t total, size_t least) const {
    if (OtherThread) return "told from another thread";
    if (Seen.size() < least) return Format("%d reports", int(Seen.size()));
    for (size_t i = 0; i < Seen.size(); ++i) {
      if (Seen[i].second != total) return Format("total %d", int(Seen[i].second));
      if (i > 0 && Seen[i].first < Seen[i - 1].first) return Format("report %d goes back", int(i));
    }
    if (Seen.front().first != 0 || Seen.back().first != total) return "does not run from 0 to the total";
    return "";
  }
};

TEST(HorizonProgress, CountsUpToTheEndAndStopsWhenItRaises) {
  TRandom rnd(17);
  TKQCustomBitmap source(150, 130);
  MakeMap(source, kMaps[1], rnd);
  const THeightField field(source);
  for (const unsigned threads : {1u, 7u})
    for (const bool wrap : {false, true}) {
      const TThreadsGuard lent(threads - 1, 0);
      const std::string where = Format("%u threads%s", threads, wrap ? ", repeating" : "");
      // the sky: a report after each group of directions walked together (a direction, two opposite
      // ones, or one such walk of each sum), odd and even counts
      for (const int32_t directions : {16, 7}) {
        std::vector<double> v;
        TProgressLog all;
        ComputeSkyVisibility(field, 40, directions, wrap, v, all.Receiver());
        EXPECT_EQ(all.Check(directions, 3), "") << where << ", " << directions;
        TProgressLog stop;
        stop.RaiseAt = 2;
        EXPECT_THROW(ComputeSkyVisibility(field, 40, directions, wrap, v, stop.Receiver()), std::runtime_error);
        EXPECT_EQ(stop.Seen.size(), size_t(std::find_if(all.Seen.begin(), all.Seen.end(), [](auto r) { return r.first >= 2; }) -
                                           all.Seen.begin()) + 1)
            << where << ": told after the raise";
        EXPECT_LT(stop.Seen.back().first, directions) << where;
        TProgressLog rows;
        std::atomic<int32_t> handed{0}; // rows are handed over from several threads at once
        ComputeSkyVisibilityRows(field, 40, directions, wrap, [&](int32_t, const double*) { ++handed; },
                                 rows.Receiver());
        EXPECT_EQ(rows.Check(directions, 3), "") << where << ", row by row";
        EXPECT_EQ(handed.load(), source.Height());
      }
      // one direction: shares of its lines
      using TCall = std::function<void(const THorizonProgress&)>;
      std::vector<THorizonRise> rises;
      std::vector<uint8_t> shadows;
      const TCall calls[] = {
          [&](const THorizonProgress& r) { ComputeHorizonRises(field, 100, wrap, rises, 0, 0, r); },
          [&](const THorizonProgress& r) { ComputeHardShadows(field, 200, 300, wrap, shadows, r); }};
      for (const TCall& call : calls) {
        TProgressLog all;
        call(all.Receiver());
        ASSERT_FALSE(all.Seen.empty()) << where;
        EXPECT_EQ(all.Check(all.Seen.back().second, threads == 1 ? 10 : 2), "") << where;
        TProgressLog stop;
        stop.RaiseAt = 0;
        EXPECT_THROW(call(stop.Receiver()), std::runtime_error) << where;
        EXPECT_EQ(stop.Seen.size(), 1u) << where;
      }
    }
}

// The lightmap tells its horizons to SetPreparation (counting up to 1) before its rows; a raise there
// leaves every pixel at the shadow grey, and the next call lights the whole map again.
TEST(HorizonProgress, LightmapPreparesThenLightsItsRows) {
  struct TLog : TLightMapProgress {
    std::vector<double> Shares;
    std::vector<int32_t> Rows;
    double RaiseAbove = 2;
    void SetPosition(int32_t row) override { Rows.push_back(row); }
    void SetPreparation(double share) override {
      ASSERT_TRUE(Rows.empty()) << "a share told after a row";
      Shares.push_back(share);
      if (share > RaiseAbove) throw std::runtime_error("stop");
    }
  };
  TRandom rnd(29);
  TKQCustomBitmap source(40, 33);
  MakeMap(source, kMaps[0], rnd);
  TSunLightParams settings[3];
  settings[0].SkyLight = TKQColor::Create(30, 40, 90);
  settings[0].SunSize = 2;
  settings[1] = settings[0];
  settings[1].Wrap = true;
  settings[2].Wrap = true;
  settings[2].SkyDirections = 5;
  for (const TSunLightParams& p : settings) {
    TKQCustomBitmap want(40, 33), got(40, 33);
    CastSunLight(source, want, p, nullptr);
    TLog all;
    CastSunLight(source, got, p, &all);
    EXPECT_EQ(WorstChannel(got, want).Levels, 0) << Describe(p);
    ASSERT_GE(all.Shares.size(), 2u) << Describe(p);
    EXPECT_EQ(all.Shares.front(), 0.0) << Describe(p);
    EXPECT_EQ(all.Shares.back(), 1.0) << Describe(p);
    EXPECT_TRUE(std::is_sorted(all.Shares.begin(), all.Shares.end())) << Describe(p);
    ASSERT_EQ(all.Rows.size(), 33u) << Describe(p);
    TLog stop;
    stop.RaiseAbove = 0.3;
    EXPECT_THROW(CastSunLight(source, got, p, &stop), std::runtime_error) << Describe(p);
    EXPECT_TRUE(stop.Rows.empty()) << Describe(p);
    for (int32_t y = 0; y < 33; ++y)
      for (int32_t x = 0; x < 40; ++x)
        ASSERT_EQ(got.GetPixel(x, y), TKQColor::Create(p.Shadow, p.Shadow, p.Shadow)) << Describe(p);
  }
}

} // namespace
