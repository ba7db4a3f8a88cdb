#include "SunHorizon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "CastLightRays.h"
#include "KQParallel.h"
#include "LightMapHeights.h"
#include "platform/Format.h"
#include "platform/Math.h"

THeightField::THeightField(const TKQCustomBitmap& source, bool columns)
    : FWidth(source.Width()), FHeight(source.Height()) {
  // positions along a line (two periods of a repeating map) are counted in 32 bits
  if (std::max(FWidth, FHeight) > kMaxHorizonSide)
    throw ELightMapError(Format("Image trop grande pour les horizons : %dx%d (au plus %d pixels de côté)", FWidth,
                                FHeight, kMaxHorizonSide));
  const size_t w = size_t(std::max(FWidth, 0)), h = size_t(std::max(FHeight, 0));
  FRows.resize(w * h);
  FColumns.resize(columns ? w * h : 0);
  const TKQThreadLoan loan(uint64_t(w) * h);
  loan.For(int64_t(h), [&](int64_t, int64_t begin, int64_t end) {
    std::vector<int32_t> row(w);
    for (int64_t y = begin; y < end; ++y) {
      LightMapHeightRow(source, int32_t(y), row.data());
      std::copy(row.begin(), row.end(), FRows.begin() + ptrdiff_t(size_t(y) * w));
    }
  });
  if (!columns) return;
  // the transpose in tiles of 64 × 64, each read and written within the caches
  constexpr size_t kTile = 64;
  loan.For(int64_t((w + kTile - 1) / kTile), [&](int64_t, int64_t begin, int64_t end) {
    for (size_t x0 = size_t(begin) * kTile; x0 < std::min(w, size_t(end) * kTile); x0 += kTile)
      for (size_t y0 = 0; y0 < h; y0 += kTile)
        for (size_t x = x0; x < std::min(w, x0 + kTile); ++x)
          for (size_t y = y0; y < std::min(h, y0 + kTile); ++y) FColumns[x * h + y] = FRows[y * w + x];
  });
}

THorizonLines::THorizonLines(double azimuth) {
  const double a = azimuth * std::numbers::pi / 180.0;
  const double lx = std::sin(a), ly = -std::cos(a);
  MajorX = std::fabs(lx) >= std::fabs(ly);
  const double major = MajorX ? lx : ly, minor = MajorX ? ly : lx;
  S = major > 0 ? 1 : -1;
  G = RoundHalfEven64(minor / std::fabs(major) * S * 65536.0);
  const double g = double(G) / 65536.0;
  Lambda = std::sqrt(1.0 + g * g);
}

double HorizonTangent(THorizonRise r, double hMax, double lambda) {
  return r.Rise > 0 ? double(r.Rise) * (hMax / 65280.0) / (double(r.Run) * lambda) : 0.0;
}

namespace {

// r1 is steeper than r2 (runs positive).
inline bool Steeper(int64_t rise1, int64_t run1, int64_t rise2, int64_t run2) { return rise1 * run2 > rise2 * run1; }

// One line's heights in the order its rays go (the ray from position m visits m + 1, m + 2, …) and,
// for the positions whose pixels it lights, where their results go.
struct TLineBuffers {
  std::vector<int32_t> Heights;
  std::vector<size_t> Out;
  std::vector<int32_t> Stack;
  std::vector<THorizonRise> Ahead; // on a repeating map: the rise over the second period
  explicit TLineBuffers(size_t n) : Heights(n), Out(n), Stack(n), Ahead(n) {}
};

// The lines of one direction over a plane of Minor rows of Major heights each (the picture's rows for
// lines along x, its columns for lines along y).
class TLineSet {
public:
  // PictureLayout: results go to the picture's pixels row by row, else to the plane's own layout.
  TLineSet(const THeightField& field, const THorizonLines& lines, bool wrap, bool pictureLayout)
      : FLines(lines), FWrap(wrap), FPictureLayout(pictureLayout || lines.MajorX),
        FT(lines.MajorX ? field.Rows() : field.Columns()), FMajor(lines.MajorX ? field.Width() : field.Height()),
        FMinor(lines.MajorX ? field.Height() : field.Width()) {
    FOff.resize(size_t(FMajor));
    for (int32_t j = 0; j < FMajor; ++j) FOff[size_t(j)] = lines.Off(j);
    const auto [lo, hi] = std::minmax_element(FOff.begin(), FOff.end());
    FLowLine = -*hi;
    FHighLine = int64_t(FMinor) - 1 - *lo;
  }
  int64_t Count() const { return FWrap ? FMinor : FHighLine - FLowLine + 1; }
  // Positions of the longest line.
  size_t Longest() const { return FWrap ? 2 * size_t(FMajor) : size_t(FMajor); }
  int32_t Major() const { return FMajor; }

