/*
 * Computes the weights of resampling kernels and keeps the registry from which a kernel is picked
 * by name and kind. A plain kernel overrides Filter, which maps a distance to a weight. The
 * windowed ones share one Filter in their base class, which cuts off at FSupport and multiplies a
 * SinC or Blackman term by the subclass's WindowFunction. Their support and its reciprocal change
 * together in SetSupport, and each ReadFromFiler must read in the order WriteToFiler writes.
 * Registry records hold only a class reference; Create on that reference makes the filter object.
 */
#include "KQResampleFilters.h"

#include <cmath>
#include <utility>

#include "platform/Ascii.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Several kernels take these constants in single precision; their weights depend on it.
constexpr float kHalfPiF = float(kPi / 2);
constexpr float kQuarterPiF = float(kPi / 4);
constexpr float kTwoPiF = float(2 * kPi);

// Gives every concrete class a creation function of one common type, which its ClassInfo stores as
// Factory.
template <class T>
std::unique_ptr<TKQCustomResampleFilter> MakeFilter() {
  return std::make_unique<T>();
}

// The reciprocal is taken in single precision and then widened. A support of 0 gives 0 instead of
// infinity, so the window functions still get a finite argument.
double InvSupportOf(double support) { return support == 0 ? 0.0 : double(1.0f / float(support)); }

} // namespace

// Class references. Constant-initialised, so they are valid before any other start-up code runs.
constinit const TKQResampleFilterClass TKQCustomResampleFilter::ClassInfo{"TKQCustomResampleFilter", nullptr,
                                                                          nullptr};
// The null Factory marks a class that cannot be created, like its base above.
constinit const TKQResampleFilterClass TKQCustomWindowedResampleFilter::ClassInfo{
    "TKQCustomWindowedResampleFilter", &TKQCustomResampleFilter::ClassInfo, nullptr};

// InheritsFrom follows the Parent pointers set here and not the C++ inheritance, so Base has to
// name the class's actual base.
#define KQ_DEFINE_RESAMPLE_FILTER_CLASS(Class, Base)                                                \
  constinit const TKQResampleFilterClass Class::ClassInfo{#Class, &Base::ClassInfo, &MakeFilter<Class>};

KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBoxResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQTriangleResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQCosineResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQSplineResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQCatromResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQCubicResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQQuadraticResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBellResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQHermitResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQWelchResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQMitchellResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQHannResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQHammingResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQSinshResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBlackmanResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQLagrangeResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBlackmanBesselResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBlackmanSinCResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQGaussianResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQSinCResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQJinCResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBartlettWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQCosineWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQWelchWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQHannWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQHammingWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBlackmanWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQGaussianWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQLanczos3ResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQBohmanResampleFilter, TKQCustomResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQAlbrechtWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQKaiserWindowedResampleFilter, TKQCustomWindowedResampleFilter)
KQ_DEFINE_RESAMPLE_FILTER_CLASS(TKQOrrinResampleFilter, TKQCustomResampleFilter)

#undef KQ_DEFINE_RESAMPLE_FILTER_CLASS

bool TKQResampleFilterClass::InheritsFrom(const TKQResampleFilterClass& ancestor) const {
  // Classes are compared by the address of their ClassInfo, and a class counts as its own
  // ancestor.
  for (const TKQResampleFilterClass* c = this; c; c = c->Parent) {
    if (c == &ancestor) return true;
  }
  return false;
}

std::unique_ptr<TKQCustomResampleFilter> TKQResampleFilterClass::Create() const {
  // Null for the two base classes, which have no Factory, so the result needs a check when the
  // class is not known to be concrete.
  return Factory ? Factory() : nullptr;
}

// --- helpers -----------------------------------------------------------------------------------

double SinC(double X) {
  if (X == 0) return 1;
  // Rounding πX to single precision means whole distances do not give an exact 0: SinC(1) is about
  // -2.8e-8.
  const float a = float(kPi * X);
  // A distance too small or too large for single precision: the limits 1 and 0.
  if (a == 0) return 1;
  if (std::isinf(a)) return 0;
  // For example, SinC(0.5) is 1 / (π/2), about 0.637.
  return double(float(std::sin(double(a)) / double(a)));
}

double BesselJ1(double X) { return ::j1(X); }

double JinC(double X) {
  // Near 0, J1(z) behaves like z/2, so J1(πX) / (2X) tends to π/4; the formula itself would be
  // 0/0.
  if (X == 0) return double(kQuarterPiF);
  return BesselJ1(kPi * X) / (2 * X);
}

