/*
 * Checks resampling kernels against fixed numbers, and checks the registry that hands them out by
 * name and kind. Some tests go from a registry record to its class description and from there to a
 * fresh object, then probe Filter at chosen distances; others build a kernel directly to drive its
 * settings, such as support, alpha or order. The registry is one list shared by the tests, so the
 * test that adds a record takes it out again, and the counts and positions expected elsewhere
 * depend on that. Float casts in expected values repeat the kernels' own rounding, because those
 * checks compare exactly.
 */
#include "KQResampleFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "platform/Exception.h"

namespace {

// Goes through the registry instead of naming a class, so a wrong name-to-class binding shows up
// as wrong weights. The lookup ignores case, which lets the tables here write "Catrom" for a
// record stored as "catrom". An unknown pair gives null.
std::unique_ptr<TKQCustomResampleFilter> Create(const char* name, const char* kind) {
  const TKQResampleFilterRec* rec = GetResampleFilters().Find(name, kind);
  if (!rec) return nullptr;
  return rec->FilterClass().Create();
}

// Signs are mixed so that both sides of each kernel are sampled. Some points sit on breakpoints:
// Box gives 1 at 0.3 but 0 at -0.5, which pins its left edge as excluded, and Quadratic is already
// 0 at 1.5.
constexpr double kPoints[] = {0.0, 0.3, -0.5, 0.75, -1.2, 1.5, 2.5, -3.5};

struct KernelCase {
  const char* name;
  const char* kind;
  // Entry i belongs to kPoints[i], so adding or reordering points means recomputing every row. A
  // row that is too short still compiles, with the rest filled with zeros.
  double values[std::size(kPoints)];
  // Absolute for weights up to 1 in size and relative above that. Hermit is the one row that
  // overrides it.
  double tolerance = 1e-14;
};

// Expected weights from an independent evaluation (Python, mpmath for the Bessel function),
// written from the textbook forms where there is one: Catmull-Rom for Catrom and Hermit, the
// cubic Lagrange polynomials for Lagrange.
const KernelCase kKernels[] = {
    {"Box", "FIR", {1, 1, 0, 0, 0, 0, 0, 0}},
    {"Triangle", "FIR", {1, 0.7, 0.5, 0.25, 0, 0, 0, 0}},
    {"Cosine", "FIR", {1, 0.79389262614623657, 0.5, 0.14644660940672627, 0, 0, 0, 0}},
    {"Spline", "FIR", {0.66666666666666663, 0.59016666362682979, 0.47916666666666663, 0.31510416666666663,
                       0.085333333333333358, 0.020833333333333332, 0, 0}},
    {"Catrom", "FIR", {1, 0.8155, 0.5625, 0.2265625, -0.064, -0.0625, 0, 0}},
    {"Cubic", "FIR", {1, 0.81550002098083496, 0.5625, 0.2265625, -0.063999879360198797, -0.0625, 0, 0}},
    {"Quadratic", "FIR", {0.75, 0.66, 0.5, 0.28125, 0.045, 0, 0, 0}},
    {"Bell", "FIR", {0.75, 0.66, 0.5, 0.28125, 0.045, 0, 0, 0}},
    // Single-precision arithmetic: within float rounding of the exact Catmull-Rom weights.
    {"Hermit", "FIR", {1, 0.8155, 0.5625, 0.2265625, -0.064, -0.0625, 0, 0}, 1e-6},
    {"Welch", "FIR", {1, 0.91, 0.75, 0.4375, -0.44, 0, 0, -11.25}}, // no absolute value
    {"Mitchell", "FIR", {0.88888888888888884, 0.74038888888888887, 0.53472222222222221, 0.2560763888888889,
                         -0.014222222222222235, -0.034722222222222224, 0, 0}},
    {"Hann", "FIR", {1, 0.79389262614623657, 0.5, 0.14644660940672627, 0, 0, 0, 0}},
    {"Hamming", "FIR", {1, 0.81038121605453761, 0.54, 0.21473088065418822, 0, 0, 0, 0}},
    {"Sinsh", "FIR", {1, 0.8274278880811341, 0.57559191627763584, 0.24048601141111142, -0.091352900150562397,
                      -0.095639374852405298, 0.019710522519838257, -0.0040958929745158494}},
    {"Blackman", "FIR", {1, 0.69471417044639105, 0.34974204000000031, 0.075469338405290173, 0, 0, 0, 0}},
    {"Lagrange", "FIR", {1, 0.7735, 0.5625, 0.2734375, -0.048, -0.0625, 0, 0}},
    {"BlackmanBessel", "IIR", {0.78539818525314331, 0.67783926505358971, 0.51541514667474764,
                               0.28447415849911778, 0, 0, 0, 0}},
    {"BlackmanSinC", "IIR", {1, 0.83942659096670669, 0.59822719471967589, 0.26075394512798561, 0, 0, 0, 0}},
    {"Gaussian", "IIR", {1, 0.835270211411272, 0.60653065971263342, 0.32465246735834974, 0.056134762834133725,
                         0.011108996538242306, 3.7266531720786709e-06, 2.289734845645553e-11}},
    {"SinC", "IIR", {1, 0.85839366912841797, 0.63661974668502808, 0.30010542273521423, -0.15591490268707275,
                     -0.21220658719539642, 0.12732395529747009, -0.090945683419704437}},
    {"JinC", "IIR", {1.5707963705062866, 1.4027229848160305, 1.1336481778117478, 0.70565378455631267,
                     0.020897037133287725, -0.18777193916701304, 0.084505372401445344, -0.050313409741423627}},
    {"Bartlett", "WND", {1.0000000298023224, 0.77255432523948864, 0.53051647138147917, 0.22507907375928959,
                         -0.093548944400219367, -0.10610329675982277, 0.021220659848669943, 0}},
    {"Cosine", "WND", {1, 0.84782541742323092, 0.61492745236272228, 0.27726125506162402, -0.12613780263171973,
                       -0.15005271002657522, 0.032953855251072341, 0}},
    {"Welch", "WND", {1, 0.84980973243713376, 0.61893586483266616, 0.28134883381426334, -0.13096851825714112,
                      -0.15915494039654732, 0.0389045418964492, 0}},
    {"Hann", "WND", {1, 0.83738727960798953, 0.59397430744901147, 0.25615599862754312, -0.10204762587017936,
                     -0.10610328863064458, 0.0085290852662466554, 0}},
    {"Hamming", "WND", {1, 0.83906779076962379, 0.59738594258789279, 0.25967195255615683, -0.10635700801553083,
                        -0.11459155251582472, 0.018032674868744533, 0}},
    {"Blackman", "WND", {1, 0.82427219061698487, 0.56850951620510015, 0.23214756368481007,
                         -0.079483408630056887, -0.072150234679381281, 0.0034361284308581119, 0}},
    {"Gaussian", "WND", {0.79788456080286541, 0.5287562602092748, 0.25061609514807742, 0.054649474005253433,
                         0.00037533007615940707, 0, 0, 0}},
    {"Lanczos3", "WND", {1, 0.84434319701948146, 0.60792710185402654, 0.27018982304623407, -0.11800054905469112,
                         -0.13509491152311703, 0.024317084074161062, 0}},
    {"Bohman", "WND", {1, 0.66896778400497314, 0.3183098861837908, 0.048302383742639676, 0, 0, 0, 0}},
    {"Albrecht", "WND", {0.9999999999978999, 0.77410691760429673, 0.47716877506112781, 0.15602131418663479,
                         -0.028013453836128962, -0.013573669758725945, 1.5356862034729653e-05, 0}},
    {"Kaiser", "WND", {0.99999996684998971, 0.65513543579827493, 0.2902701786040901, 0.041013600723430896, 0, 0, 0,
                       0}},
    {"Orrin", "WND", {0.78539818525314253, 0.78521500202535932, 0.73150340560758276, 0.24474519483315774,
                      0.054086265535250554, 0.010564595922216756, 3.416894753971664e-05, 1.2514550134653444e-06}},
};

// Compares each kernel, as created with its default settings, with its row of expected weights.
TEST(KQResampleFilters, KernelWeights) {
  for (const KernelCase& k : kKernels) {
    const auto filter = Create(k.name, k.kind);
    ASSERT_NE(filter, nullptr) << k.name << " " << k.kind;
    for (size_t i = 0; i < std::size(kPoints); ++i) {
      SCOPED_TRACE(testing::Message() << k.name << " " << k.kind << " at " << kPoints[i]);
      // Scaling keeps the check fair for large weights: Welch gives -11.25 at -3.5, so its margin
      // there is 1.125e-13 instead of 1e-14. Small weights keep the absolute margin.
      const double tolerance = k.tolerance * std::max(1.0, std::fabs(k.values[i]));
      EXPECT_NEAR(filter->Filter(kPoints[i]), k.values[i], tolerance);
    }
  }
  // Hermit works in single precision throughout: its weights are floats.
  const auto hermit = Create("Hermit", "FIR");
  // A double survives the trip through float unchanged only if it already was a float value, so
  // exact equality proves the rounding. The points cover both sides and both pieces, inside and
  // outside distance 1.
  for (double x : {0.3, -0.7, 1.4, -1.9}) EXPECT_EQ(hermit->Filter(x), double(float(hermit->Filter(x))));
}

// The radius is compared exactly, so a literal has to be the very double the kernel returns, as
// with 1.2196698912665045.
struct WindowCase {
  const char* name;
  const char* kind;
  double window;
};

// The nominal radius is a separate property and need not be where the weights end. Spline reports
// 1 yet still weighs 0.0853 at -1.2, while the FIR Blackman reports 3 and is already 0 at -1.2.
// Deriving one from the other would break these expectations.
TEST(KQResampleFilters, NominalRadii) {
  const WindowCase cases[] = {
      {"Box", "FIR", 0.5},      {"Triangle", "FIR", 1},        {"Cosine", "FIR", 1},
      {"Spline", "FIR", 1},     {"Catrom", "FIR", 2},          {"Cubic", "FIR", 2},
      {"Quadratic", "FIR", 1.5}, {"Bell", "FIR", 1},           {"Hermit", "FIR", 1},
      {"Welch", "FIR", 0.5},    {"Mitchell", "FIR", 2},        {"Hann", "FIR", 1},
      {"Hamming", "FIR", 1},    {"Sinsh", "FIR", 3},           {"Blackman", "FIR", 3},
      {"Lagrange", "FIR", 2},   {"BlackmanBessel", "IIR", 3.2383}, {"BlackmanSinC", "IIR", 4},
      {"Gaussian", "IIR", 1.25}, {"SinC", "IIR", 1.2196698912665045}, {"JinC", "IIR", 1.2196698912665045},
      {"Bartlett", "WND", 3},   {"Cosine", "WND", 3},          {"Welch", "WND", 3},
      {"Hann", "WND", 3},       {"Hamming", "WND", 3},         {"Blackman", "WND", 3},
      {"Gaussian", "WND", 1.25}, {"Lanczos3", "WND", 3},       {"Bohman", "WND", 1},
      {"Albrecht", "WND", 3},   {"Kaiser", "WND", 3},          {"Orrin", "WND", 3},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.kind);
    EXPECT_EQ(Create(c.name, c.kind)->Window(), c.window);
  }
}