  // Line n's heights; returns its positions, of which the first `lit` are its own pixels.
  int32_t Gather(int64_t n, TLineBuffers& b, int32_t& lit) const {
    return FWrap ? GatherWrapped(n, b, lit) : GatherInside(FLowLine + n, b, lit);
  }

  // Positions of line n.
  int64_t Length(int64_t n) const {
    if (FWrap) return 2 * int64_t(FMajor);
    int64_t first = 0, last = -1;
    RangeOf(FLowLine + n, first, last);
    return std::max<int64_t>(0, last - first + 1);
  }

private:
  size_t OutIndex(int64_t i, int64_t j) const {
    return size_t(FLines.MajorX || !FPictureLayout ? i * FMajor + j : j * FMinor + i);
  }

  // The major coordinates line c crosses the picture at (none: last < first). off() is monotonic:
  // the line's pixels are one run of major coordinates.
  void RangeOf(int64_t c, int64_t& first, int64_t& last) const {
    const auto inside = [&](int64_t j) {
      const int64_t i = c + FOff[size_t(j)];
      return i < 0 ? -1 : (i >= FMinor ? 1 : 0);
    };
    const int64_t sign = FLines.G >= 0 ? 1 : -1; // the minor coordinate's direction as j grows
    int64_t lo = 0, hi = FMajor; // first j not before the picture's minor range (in the direction of sign)
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      if (inside(mid) * sign < 0) lo = mid + 1;
      else hi = mid;
    }
    first = lo;
    hi = FMajor;
    while (lo < hi) {
      const int64_t mid = (lo + hi) / 2;
      if (inside(mid) * sign <= 0) lo = mid + 1;
      else hi = mid;
    }
    last = lo - 1;
  }

  int32_t GatherInside(int64_t c, TLineBuffers& b, int32_t& lit) const {
    int64_t first = 0, last = -1;
    RangeOf(c, first, last);
    const int32_t n = int32_t(std::max<int64_t>(0, last - first + 1));
    for (int32_t m = 0; m < n; ++m) {
      const int64_t j = FLines.S > 0 ? first + m : last - m;
      const int64_t i = c + FOff[size_t(j)];
      b.Heights[size_t(m)] = FT[size_t(i) * size_t(FMajor) + size_t(j)];
      b.Out[size_t(m)] = OutIndex(i, j);
    }
    lit = n;
    return n;
  }

  // Line c of a repeating map: its pixels at major coordinates 0 … N − 1, then one more period.
  int32_t GatherWrapped(int64_t c, TLineBuffers& b, int32_t& lit) const {
    const int64_t n = 2 * int64_t(FMajor);
    for (int64_t m = 0; m < n; ++m) {
      const int64_t j = FLines.S > 0 ? m : FMajor - 1 - m;
      const int64_t jj = ((j % FMajor) + FMajor) % FMajor;
      const int64_t i = (((c + FLines.Off(j)) % FMinor) + FMinor) % FMinor;
      b.Heights[size_t(m)] = FT[size_t(i) * size_t(FMajor) + size_t(jj)];
      if (m < FMajor) b.Out[size_t(m)] = OutIndex(i, jj);
    }
    lit = FMajor;
    return int32_t(n);
  }

  THorizonLines FLines;
  bool FWrap, FPictureLayout;
  const uint16_t* FT;
  int32_t FMajor, FMinor;
  std::vector<int64_t> FOff;
  int64_t FLowLine = 0, FHighLine = -1;
};