// The three coefficients add up to 1, the value at U = 0. At U = 1 the term is 0.42659071 -
// 0.49656062 + 0.07684867, about 0.0069, so it does not quite close.
double BlackmanTerm(double U) {
  return 0.42659071 + 0.49656062 * std::cos(kPi * U) + 0.07684867 * std::cos(double(kTwoPiF) * U);
}

// Sums ((Z/2)^k / k!)^2 from k = 1, which is the modified Bessel function I0 without its leading
// 1. The result is therefore 0 at Z = 0, and the Kaiser window falls to 0 at its radius. For Z = 2
// the terms are 1, 1/4, 1/36 and so on, about 1.28 in all.
double KaiserSeries(double Z) {
  const double q = (Z / 2) * (Z / 2);
  double sum = 0;
  double term = q;
  double k = 1;
  // The terms grow while k < z/2 and then fall off; an overflowing sum stops the loop too.
  while (term > 1e-12 && std::isfinite(sum)) {
    sum += term;
    k += 1;
    term = term * q / (k * k);
  }
  return sum;
}

// --- bases -------------------------------------------------------------------------------------

double TKQCustomResampleFilter::Filter(double X) const { return X; }
double TKQCustomResampleFilter::Window() const { return 1; }

// Calling SetSupport here would not work as it does later: it uses the virtual Window(), which
// does not reach the subclass's version while this constructor runs.
TKQCustomWindowedResampleFilter::TKQCustomWindowedResampleFilter() : FInvSupport(InvSupportOf(3)) {
  FIsWindowed = true;
}

void TKQCustomWindowedResampleFilter::SetSupport(double S) {
  if (std::isnan(S)) return;
  // Window() is the upper limit of the support, so a larger request is cut down to it without an
  // error.
  if (S > Window()) S = Window();
  if (S != FSupport) {
    FSupport = S;
    FInvSupport = InvSupportOf(S);
  }
}

// Subclasses with settings of their own write them after these two values.
void TKQCustomWindowedResampleFilter::WriteToFiler(TVirtualWriter& writer) const {
  writer.WriteFloat(FSupport);
  writer.WriteInteger(int32_t(FWindowedMode));
}

void TKQCustomWindowedResampleFilter::ReadFromFiler(TVirtualReader& reader) {
  // Goes through the setter so that a stored support is capped like any other and FInvSupport
  // follows it.
  SetSupport(reader.ReadFloat());
  // Any stored number other than wmBlackman's falls back to wmSinC, so the mode holds one of these
  // two values.
  FWindowedMode = reader.ReadInteger() == int32_t(wmBlackman) ? wmBlackman : wmSinC;
}

double TKQCustomWindowedResampleFilter::Filter(double X) const {
  // Taking the absolute value makes every windowed kernel symmetric, and a subclass's
  // WindowFunction can count on a non-negative distance within FSupport.
  const double t = std::fabs(X);
  if (t > FSupport) return 0;
  if (FWindowedMode == wmSinC) return SinC(t) * WindowFunction(t);
  // The Blackman term is stretched over Window(), not over FSupport, so lowering the support cuts
  // this factor off without reshaping it.
  return BlackmanTerm(t / Window()) * WindowFunction(t);
}

// --- plain kernels -----------------------------------------------------------------------------

double TKQBoxResampleFilter::Filter(double X) const { return (X > -0.5 && X <= 0.5) ? 1 : 0; }
// With radius 0.5 the box is one unit wide. Filter's interval is open at -0.5 and closed at 0.5,
// so of two samples at exactly these distances only one counts.
double TKQBoxResampleFilter::Window() const { return 0.5; }

// Linear interpolation: a sample between two pixels at distances -0.25 and 0.75 gets the weights
// 0.75 and 0.25, which add up to 1.
double TKQTriangleResampleFilter::Filter(double X) const {
  if (X < -1) return 0;
  if (X < 0) return 1 + X;
  if (X < 1) return 1 - X;
  return 0;
}
double TKQTriangleResampleFilter::Window() const { return 1; }

// A raised cosine: 1 at the centre, 0.5 at distance 0.5 and 0 from distance 1 on.
double TKQCosineResampleFilter::Filter(double X) const {
  if (std::fabs(X) < 1) return (1 + std::cos(kPi * X)) / 2;
  return 0;
}
double TKQCosineResampleFilter::Window() const { return 1; }