// Walks the whole registry, so a newly registered kernel is held to symmetry unless it is listed
// as an exception here.
TEST(KQResampleFilters, SymmetricExceptWhereTabledWithoutAbsoluteValue) {
  const TKQResampleFiltersList& list = GetResampleFilters();
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TKQResampleFilterRec& rec = list.GetItem(i);
    const auto filter = rec.FilterClass().Create();
    // Record names are stored in lower case, hence the spelling. Welch needs its kind as well,
    // because the windowed kernel of the same name is symmetric. The FIR one is 1 - x² without a
    // cut on the left: -1.2 gives -0.44, while 1.5 gives 0.
    const bool asymmetric = (rec.Name() == "welch" && rec.Kind() == "FIR") || rec.Name() == "bohman";
    // Hermit reaches each side through its own single-precision polynomial.
    const double tolerance = rec.Name() == "hermit" ? 1e-6 : 1e-14;
    // One mismatch is enough to clear the flag. For kernels expected to be symmetric each mismatch
    // is also reported with its distance, while for the exceptions the flag is judged after the
    // loop.
    bool symmetric = true;
    // Off the breakpoints (multiples of 0.25), where one-sided comparisons would decide.
    for (double x = 0.013; x < 4.6; x += 0.07) {
      const double a = filter->Filter(x);
      const double b = filter->Filter(-x);
      if (std::fabs(a - b) > tolerance * std::max(1.0, std::fabs(a))) {
        symmetric = false;
        if (!asymmetric) ADD_FAILURE() << rec.Name() << " " << rec.Kind() << " at " << x << ": " << a << " vs " << b;
      }
    }
    // The exceptions must really differ between the sides; making one symmetric would change its
    // weights and fails here.
    if (asymmetric) {
      EXPECT_FALSE(symmetric) << rec.Name() << " " << rec.Kind();
    }
  }
}