// The rises of positions 0 … n − 1 seen over positions m + 1 … n − 1, walked from the far end: the
// stack holds the upper hull of the positions passed, leftmost on top. A new position's tangent
// point is the hull's vertex after which it can no longer see higher; every vertex before it is
// below the new position's line of sight and leaves the hull for good.
template <typename Sink>
inline void RisesToTheEnd(const int32_t* h, int32_t n, int32_t* stack, Sink&& sink) {
  int32_t top = 0;
  for (int32_t m = n - 1; m >= 0; --m) {
    const int64_t hm = h[m];
    while (top >= 2) {
      const int32_t a = stack[top - 1], b = stack[top - 2];
      if ((h[a] - hm) * int64_t(b - m) <= (h[b] - hm) * int64_t(a - m)) --top;
      else break;
    }
    if (top > 0) sink(m, THorizonRise{int32_t(h[stack[top - 1]] - hm), stack[top - 1] - m});
    else sink(m, THorizonRise{0, 1});
    stack[top++] = m;
  }
}

// On a repeating map: the rise of positions m < N seen over N … m + N (the second period's part of
// its window), the hull grown to the right and its tangent from m found by bisection.
inline void RisesOverNextPeriod(const int32_t* h, int32_t period, int32_t* hull, THorizonRise* ahead) {
  int32_t size = 0;
  for (int32_t m = 0; m < period; ++m) {
    const int32_t x = m + period;
    const int64_t hx = h[x];
    while (size >= 2) {
      const int32_t a = hull[size - 2], b = hull[size - 1];
      // b on or below the segment from a to x
      if ((h[b] - int64_t(h[a])) * int64_t(x - a) <= (hx - h[a]) * int64_t(b - a)) --size;
      else break;
    }
    hull[size++] = x;
    const int64_t hm = h[m];
    int32_t lo = 0, hi = size - 1;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2, p = hull[mid], q = hull[mid + 1];
      if (Steeper(h[q] - hm, q - m, h[p] - hm, p - m)) lo = mid + 1;
      else hi = mid;
    }
    ahead[m] = THorizonRise{int32_t(h[hull[lo]] - hm), hull[lo] - m};
  }
}

// Rises of one line's own pixels, to the edge or over one period.
template <typename Sink>
inline void LineRises(TLineBuffers& b, int32_t n, int32_t lit, bool wrap, Sink&& sink) {
  if (!wrap) {
    RisesToTheEnd(b.Heights.data(), n, b.Stack.data(), sink);
    return;
  }
  RisesOverNextPeriod(b.Heights.data(), lit, b.Stack.data(), b.Ahead.data());
  RisesToTheEnd(b.Heights.data(), lit, b.Stack.data(), [&](int32_t m, THorizonRise r) {
    const THorizonRise a = b.Ahead[size_t(m)];
    sink(m, Steeper(a.Rise, a.Run, r.Rise, r.Run) ? a : r);
  });
}

// Every line of a direction, spread over the loan's threads in bands of about as many pixels each
// (the lines across a corner are short).
template <typename LineBody>
void ForEachLine(const TKQThreadLoan& loan, const TLineSet& set, LineBody&& body) {
  const int64_t lines = set.Count(), bands = loan.Bands(lines);
  std::vector<int64_t> cuts(size_t(bands) + 1, lines);
  cuts[0] = 0;
  if (bands > 1) {
    int64_t total = 0;
    for (int64_t n = 0; n < lines; ++n) total += set.Length(n);
    int64_t seen = 0, band = 1;
    for (int64_t n = 0; n < lines && band < bands; ++n) {
      seen += set.Length(n);
      while (band < bands && seen * bands >= total * band) cuts[size_t(band++)] = n + 1;
    }
  }
  loan.For(bands, [&](int64_t, int64_t begin, int64_t end) {
    TLineBuffers b(set.Longest());
    for (int64_t line = cuts[size_t(begin)]; line < cuts[size_t(end)]; ++line) {
      int32_t lit = 0;
      const int32_t n = set.Gather(line, b, lit);
      body(b, n, lit);
    }
  });
}

uint64_t PixelsOf(const THeightField& field) { return uint64_t(field.Width()) * uint64_t(field.Height()); }

} // namespace