// The cubic B-spline. It weighs 2/3 at 0 and 1/6 at distance 1, so it blurs even when samples fall
// exactly on pixels: 1/6 + 2/3 + 1/6 = 1.
double TKQSplineResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  if (t < 1) {
    // The square is rounded to single precision before use, which shows in the last digits of the
    // weights.
    const float tt = float(t * t);
    return double(tt) * t / 2 - double(tt) + 2.0 / 3.0;
  }
  if (t < 2) {
    const double u = 2 - t;
    return u * u * u / 6;
  }
  return 0;
}
double TKQSplineResampleFilter::Window() const { return 1; }

// The Catmull-Rom cubic: 1 at 0 and 0 at the other whole distances, so pixels hit exactly keep
// their value. Halfway between pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625;
// the negative ones sharpen and can push a result beyond the input range.
double TKQCatromResampleFilter::Filter(double X) const {
  if (X < -2) return 0;
  if (X < -1) return (((X + 5) * X + 8) * X + 4) / 2;
  if (X < 0) return (X * X * (-5 - 3 * X) + 2) / 2;
  if (X < 1) return (X * X * (3 * X - 5) + 2) / 2;
  if (X < 2) return (((5 - X) * X - 8) * X + 4) / 2;
  return 0;
}
double TKQCatromResampleFilter::Window() const { return 2; }

// With a = -0.5 both pieces describe the same curve as the Catrom kernel. The rounded square and
// cube can make the last digits differ.
double TKQCubicResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  if (t >= 2) return 0;
  const float tt = float(t * t);
  const float ttt = float(double(tt) * t);
  if (t < 1) {
    // This piece is computed entirely in single precision, the outer one in double.
    const float a = -0.5f;
    return double((a + 2) * ttt - (a + 3) * tt + 1);
  }
  const double a = -0.5;
  return a * (double(ttt) - 5 * double(tt) + 8 * t - 4);
}
double TKQCubicResampleFilter::Window() const { return 2; }

// The quadratic B-spline. The pieces meet at distance 0.5 with the value 0.5, and at a pixel
// centre the weights are 0.125 + 0.75 + 0.125 = 1.
double TKQQuadraticResampleFilter::Filter(double X) const {
  if (X < -1.5) return 0;
  if (X < -0.5) return (X + 1.5) * (X + 1.5) / 2;
  if (X < 0.5) return 0.75 - X * X;
  if (X < 1.5) return (X - 1.5) * (X - 1.5) / 2;
  return 0;
}
double TKQQuadraticResampleFilter::Window() const { return 1.5; }

// The same curve as the quadratic kernel, folded onto positive distances.
double TKQBellResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  if (t < 0.5) return 0.75 - t * t;
  if (t < 1.5) return (t - 1.5) * (t - 1.5) / 2;
  return 0;
}
double TKQBellResampleFilter::Window() const { return 1; }

double TKQHermitResampleFilter::Filter(double X) const {
  const float x = float(X);
  // Compared as a float: a huge or NaN distance never becomes an out-of-range integer.
  const float i = std::floor(x);
  // The position within the unit cell that starts at i, from 0 up to 1; for -0.25 the cell is -1
  // and t is 0.75.
  const float t = std::fabs(i - x);
  const float tt = t * t;
  const float ttt = tt * t;
  // Cubic Hermite basis polynomials: h1 and h2 carry the slopes at the two ends of the cell, h3
  // the step from 0 to 1.
  const float h1 = ttt - 2 * tt + t;
  const float h2 = ttt - tt;
  const float h3 = 3 * tt - 2 * ttt;
  // Each of the four cells from -2 to 2 has its own combination. For X = 0.5, i is 0, h3 is 0.5
  // and h2 is -0.125, so the weight is 1 - 0.5 + 0.0625 = 0.5625.
  if (i == -2) return double(h2 / 2);
  if (i == -1) return double(h1 / 2 + h3);
  if (i == 0) return double(1 - h3 - h2 / 2);
  if (i == 1) return double(-h1 / 2);
  return 0;
}
double TKQHermitResampleFilter::Window() const { return 1; }

double TKQWelchResampleFilter::Filter(double X) const { return X < 1 ? 1 - X * X : 0; }
double TKQWelchResampleFilter::Window() const { return 0.5; }

// The Mitchell-Netravali cubic with both parameters at 1/3, brought to the common denominator 18.
// Both pieces give 1/18 at distance 1, and 1/18 + 16/18 + 1/18 = 1.
double TKQMitchellResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  const double tt = t * t;
  const double ttt = tt * t;
  if (t < 1) return (21 * ttt - 36 * tt + 16) / 18;
  if (t < 2) return (-7 * ttt + 36 * tt - 60 * t + 32) / 18;
  return 0;
}
double TKQMitchellResampleFilter::Window() const { return 2; }