// At a node the sample itself has weight 1 and its neighbours 0, so resampling at the original
// positions returns the original values.
TEST(KQResampleFilters, LagrangeInterpolatesOnTheIntegers) {
  TKQLagrangeResampleFilter lagrange;
  EXPECT_EQ(lagrange.Filter(0), 1);
  for (double x : {-2.0, -1.0, 1.0, 2.0}) EXPECT_EQ(std::fabs(lagrange.Filter(x)), 0) << x;
  for (double x : {2.01, -2.01, -2.5, 3.0, -7.25}) EXPECT_EQ(lagrange.Filter(x), 0) << x;
  // The four weights of a sample between two nodes add up to 1.
  for (double f : {0.1, 0.5, 0.8}) {
    // The arguments are the distances to the four nearest nodes. For f = 0.5 they are 1.5, 0.5,
    // -0.5 and -1.5, with weights -0.0625 + 0.5625 + 0.5625 - 0.0625 = 1. A sum other than 1 would
    // change the brightness of flat areas.
    const double sum = lagrange.Filter(f + 1) + lagrange.Filter(f) + lagrange.Filter(f - 1) + lagrange.Filter(f - 2);
    EXPECT_NEAR(sum, 1, 1e-15) << f;
  }
}

// Support and base function a windowed kernel has straight after construction, before any setter
// is called.
struct WindowedSetup {
  const char* name;
  double support;
  TKQResampleFilterWindowedMode mode;
};

