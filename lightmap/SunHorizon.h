#pragma once
// Horizons of a height field. For an azimuth φ, the sun model's sheared lines (SunLight.h: lx = sin φ,
// ly = −cos φ, major axis, s, G, off(j)) carry the rays: from pixel p the ray visits q_k, k = 1, 2, …
// while inside the picture (outside is open sky), or, on a repeating map, k = 1 … N with N the
// picture's size along the major axis, every coordinate taken modulo the picture's size.
// - The horizon: tan H_φ(p) = max(0, max over k of (z(q_k) − z(p)) / (k × λ)), z = T × HMax / 65280
//   in pixel widths, λ = sqrt(1 + (G / 65536)²).
// - The sky visibility: V(p) = (1/D) × Σ over d = 0 … D−1 of 1 / (1 + tan² H_φd(p)), φd = 360 × d / D,
//   the share of a uniform sky's light that reaches a horizontal surface at p (1 on flat open ground).
// Each line is walked once per direction with the upper convex hull of the points already passed
// (integer cross products on T): O(1) amortised per pixel, O(log N) on a repeating map. For the sky,
// on processors with AVX-512 (or AVX2), blocks of up to 128 (64) adjacent lines walk in lockstep in
// vector lanes (maps that do not repeat, sides up to 32897): the same sums bit for bit. Lines are
// spread over the threads the program spares (KQParallel); no result depends on how many.
#include <cstdint>
#include <functional>
#include <vector>

#include "KQCustomBitmap.h"
#include "KQSystem.h"

// The longest side the horizons take (ELightMapError beyond, before anything is allocated).
constexpr int32_t kMaxHorizonSide = 1 << 29;

// The heights T of a picture (LightMapHeightRow), row by row, and column by column for the lines that
// advance along y (Columns: only for the azimuths whose lines do; see THorizonLines::MajorX).
class THeightField {
public:
  explicit THeightField(const TKQCustomBitmap& source, bool columns = true);
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  uint16_t At(int32_t x, int32_t y) const { return FRows[size_t(y) * size_t(FWidth) + size_t(x)]; }
  const uint16_t* Row(int32_t y) const { return FRows.get() + size_t(y) * size_t(FWidth); }
  const uint16_t* Rows() const { return FRows.get(); }
  const uint16_t* Columns() const { return FColumns.get(); } // column x is Height() values from the top

private:
  int32_t FWidth = 0, FHeight = 0;
  KQBuffer<uint16_t> FRows, FColumns;
};

// The lines of one azimuth (degrees clockwise from the top), by the sun model's rule.
struct THorizonLines {
  explicit THorizonLines(double azimuth);
  bool MajorX; // the lines advance along x, else along y
  int32_t S;   // +1 or −1: the major direction the rays go
  int64_t G;   // minor displacement per +1 of the major coordinate, 1/65536 pixel
  double Lambda; // sqrt(1 + (G / 65536)²): a step's length over the ground
  int64_t Origin = 0; // the major coordinate of the picture's first pixel in the whole map (a tile of it)
  int64_t Off(int64_t j) const { return ((Origin + j) * G + 32768) >> 16; }
};

// The steepest rise a pixel sees: Rise / Run in T per step, Run >= 1; Rise <= 0 is a flat horizon.
struct THorizonRise {
  int32_t Rise = 0;
  int32_t Run = 1;
};

// Told how far the horizons of a call are: `done` of `total` parts (directions for the sky, told after
// each group walked together: at most two opposite ones along x and two along y; shares of the lines
// for one direction), from the caller's thread, from 0 up to `total`. An exception it raises
// stops the horizons soon (at the next direction or line) and passes through the call.
using THorizonProgress = std::function<void(int64_t done, int64_t total)>;

// tan H of a rise, for heights z = T × hMax / 65280.
double HorizonTangent(THorizonRise r, double hMax, double lambda);

// The rise of every pixel (rows top to bottom) towards the azimuth. The picture's left-top pixel is
// (originX, originY) of the whole map: a tile's lines are the map's.
void ComputeHorizonRises(const THeightField& field, double azimuth, bool wrap, std::vector<THorizonRise>& rises,
                         int64_t originX = 0, int64_t originY = 0, const THorizonProgress& progress = {});

// The sun model's hard rule along the azimuth's lines, on a repeating map too: 1 where a visited pixel
// q, k steps away, has T(q) > T(p) + k × stepLine, else 0 (rows top to bottom).
void ComputeHardShadows(const THeightField& field, double azimuth, int64_t stepLine, bool wrap,
                        std::vector<uint8_t>& shadows, const THorizonProgress& progress = {});

// The walks of the sky's lines: in lockstep in vector lanes, 16 lines at a time with AVX-512 or 8 with
// AVX2 (maps that do not repeat, sides up to 32897), or one line after the other; all give the same
// sums bit for bit. Best: the fastest this processor has (the default).
enum class THorizonWalk { Best, Lines, Avx2, Avx512 };
// Whether this processor can take the walk.
bool HorizonWalkAvailable(THorizonWalk walk);
// The walk the sky takes from now on (one it cannot take falls back to the line walk); returns the
// former choice. Not to be changed while horizons are being computed.
THorizonWalk UseHorizonWalk(THorizonWalk walk);

// V of every pixel (rows top to bottom), directions = D >= 1. The sums behind V are kept in 32-bit
// floats (each direction's share computed in 64 bits, then rounded), V itself in 64 bits: within
// 2⁻²⁴ × (D + 3) / 2 of the exact sum over D (about 10⁻⁶ for D = 16), and the same bits whatever the
// threads or the processor's vectors.
void ComputeSkyVisibility(const THeightField& field, double hMax, int32_t directions, bool wrap,
                          std::vector<double>& visibility, const THorizonProgress& progress = {});
// The same V handed over row by row, rows(y, the row's Width() values), each row once, from the
// threads lent to the picture (several rows at a time). The sums behind V are picture-sized all the
// same (4 bytes a pixel, and 4 more when some directions run along x); V is not: only the rows
// being handed over. RowSums, when given, holds the first of those sums (Width() × Height() floats
// row by row, its content unread): row y is read for the last time before rows(y) is called, so a
// picture of 4 bytes a pixel laid out the same way may lend its own pixels and take its results
// over them.
void ComputeSkyVisibilityRows(const THeightField& field, double hMax, int32_t directions, bool wrap,
                              const std::function<void(int32_t y, const double* v)>& rows,
                              const THorizonProgress& progress = {}, float* rowSums = nullptr);