double TKQHannResampleFilter::Filter(double X) const {
  return (X >= -1 && X <= 1) ? 0.5 + 0.5 * std::cos(kPi * X) : 0;
}
double TKQHannResampleFilter::Window() const { return 1; }

// Unlike Hann, the curve ends at 0.54 - 0.46 = 0.08 and drops to 0 from there.
double TKQHammingResampleFilter::Filter(double X) const {
  return (X >= -1 && X <= 1) ? 0.54 + 0.46 * std::cos(kPi * X) : 0;
}
double TKQHammingResampleFilter::Window() const { return 1; }

double TKQSinshResampleFilter::Filter(double X) const {
  // The limit at 0: numerator and denominator both approach πX/2, so the formula would be 0/0.
  if (X == 0) return 1;
  const double denominator = std::sinh(X * double(kHalfPiF));
  // The limit far out is 0; sin(πX) alone would be NaN once πX overflows.
  if (std::isinf(denominator)) return 0;
  return 0.5 * std::sin(kPi * X) / denominator;
}
double TKQSinshResampleFilter::Window() const { return 3; }

double TKQBlackmanResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  // The curve is still about 0.0069 just below distance 1 and steps to 0 there.
  return t < 1 ? BlackmanTerm(t) : 0;
}
double TKQBlackmanResampleFilter::Window() const { return 3; }

double TKQLagrangeResampleFilter::Filter(double X) const {
  const double w = Window();
  // Written as a negated comparison so that NaN is turned away too; it must not reach the integer
  // conversion below.
  if (!(std::fabs(X) <= w)) return 0;
  const int n = int(std::nearbyint(2 * w));
  // The node just below the sample: with it the kernel interpolates (1 at 0, 0 at the other
  // integers) and is the same on both sides.
  const int j = int(std::floor(w + X));
  double result = 1;
  // The Lagrange basis polynomial over n = 4 nodes. For X = 0.5, j is 2 and the factors are 0.75,
  // 0.5 and 1.5, giving 0.5625. At X = 2, j is 4 and no node is skipped, but the factor for i = 2
  // is 0.
  for (int i = 0; i < n; ++i) {
    if (i == j) continue;
    const double d = double(j - i);
    result *= (d - X) / d;
  }
  return result;
}
double TKQLagrangeResampleFilter::Window() const { return 2; }

double TKQBlackmanBesselResampleFilter::Filter(double X) const {
  // The peak is π/4, the value of JinC at 0, and not 1.
  const double t = std::fabs(X);
  return t < 1 ? JinC(t) * BlackmanTerm(t / Window()) : 0;
}
double TKQBlackmanBesselResampleFilter::Window() const { return 3.2383; }

double TKQBlackmanSinCResampleFilter::Filter(double X) const {
  const double t = std::fabs(X);
  return t < 1 ? SinC(t) * BlackmanTerm(t / Window()) : 0;
}
double TKQBlackmanSinCResampleFilter::Window() const { return 4; }

// There is no cut-off in the formula: at the Window() distance of 1.25 the weight is still
// exp(-3.125), about 0.044.
double TKQGaussianResampleFilter::Filter(double X) const { return std::exp(-2 * X * X); }
double TKQGaussianResampleFilter::Window() const { return 1.25; }

// Not cut off either, and negative between distances 1 and 2: about -0.212 at 1.5.
double TKQSinCResampleFilter::Filter(double X) const { return SinC(X); }
double TKQSinCResampleFilter::Window() const { return 1.2196698912665045; }

double TKQJinCResampleFilter::Filter(double X) const {
  // This is twice the JinC helper, so its limit at 0 is π/2.
  if (X == 0) return double(kHalfPiF);
  return BesselJ1(kPi * X) / X;
}
double TKQJinCResampleFilter::Window() const { return 1.2196698912665045; }

double TKQLanczos3ResampleFilter::Filter(double X) const {
  if (X == 0) return 1;
  const double t = std::fabs(X);
  const double w = Window();
  if (t >= w) return 0;
  const double u = kPi * t;
  // The product of sinc(t) and sinc(t/3) written as one fraction, which is why 0 is answered
  // beforehand. At t = 1.5 it is 3 · (-1) · 1 / 22.2, about -0.135.
  return w * std::sin(u) * std::sin(u / w) / (u * u);
}
double TKQLanczos3ResampleFilter::Window() const { return 3; }