// Each case first checks the defaults, then moves the support through too large, NaN and zero on
// the same object, so the order of the steps matters. Kaiser shows that the default support can be
// smaller than the nominal radius: 1 against 3.
TEST(KQResampleFilters, WindowedKernelsAndTheirSupport) {
  const WindowedSetup cases[] = {
      {"Bartlett", 3, wmSinC}, {"Cosine", 3, wmSinC}, {"Welch", 3, wmSinC},
      {"Hann", 3, wmSinC},     {"Hamming", 3, wmSinC}, {"Blackman", 3, wmSinC},
      {"Gaussian", 1.25, wmBlackman}, // asks for 2, limited to its radius
      {"Albrecht", 3, wmSinC}, {"Kaiser", 1, wmSinC},
  };
  for (const WindowedSetup& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = Create(c.name, "WND");
    ASSERT_TRUE(base->IsWindowed());
    // Support and mode live on the windowed base class, which the registry's return type does not
    // expose. The pointer is borrowed, and base keeps the object alive for the rest of the
    // iteration.
    auto* filter = dynamic_cast<TKQCustomWindowedResampleFilter*>(base.get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Support(), c.support);
    // The reciprocal is taken in single precision and then widened. For a support of 3 that
    // differs from the double 1.0 / 3 at about the eighth digit, so a plain double division would
    // not compare equal.
    EXPECT_EQ(filter->InvSupport(), double(1.0f / float(c.support)));
    EXPECT_EQ(filter->WindowedMode(), c.mode);
    // Starts just outside the support, where a wrong comparison or a rounded scale would still let
    // a weight through.
    for (double x : {c.support + 1e-9, c.support + 0.5, 50.0}) {
      EXPECT_EQ(filter->Filter(x), 0) << x;
      EXPECT_EQ(filter->Filter(-x), 0) << -x;
    }
    // Never beyond the nominal radius.
    filter->SetSupport(10);
    // A request of 10 is cut to the radius: 3 for Kaiser, 1.25 for Gaussian. The reciprocal has to
    // follow, or the window would be scaled to the old support.
    EXPECT_EQ(filter->Support(), filter->Window());
    EXPECT_EQ(filter->InvSupport(), double(1.0f / float(filter->Window())));
    // With the support widened, distances reach beyond the range a window formula may be defined
    // for. Those must give a number, since one NaN weight would spoil a whole weighted sum.
    for (double x = 0; x < 4; x += 0.125) EXPECT_FALSE(std::isnan(filter->Filter(x))) << x;
    // NaN compares false with everything, so a plain "greater than the radius" test would let it
    // through. It is expected to end up as the radius.
    filter->SetSupport(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(filter->Support(), filter->Window());
    // Zero is accepted as a closed kernel: the reciprocal becomes 0 instead of infinity, and the
    // weight at 0.1 is 0.
    filter->SetSupport(0);
    EXPECT_EQ(filter->InvSupport(), 0);
    EXPECT_EQ(filter->Filter(0.1), 0);
  }
  // The kernels registered as windowed that are plain kernels.
  for (const char* name : {"Lanczos3", "Bohman", "Orrin"}) EXPECT_FALSE(Create(name, "WND")->IsWindowed()) << name;
}

// The weight is a base function times the window, and the mode exchanges only the first factor.
// The Blackman term takes the distance as a fraction of the support, hence x / 3 with Hann's
// default support of 3, while SinC takes the plain distance.
TEST(KQResampleFilters, WindowedModeSwitchesTheBaseFunction) {
  TKQHannWindowedResampleFilter hann;
  const double x = 0.4;
  EXPECT_DOUBLE_EQ(hann.Filter(x), SinC(x) * hann.WindowFunction(x));
  hann.SetWindowedMode(wmBlackman);
  EXPECT_DOUBLE_EQ(hann.Filter(x), BlackmanTerm(x / 3) * hann.WindowFunction(x));
}

// Covers the one derived value this kernel caches, the reciprocal of its series at alpha, which
// has to be renewed with each accepted alpha.
TEST(KQResampleFilters, KaiserWindow) {
  TKQKaiserWindowedResampleFilter kaiser;
  EXPECT_EQ(kaiser.KaiserAlpha(), 6.33f);
  // KaiserSeries leaves out the leading 1 of the Bessel series, so this is the reciprocal of
  // I0(alpha) - 1, again rounded to float.
  EXPECT_EQ(kaiser.InvI0Alpha(), double(1.0f / float(KaiserSeries(double(6.33f)))));
  // Widened support: beyond its own radius the window is closed, not NaN.
  kaiser.SetSupport(3);
  // Distance 2 lies inside the widened support of 3 but outside the window's own radius of 1. The
  // edge itself is already 0, as the next check shows.
  EXPECT_EQ(kaiser.Filter(2), 0);
  EXPECT_EQ(kaiser.WindowFunction(1), 0);
  // Unusable values are ignored, not clamped, and the previous alpha stays. Zero would make the
  // series 0 and its reciprocal infinite; infinity would make the series infinite and the
  // reciprocal 0.
  kaiser.SetKaiserAlpha(0);
  kaiser.SetKaiserAlpha(-1);
  kaiser.SetKaiserAlpha(std::numeric_limits<float>::infinity());
  EXPECT_EQ(kaiser.KaiserAlpha(), 6.33f);
  kaiser.SetKaiserAlpha(2);
  EXPECT_EQ(kaiser.KaiserAlpha(), 2.0f);
  // Fails if the cached reciprocal still belonged to 6.33, as the centre would then fall far below
  // 1. The margin of 1e-7 allows for the float reciprocal; with the default alpha the table above
  // has 0.99999996685 at the centre.
  EXPECT_NEAR(kaiser.WindowFunction(0), 1, 1e-7);
}

// The order is the number of cosine terms in use. Requests are clamped to 2 to 11, unlike Kaiser's
// alpha, where a bad value is ignored.
TEST(KQResampleFilters, AlbrechtOrders) {
  TKQAlbrechtWindowedResampleFilter albrecht;
  EXPECT_EQ(albrecht.Order(), 7);
  EXPECT_EQ(albrecht.Coefficients()[0], 0.06396442411);
  EXPECT_EQ(albrecht.Coefficients()[6], 0.0004377882579);
  // Entries from the order onwards must be zero. Going from 7 down to 2 below would otherwise
  // leave old coefficients behind at index 2 and up.
  EXPECT_EQ(albrecht.Coefficients()[7], 0);
  albrecht.SetOrder(-5);
  EXPECT_EQ(albrecht.Order(), 2);
  EXPECT_EQ(albrecht.Coefficients()[0], 0.5383553947);
  EXPECT_EQ(albrecht.Coefficients()[1], 0.4616446053);
  EXPECT_EQ(albrecht.Coefficients()[2], 0);
  albrecht.SetOrder(1000);
  EXPECT_EQ(albrecht.Order(), 11);
  EXPECT_EQ(albrecht.Coefficients()[10], 0.0000004343032627);
  // Every table is a window normalised to 1 at the centre (coefficients good to ten digits).
  for (int32_t order = 2; order <= 11; ++order) {
    albrecht.SetOrder(order);
    const auto& c = albrecht.Coefficients();
    // At the centre each cosine is 1, so the window there is the plain sum, for order 2
    // 0.5383553947 + 0.4616446053 = 1. The start value 0.0 makes the sum a double; an integer 0
    // would truncate every step.
    EXPECT_NEAR(std::accumulate(c.begin(), c.begin() + order, 0.0), 1, 1e-9) << order;
    EXPECT_NEAR(albrecht.WindowFunction(0), 1, 1e-9) << order;
    // The base function is 1 at distance 0, so the full weight equals the window there.
    EXPECT_NEAR(albrecht.Filter(0), 1, 1e-9) << order;
  }
}

// Covers the free functions the kernels are built from, mainly at zero, at tiny and huge arguments
// and where a series might not end.
TEST(KQResampleFilters, Helpers) {
  EXPECT_EQ(SinC(0), 1);
  EXPECT_EQ(SinC(1e-320), 1); // πx vanishes in single precision
  EXPECT_EQ(SinC(1e300), 0);  // and overflows it here
  // Pins where rounding happens: the argument πx is cut to float, the sine is taken in double and
  // the quotient is cut to float again. The result is 0.636619746685, where the exact value is
  // 0.636619772368.
  EXPECT_EQ(SinC(0.5), double(float(std::sin(double(float(M_PI * 0.5))) / double(float(M_PI * 0.5)))));
  // Values from mpmath, inside and beyond the range of the rational approximations.
  EXPECT_NEAR(BesselJ1(10), 0.0434727461688614, 1e-15);
  EXPECT_NEAR(BesselJ1(25.5), -0.0620485364914841, 1e-15);
  // J1 is odd. Exact equality asks for the same arithmetic on both sides with only the sign
  // changed.
  EXPECT_EQ(BesselJ1(-3.7), -BesselJ1(3.7));
  // The limit at the centre, where the quotient itself would be 0 / 0. It is half of the 1.5708
  // that the JinC kernel gives at 0. The tiny distance on the next line checks that the quotient
  // joins this limit without a jump.
  EXPECT_EQ(JinC(0), double(float(M_PI / 4)));
  EXPECT_NEAR(JinC(1e-9), M_PI / 4, 1e-9);
  // All cosines are 1 at 0, leaving the sum of the coefficients. It is written as a sum in order
  // to round as the function does.
  EXPECT_EQ(BlackmanTerm(0), 0.42659071 + 0.49656062 + 0.07684867);
  EXPECT_EQ(KaiserSeries(0), 0);
  EXPECT_NEAR(KaiserSeries(2), 1.27958530233607, 1e-12); // I0(2) - 1
  // Growing terms end in an overflow instead of an endless loop.
  EXPECT_TRUE(std::isinf(KaiserSeries(1e6)));
  EXPECT_TRUE(std::isinf(KaiserSeries(std::numeric_limits<double>::infinity())));
}

TEST(KQResampleFilters, ExtremeDistancesStayFinite) {
  const TKQResampleFiltersList& list = GetResampleFilters();
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto filter = list.GetItem(i).FilterClass().Create();
    // Two magnitudes matter: 1e30 still fits a float, whereas 1e300 and the largest double become
    // infinite when narrowed, and the sine of infinity is NaN. Kernels therefore have to handle
    // such distances before the result is used.
    for (double x : {1e30, -1e30, 1e300, std::numeric_limits<double>::max()}) {
      const double v = filter->Filter(x);
      // Welch's unabsolute parabola is the one kernel that grows without bound on the left.
      if (list.GetItem(i).Name() == "welch" && list.GetItem(i).Kind() == "FIR" && x < 0) continue;
      EXPECT_TRUE(std::isfinite(v)) << list.GetItem(i).Name() << " " << list.GetItem(i).Kind() << " at " << x;
    }
  }
}