void ComputeHorizonRises(const THeightField& field, double azimuth, bool wrap, std::vector<THorizonRise>& rises,
                         int64_t originX, int64_t originY) {
  rises.assign(PixelsOf(field), THorizonRise{});
  if (rises.empty()) return;
  THorizonLines lines(azimuth);
  lines.Origin = lines.MajorX ? originX : originY;
  const TLineSet set(field, lines, wrap, true);
  const TKQThreadLoan loan(PixelsOf(field), TKQLoopKind::ComputeBound);
  ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
    LineRises(b, n, lit, wrap, [&](int32_t m, THorizonRise r) { rises[b.Out[size_t(m)]] = r; });
  });
}

void ComputeHardShadows(const THeightField& field, double azimuth, int64_t stepLine, bool wrap,
                        std::vector<uint8_t>& shadows) {
  shadows.assign(PixelsOf(field), 0);
  if (shadows.empty()) return;
  const THorizonLines lines(azimuth);
  const TLineSet set(field, lines, wrap, true);
  const TKQThreadLoan loan(PixelsOf(field), TKQLoopKind::ComputeBound);
  // In shadow iff some position x ahead has h[x] − (x − m) × step > h[m], that is
  // B(x) = h[x] − x × step above h[m] − m × step: the running maximum of B from the far end, and on a
  // repeating map also its running maximum over the second period's part of the window.
  ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
    const int32_t* h = b.Heights.data();
    std::vector<int64_t> ahead;
    if (wrap) {
      ahead.resize(size_t(lit));
      int64_t best = INT64_MIN;
      for (int32_t m = 0; m < lit; ++m) {
        best = std::max(best, h[m + lit] - int64_t(m + lit) * stepLine);
        ahead[size_t(m)] = best;
      }
    }
    int64_t best = INT64_MIN;
    for (int32_t m = (wrap ? lit : n) - 1; m >= 0; --m) {
      const int64_t own = h[m] - int64_t(m) * stepLine;
      const int64_t seen = wrap ? std::max(best, ahead[size_t(m)]) : best;
      if (m < lit) shadows[b.Out[size_t(m)]] = seen > own ? 1 : 0;
      best = std::max(best, own);
    }
  });
}

void ComputeSkyVisibility(const THeightField& field, double hMax, int32_t directions, bool wrap,
                          std::vector<double>& visibility) {
  const int32_t w = field.Width(), h = field.Height();
  visibility.assign(PixelsOf(field), 0.0);
  if (visibility.empty() || directions < 1) return;
  // Lines along y add into a sum of their own, column by column (the order they walk the heights in),
  // turned into rows at the end: the same sums whatever the threads.
  std::vector<double> columnSums;
  // threads by the work: a direction is a pass over the picture
  const TKQThreadLoan loan(PixelsOf(field) * uint64_t(directions), TKQLoopKind::ComputeBound);
  const double zScale = hMax / 65280.0;
  for (int32_t d = 0; d < directions; ++d) {
    const THorizonLines lines(360.0 * d / directions);
    if (!lines.MajorX && columnSums.empty()) columnSums.assign(visibility.size(), 0.0);
    std::vector<double>& sums = lines.MajorX ? visibility : columnSums;
    const TLineSet set(field, lines, wrap, false);
    const double lambda = lines.Lambda;
    ForEachLine(loan, set, [&](TLineBuffers& b, int32_t n, int32_t lit) {
      LineRises(b, n, lit, wrap, [&](int32_t m, THorizonRise r) {
        double share = 1.0;
        if (r.Rise > 0) {
          const double run = double(r.Run) * lambda, rise = double(r.Rise) * zScale;
          share = (run * run) / (run * run + rise * rise);
        }
        sums[b.Out[size_t(m)]] += share;
      });
    });
  }
  const double scale = 1.0 / directions;
  loan.For(h, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      double* row = visibility.data() + size_t(y) * size_t(w);
      if (columnSums.empty()) {
        for (int32_t x = 0; x < w; ++x) row[x] *= scale;
      } else {
        for (int32_t x = 0; x < w; ++x) row[x] = (row[x] + columnSums[size_t(x) * size_t(h) + size_t(y)]) * scale;
      }
    }
  });
}