double TKQBohmanResampleFilter::Filter(double X) const {
  if (!(X >= -1 && X <= 1)) return 0;
  const double c = std::cos(kPi * X);
  // As c is a cosine, 1 - c * c does not go below 0 and its root is |sin(πX)|. At X = 0.5 the
  // result is 0 + 1/π, about 0.318.
  return (1 - X) * c + std::sqrt(1 - c * c) / kPi;
}
double TKQBohmanResampleFilter::Window() const { return 1; }

double TKQOrrinResampleFilter::Filter(double X) const {
  const double y = kPi * (X * X * X);
  const double a = SinC(y);
  // The sign that the cube keeps is lost again because SinC and JinC are even, so the kernel is
  // symmetric. At 0 it gives π/4.
  return std::fabs(JinC(y / (4 * Window())) * std::sin(a * double(kHalfPiF)));
}
double TKQOrrinResampleFilter::Window() const { return 3; }

// --- windowed kernels --------------------------------------------------------------------------

double TKQBartlettWindowedResampleFilter::WindowFunction(double X) const { return (FSupport - X) * FInvSupport; }
// WindowFunction is a straight line from 1 at distance 0 to 0 at FSupport; this is the largest
// support it can be stretched to.
double TKQBartlettWindowedResampleFilter::Window() const { return 3; }

// A quarter wave, 1 at the centre and 0 at FSupport; with support 3 it is cos(π/4), about 0.707,
// at 1.5.
double TKQCosineWindowedResampleFilter::WindowFunction(double X) const {
  return std::cos(X * FInvSupport * double(kHalfPiF));
}
double TKQCosineWindowedResampleFilter::Window() const { return 3; }

// The 9 is Window() squared, so the parabola reaches 0 at 3 whatever the support is; the two
// numbers have to change together.
double TKQWelchWindowedResampleFilter::WindowFunction(double X) const { return 1 - X * X / 9; }
double TKQWelchWindowedResampleFilter::Window() const { return 3; }

// Half a cosine wave over the support, from 1 down to 0.
double TKQHannWindowedResampleFilter::WindowFunction(double X) const {
  return 0.5 + 0.5 * std::cos(kPi * X * FInvSupport);
}
double TKQHannWindowedResampleFilter::Window() const { return 3; }

// Ends at 0.08 at FSupport, where the base class's Filter cuts it off.
double TKQHammingWindowedResampleFilter::WindowFunction(double X) const {
  return 0.54 + 0.46 * std::cos(kPi * X * FInvSupport);
}
double TKQHammingWindowedResampleFilter::Window() const { return 3; }

double TKQBlackmanWindowedResampleFilter::WindowFunction(double X) const {
  // The added π flips the cosine's sign, so the middle term counts as +0.5: the window is 0.42 +
  // 0.5 + 0.08 = 1 at the centre and 0.42 - 0.5 + 0.08 = 0 at FSupport.
  return 0.42 - 0.5 * std::cos(kPi * X * FInvSupport + kPi) + 0.08 * std::cos(2 * kPi * X * FInvSupport);
}
double TKQBlackmanWindowedResampleFilter::Window() const { return 3; }

TKQGaussianWindowedResampleFilter::TKQGaussianWindowedResampleFilter() {
  FWindowedMode = wmBlackman;
  // Window() is 1.25 for this class, so SetSupport caps the 2 and the support becomes 1.25, its
  // reciprocal 0.8.
  SetSupport(2);
}
double TKQGaussianWindowedResampleFilter::WindowFunction(double X) const {
  // The peak is sqrt(2/π), about 0.798, not 1, and exactly at 1.25 the weight is already 0.
  return X < Window() ? std::sqrt(2 / kPi) * std::exp(-2 * X * X) : 0;
}
double TKQGaussianWindowedResampleFilter::Window() const { return 1.25; }