// Positions are part of what is checked, because a lookup by name alone returns the first match
// and other tests use fixed indices. Names repeat across kinds, as with cosine at 2 and 22; the
// pair of name and kind does not.
TEST(KQResampleFilters, RegistryOrderNamesAndKinds) {
  const char* const expected[][2] = {
      {"box", "FIR"},        {"triangle", "FIR"}, {"cosine", "FIR"},         {"spline", "FIR"},
      {"catrom", "FIR"},     {"cubic", "FIR"},    {"quadratic", "FIR"},      {"bell", "FIR"},
      {"hermit", "FIR"},     {"welch", "FIR"},    {"mitchell", "FIR"},       {"hann", "FIR"},
      {"hamming", "FIR"},    {"sinsh", "FIR"},    {"blackman", "FIR"},       {"lagrange", "FIR"},
      {"blackmanbessel", "IIR"}, {"blackmansinc", "IIR"}, {"gaussian", "IIR"}, {"sinc", "IIR"},
      {"jinc", "IIR"},       {"bartlett", "WND"}, {"cosine", "WND"},         {"welch", "WND"},
      {"hann", "WND"},       {"hamming", "WND"},  {"blackman", "WND"},       {"gaussian", "WND"},
      {"lanczos3", "WND"},   {"bohman", "WND"},   {"albrecht", "WND"},       {"kaiser", "WND"},
      {"orrin", "WND"},
  };
  const TKQResampleFiltersList& list = GetResampleFilters();
  // Has to stop the test on failure, since the loop uses the same index on the expected table and
  // a longer list would read past its end.
  ASSERT_EQ(list.Count(), 33);
  for (int32_t i = 0; i < list.Count(); ++i) {
    SCOPED_TRACE(i);
    const TKQResampleFilterRec& rec = list.GetItem(i);
    EXPECT_EQ(rec.Name(), expected[i][0]);
    EXPECT_EQ(rec.Kind(), expected[i][1]);
    const auto filter = rec.FilterClass().Create();
    ASSERT_NE(filter, nullptr);
    // Class descriptions are compared by address. A kernel that lacked its own description would
    // report its parent's and fail here.
    EXPECT_EQ(&filter->FilterClass(), &rec.FilterClass());
    EXPECT_TRUE(rec.FilterClass().InheritsFrom(TKQCustomResampleFilter::ClassInfo));
    // The flag an object reports and its place in the class tree must agree, as callers cast to
    // the windowed base on the strength of the flag.
    EXPECT_EQ(rec.FilterClass().InheritsFrom(TKQCustomWindowedResampleFilter::ClassInfo), filter->IsWindowed());
  }
  // Matching names do not prove that a record points to the right class, so both ends of the list
  // are tied to concrete classes.
  EXPECT_EQ(&list.GetItem(0).FilterClass(), &TKQBoxResampleFilter::ClassInfo);
  EXPECT_EQ(&list.GetItem(32).FilterClass(), &TKQOrrinResampleFilter::ClassInfo);
  EXPECT_STREQ(list.GetItem(32).FilterClass().ClassName, "TKQOrrinResampleFilter");
  // The abstract bases create nothing.
  EXPECT_EQ(TKQCustomWindowedResampleFilter::ClassInfo.Create(), nullptr);
}