namespace {

// Cosine-sum coefficients of the Albrecht windows, by order, the constant term first.
constexpr double kAlbrecht2[] = {0.5383553947, 0.4616446053};
constexpr double kAlbrecht3[] = {0.346100822, 0.4973406351, 0.1565585429};
constexpr double kAlbrecht4[] = {0.2269824128, 0.4572540708, 0.273199028, 0.04256448842};
constexpr double kAlbrecht5[] = {0.148942606, 0.3860011736, 0.3409774032, 0.1139879604, 0.01009085671};
constexpr double kAlbrecht6[] = {0.09716762001, 0.3088452225, 0.3626233714,
                                 0.1889533255,  0.04020957141, 0.002200889087};
constexpr double kAlbrecht7[] = {0.06396442411, 0.239938646,   0.3501595632,    0.247741119,
                                 0.08543825606, 0.01232020337, 0.0004377882579};
constexpr double kAlbrecht8[] = {0.0421072107,  0.1820762266,   0.3177137811,   0.2844380014,
                                 0.1367622378,  0.03340380535, 0.003416772167, 0.00008196493378};
constexpr double kAlbrecht9[] = {0.02761437316, 0.1353822288,  0.2752872345,    0.2988433353,   0.1853193303,
                                 0.06488844825, 0.01176419103, 0.0008859875801, 0.00001487114699};
constexpr double kAlbrecht10[] = {0.01799082254, 0.09879595861,  0.229883817,     0.2941130191,
                                  0.2243389778,  0.1032488062,   0.02756741094,   0.003839586229,
                                  0.0002189717084, 0.000002629816653};
constexpr double kAlbrecht11[] = {0.01187171278, 0.0719533652,     0.1878871609,    0.2758081741,
                                  0.2489042432,  0.1417298672,     0.05020029762,   0.01045896491,
                                  0.001136151127, 0.00004962859817, 0.0000004343032627};

// The coefficient rows differ in length, so each one travels with its count.
struct TAlbrechtTable {
  const double* Values;
  int32_t Count;
};

// Takes the count from the array's type, so it cannot drift from the number of coefficients
// listed.
template <size_t N>
constexpr TAlbrechtTable Table(const double (&values)[N]) {
  return {values, int32_t(N)};
}

// SetOrder indexes this by order - kMinOrder, so the rows must follow rising order without a gap.
constexpr TAlbrechtTable kAlbrechtTables[] = {Table(kAlbrecht2), Table(kAlbrecht3), Table(kAlbrecht4),
                                              Table(kAlbrecht5), Table(kAlbrecht6), Table(kAlbrecht7),
                                              Table(kAlbrecht8), Table(kAlbrecht9), Table(kAlbrecht10),
                                              Table(kAlbrecht11)};

} // namespace

// This loads coefficients as long as FOrder starts at a value other than 7, because SetOrder skips
// an unchanged order.
TKQAlbrechtWindowedResampleFilter::TKQAlbrechtWindowedResampleFilter() { SetOrder(7); }

void TKQAlbrechtWindowedResampleFilter::SetOrder(int32_t order) {
  // Clamping first keeps the index into kAlbrechtTables within range for any argument, one read
  // from a stream included.
  if (order < kMinOrder) order = kMinOrder;
  if (order > kMaxOrder) order = kMaxOrder;
  if (order == FOrder) return;
  FOrder = order;
  const TAlbrechtTable& table = kAlbrechtTables[order - kMinOrder];
  // Clears what a longer row may have left behind when the order goes down.
  FCoefficients.fill(0);
  for (int32_t i = 0; i < table.Count; ++i) FCoefficients[size_t(i)] = table.Values[i];
}

double TKQAlbrechtWindowedResampleFilter::WindowFunction(double X) const {
  const double c = std::cos(kPi * X * FInvSupport);
  double power = 1;
  double sum = 0;
  // A polynomial in c: coefficient i is multiplied by c to the power i. For order 2 this gives 1
  // at the centre, where c is 1, and 0.5383553947 - 0.4616446053, about 0.077, at FSupport, where
  // c is -1.
  for (int32_t i = 0; i < FOrder; ++i) {
    sum += FCoefficients[size_t(i)] * power;
    power *= c;
  }
  return sum;
}
double TKQAlbrechtWindowedResampleFilter::Window() const { return 3; }

void TKQAlbrechtWindowedResampleFilter::WriteToFiler(TVirtualWriter& writer) const {
  TKQCustomWindowedResampleFilter::WriteToFiler(writer);
  writer.WriteInteger(FOrder);
}

void TKQAlbrechtWindowedResampleFilter::ReadFromFiler(TVirtualReader& reader) {
  // The base class's values come first in the stream, so they have to be read before the order.
  TKQCustomWindowedResampleFilter::ReadFromFiler(reader);
  SetOrder(reader.ReadInteger());
}