// Shows the three outcomes of a failed lookup: IndexOf gives -1, Find gives null, and GetItem with
// a bad index throws.
TEST(KQResampleFilters, LookupByName) {
  const TKQResampleFiltersList& list = GetResampleFilters();
  EXPECT_EQ(list.IndexOf("COSINE"), 2); // the first of that name
  EXPECT_EQ(list.IndexOf("Cosine", "WND"), 22);
  EXPECT_EQ(list.IndexOf("lanczos3"), 28);
  // Name and kind must match in the same record; a known name under another kind counts as
  // missing.
  EXPECT_EQ(list.IndexOf("Lanczos3", "FIR"), -1);
  EXPECT_EQ(list.IndexOf("nearest"), -1);
  EXPECT_EQ(list.Find("nearest"), nullptr);
  ASSERT_NE(list.Find("kaiser"), nullptr);
  EXPECT_EQ(&list.Find("KAISER")->FilterClass(), &TKQKaiserWindowedResampleFilter::ClassInfo);
  // The first index below and the first above the valid range 0 to 32. The value 33 is tied to the
  // number of records.
  for (int32_t bad : {-1, 33}) {
    try {
      list.GetItem(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "Liste Erreur Index : " + std::to_string(bad));
    }
  }
}

// Adds no behaviour to the Hann kernel. It exists to give the registry a class that can be told
// apart from its parent yet still counts as derived from it.
class TTestResampleFilter : public TKQHannWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
};
// Holds the class name, a link to the parent's description and a factory. The parent link is what
// lets the removal of Hann further down also take out this class.
const TKQResampleFilterClass TTestResampleFilter::ClassInfo{
    "TTestResampleFilter", &TKQHannWindowedResampleFilter::ClassInfo,
    [] { return std::unique_ptr<TKQCustomResampleFilter>(new TTestResampleFilter); }};