TKQKaiserWindowedResampleFilter::TKQKaiserWindowedResampleFilter() {
  // WindowFunction is 0 from distance 1 on, so a larger support would only add zero weights.
  SetSupport(1);
  // The reciprocal of the series at alpha scales the window to about 1 at its centre; it is kept
  // so that the series for alpha is not summed again for each weight.
  FInvI0Alpha = double(1.0f / float(KaiserSeries(double(FKaiserAlpha))));
}

void TKQKaiserWindowedResampleFilter::SetKaiserAlpha(float alpha) {
  // The series is 0 at alpha 0 and overflows for huge alphas: neither gives a window.
  if (!(alpha > 0) || !std::isfinite(alpha)) return;
  const double series = KaiserSeries(double(alpha));
  // An alpha up to about 2e-6 ends here: its first term is not above 1e-12, so the series stays 0.
  // On any refusal the old alpha and its reciprocal remain a matching pair.
  if (!(series > 0) || !std::isfinite(series)) return;
  FKaiserAlpha = alpha;
  FInvI0Alpha = double(1.0f / float(series));
}

double TKQKaiserWindowedResampleFilter::WindowFunction(double X) const {
  const double r = 1 - X * X;
  // Beyond the window's own radius of 1 (a Support raised up to 3) the window is closed.
  if (r < 0) return 0;
  // The argument runs from alpha at the centre, where r is 1, to 0 at distance 1, where the series
  // and so the weight are 0.
  return KaiserSeries(double(FKaiserAlpha) * std::sqrt(r)) * FInvI0Alpha;
}
double TKQKaiserWindowedResampleFilter::Window() const { return 3; }

void TKQKaiserWindowedResampleFilter::WriteToFiler(TVirtualWriter& writer) const {
  TKQCustomWindowedResampleFilter::WriteToFiler(writer);
  writer.WriteFloat(double(FKaiserAlpha));
}

void TKQKaiserWindowedResampleFilter::ReadFromFiler(TVirtualReader& reader) {
  TKQCustomWindowedResampleFilter::ReadFromFiler(reader);
  // A stored alpha that the setter refuses leaves the current one in place.
  SetKaiserAlpha(float(reader.ReadFloat()));
}

// --- the list ----------------------------------------------------------------------------------

TKQResampleFilterRec::TKQResampleFilterRec(const TKQResampleFilterClass& filterClass, std::string name,
                                           std::string kind)
    : FFilterClass(&filterClass), FName(std::move(name)), FKind(std::move(kind)) {}

const TKQResampleFilterRec& TKQResampleFiltersList::GetItem(int32_t index) const {
  // The sign is checked before the conversion to size_t, which would turn a negative index into a
  // huge one.
  if (index < 0 || index >= Count()) throw EListError(Format("Liste Erreur Index : %d", index));
  return *FItems[size_t(index)];
}

// Names are stored in lower case, which makes lookup by name ignore ASCII case; the kind is kept
// as given. Duplicates are accepted, and a lookup then finds the earlier entry.
int32_t TKQResampleFiltersList::Add(std::string_view name, std::string_view kind,
                                    const TKQResampleFilterClass& filterClass) {
  // Each record has its own heap allocation, so references and pointers to it stay valid when the
  // vector grows.
  FItems.push_back(
      std::make_unique<TKQResampleFilterRec>(filterClass, AsciiLower(std::string(name)), std::string(kind)));
  return Count() - 1;
}

void TKQResampleFiltersList::RemoveClass(const TKQResampleFilterClass& filterClass) {
  // Derived classes go as well: passing the windowed base class removes every kernel registered
  // with it as an ancestor. Later entries move up, so indexes obtained before are stale, and
  // pointers to removed records dangle.
  std::erase_if(FItems, [&](const std::unique_ptr<TKQResampleFilterRec>& rec) {
    return rec->FilterClass().InheritsFrom(filterClass);
  });
}

int32_t TKQResampleFiltersList::IndexOf(std::string_view name, std::string_view kind) const {
  const std::string wanted = AsciiLower(std::string(name));
  for (size_t i = 0; i < FItems.size(); ++i) {
    // An empty kind matches any kind, otherwise it must match exactly, case included. In the
    // standard list "Cosine" alone gives index 2, the FIR entry, and with "WND" it gives 22.
    if (FItems[i]->Name() == wanted && (kind.empty() || FItems[i]->Kind() == kind)) return int32_t(i);
  }
  return -1;
}

const TKQResampleFilterRec* TKQResampleFiltersList::Find(std::string_view name, std::string_view kind) const {
  const int32_t index = IndexOf(name, kind);
  // The list keeps ownership of the record; it must not be used after its class is removed.
  return index < 0 ? nullptr : FItems[size_t(index)].get();
}