// Works on the shared registry first, then on a local list where removing base classes cannot
// disturb other tests.
TEST(KQResampleFilters, RegisterAndUnregister) {
  RegisterResampleFilter("My Kernel", "WND", TTestResampleFilter::ClassInfo);
  TKQResampleFiltersList& list = GetResampleFilters();
  ASSERT_EQ(list.Count(), 34);
  // The name is stored in lower case with its space kept, and the new record goes to the end, so
  // existing positions stay valid.
  EXPECT_EQ(list.GetItem(33).Name(), "my kernel");
  EXPECT_EQ(list.IndexOf("MY KERNEL", "WND"), 33);
  UnregisterResampleFilter(TTestResampleFilter::ClassInfo);
  ASSERT_EQ(list.Count(), 33);
  EXPECT_EQ(list.GetItem(24).Name(), "hann"); // the parent class stays

  // Removing a base class removes every record of a class derived from it, and only those.
  TKQResampleFiltersList local;
  local.Add("Hann", "WND", TKQHannWindowedResampleFilter::ClassInfo);
  local.Add("Box", "FIR", TKQBoxResampleFilter::ClassInfo);
  local.Add("Test", "WND", TTestResampleFilter::ClassInfo);
  local.Add("Kaiser", "WND", TKQKaiserWindowedResampleFilter::ClassInfo);
  // Takes out Hann and the test class derived from it. Kaiser is a sibling under the common
  // windowed base and stays, and the remaining records close up in their old order: box, kaiser.
  local.RemoveClass(TKQHannWindowedResampleFilter::ClassInfo);
  ASSERT_EQ(local.Count(), 2);
  EXPECT_EQ(local.GetItem(0).Name(), "box");
  EXPECT_EQ(local.GetItem(1).Name(), "kaiser");
  // Removing the abstract base clears Kaiser although no record names that base itself. Box does
  // not descend from it.
  local.RemoveClass(TKQCustomWindowedResampleFilter::ClassInfo);
  ASSERT_EQ(local.Count(), 1);
  EXPECT_EQ(local.GetItem(0).Name(), "box");
}

} // namespace