namespace {

// The library's kernels, in their fixed order.
void RegisterStandardResampleFilters(TKQResampleFiltersList& list) {
  // Order matters for names registered twice, such as Hann or Gaussian: a lookup without a kind
  // returns the one added first.
  list.Add("Box", "FIR", TKQBoxResampleFilter::ClassInfo);
  list.Add("Triangle", "FIR", TKQTriangleResampleFilter::ClassInfo);
  list.Add("Cosine", "FIR", TKQCosineResampleFilter::ClassInfo);
  list.Add("Spline", "FIR", TKQSplineResampleFilter::ClassInfo);
  list.Add("Catrom", "FIR", TKQCatromResampleFilter::ClassInfo);
  list.Add("Cubic", "FIR", TKQCubicResampleFilter::ClassInfo);
  list.Add("Quadratic", "FIR", TKQQuadraticResampleFilter::ClassInfo);
  list.Add("Bell", "FIR", TKQBellResampleFilter::ClassInfo);
  list.Add("Hermit", "FIR", TKQHermitResampleFilter::ClassInfo);
  list.Add("Welch", "FIR", TKQWelchResampleFilter::ClassInfo);
  list.Add("Mitchell", "FIR", TKQMitchellResampleFilter::ClassInfo);
  list.Add("Hann", "FIR", TKQHannResampleFilter::ClassInfo);
  list.Add("Hamming", "FIR", TKQHammingResampleFilter::ClassInfo);
  list.Add("Sinsh", "FIR", TKQSinshResampleFilter::ClassInfo);
  list.Add("Blackman", "FIR", TKQBlackmanResampleFilter::ClassInfo);
  list.Add("Lagrange", "FIR", TKQLagrangeResampleFilter::ClassInfo);
  list.Add("BlackmanBessel", "IIR", TKQBlackmanBesselResampleFilter::ClassInfo);
  list.Add("BlackmanSinC", "IIR", TKQBlackmanSinCResampleFilter::ClassInfo);
  list.Add("Gaussian", "IIR", TKQGaussianResampleFilter::ClassInfo);
  list.Add("SinC", "IIR", TKQSinCResampleFilter::ClassInfo);
  list.Add("JinC", "IIR", TKQJinCResampleFilter::ClassInfo);
  list.Add("Bartlett", "WND", TKQBartlettWindowedResampleFilter::ClassInfo);
  list.Add("Cosine", "WND", TKQCosineWindowedResampleFilter::ClassInfo);
  list.Add("Welch", "WND", TKQWelchWindowedResampleFilter::ClassInfo);
  list.Add("Hann", "WND", TKQHannWindowedResampleFilter::ClassInfo);
  list.Add("Hamming", "WND", TKQHammingWindowedResampleFilter::ClassInfo);
  list.Add("Blackman", "WND", TKQBlackmanWindowedResampleFilter::ClassInfo);
  list.Add("Gaussian", "WND", TKQGaussianWindowedResampleFilter::ClassInfo);
  // Lanczos3, Bohman and Orrin carry the kind WND but derive from the plain base class, so
  // removing the windowed base class leaves them registered.
  list.Add("Lanczos3", "WND", TKQLanczos3ResampleFilter::ClassInfo);
  list.Add("Bohman", "WND", TKQBohmanResampleFilter::ClassInfo);
  list.Add("Albrecht", "WND", TKQAlbrechtWindowedResampleFilter::ClassInfo);
  list.Add("Kaiser", "WND", TKQKaiserWindowedResampleFilter::ClassInfo);
  list.Add("Orrin", "WND", TKQOrrinResampleFilter::ClassInfo);
}

} // namespace

TKQResampleFiltersList& GetResampleFilters() {
  // Built once, on first use, by the one registration call above.
  static TKQResampleFiltersList list = [] {
    TKQResampleFiltersList standard;
    RegisterStandardResampleFilters(standard);
    return standard;
  }();
  return list;
}

void RegisterResampleFilter(std::string_view name, std::string_view kind, const TKQResampleFilterClass& filterClass) {
  // The standard kernels are in the list before the new entry is added, so a kernel that reuses
  // one of their names is found only by a kind that sets it apart.
  GetResampleFilters().Add(name, kind, filterClass);
}

void UnregisterResampleFilter(const TKQResampleFilterClass& filterClass) {
  // Takes out every entry of this class and of classes derived from it, whatever names they were
  // registered under.
  GetResampleFilters().RemoveClass(filterClass);
}