namespace {

// Kernels are persistent objects: Assign copies a kernel's settings to another of its class, and
// the weights follow.
TEST(KQResampleFilters, AssignCopiesTheSettingsBetweenKernelsOfOneClass) {
  TKQKaiserWindowedResampleFilter kaiser;
  // Each setting differs from the default of a new Kaiser kernel (support 1, wmSinC, alpha 6.33),
  // so one that Assign left out would show. The support of 2.5 is below the radius of 3 and is not
  // clamped.
  kaiser.SetSupport(2.5);
  kaiser.SetWindowedMode(wmBlackman);
  kaiser.SetKaiserAlpha(3.75f);
  TKQKaiserWindowedResampleFilter kaiserCopy;
  kaiserCopy.Assign(kaiser);
  EXPECT_EQ(kaiserCopy.Support(), 2.5);
  EXPECT_EQ(kaiserCopy.InvSupport(), kaiser.InvSupport());
  EXPECT_EQ(kaiserCopy.WindowedMode(), wmBlackman);
  EXPECT_EQ(kaiserCopy.KaiserAlpha(), 3.75f);
  // The derived reciprocal must arrive with alpha, or the copy would scale its window with the
  // value for 6.33.
  EXPECT_EQ(kaiserCopy.InvI0Alpha(), kaiser.InvI0Alpha());

  TKQAlbrechtWindowedResampleFilter albrecht;
  albrecht.SetOrder(4);
  albrecht.SetSupport(1.5);
  TKQAlbrechtWindowedResampleFilter albrechtCopy;
  albrechtCopy.Assign(albrecht);
  EXPECT_EQ(albrechtCopy.Order(), 4);
  EXPECT_EQ(albrechtCopy.Coefficients(), albrecht.Coefficients());
  EXPECT_EQ(albrechtCopy.Support(), 1.5);

  // Runs past both supports, 2.5 and 1.5, so the cut-offs are compared too. The step of 1/16 is
  // exact in binary, so the loop reaches both ends and 0 exactly.
  for (double x = -3; x <= 3; x += 0.0625) {
    EXPECT_EQ(kaiserCopy.Filter(x), kaiser.Filter(x)) << x;
    EXPECT_EQ(albrechtCopy.Filter(x), albrecht.Filter(x)) << x;
  }
  // Kernels of different classes do not assign to each other.
  EXPECT_THROW(albrechtCopy.Assign(kaiser), Exception);
  // The refused assignment must leave the target as it was, even though both classes share the
  // support and mode settings.
  EXPECT_EQ(albrechtCopy.Order(), 4);
}

} // namespace
