#pragma once
// The catalogue of resampling kernels: a class per kernel with its weight function, and the
// process-wide list that names the 33 kernels in their fixed order.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KQClasses.h"

class TKQCustomResampleFilter;

// A class reference for kernels: the class's name, its parent class and, for a concrete kernel,
// the factory that creates one.
struct TKQResampleFilterClass {
  const char* ClassName;
  const TKQResampleFilterClass* Parent;
  std::unique_ptr<TKQCustomResampleFilter> (*Factory)();

  // True for this class itself and for any class derived from `ancestor`.
  bool InheritsFrom(const TKQResampleFilterClass& ancestor) const;
  // A new kernel of this class; nullptr for the abstract bases.
  std::unique_ptr<TKQCustomResampleFilter> Create() const;
};

// Declares the class reference of a kernel class and reports it for its objects.
#define KQ_RESAMPLE_FILTER_CLASS                                                                  \
public:                                                                                           \
  static const TKQResampleFilterClass ClassInfo;                                                  \
  const TKQResampleFilterClass& FilterClass() const override { return ClassInfo; }

// Kernel helpers (angles in radians).
// sin(πx)/(πx) with πx rounded to single precision and the quotient rounded to single; 1 at 0.
double SinC(double X);
// The Bessel function of the first kind, order 1.
double BesselJ1(double X);
// BesselJ1(πx) / 2x; π/4 (single precision) at 0.
double JinC(double X);
// 0.42659071 + 0.49656062 cos(πu) + 0.07684867 cos(2πu), 2π in single precision.
double BlackmanTerm(double U);
// Σ for k >= 1 of ((z/2)²)^k / (k!)², while the term exceeds 1e-12.
double KaiserSeries(double Z);

// A kernel is a persistent object: its settings go through the filers, so Assign copies them
// between kernels of one class.
class TKQCustomResampleFilter : public TKQPersistentObject {
public:
  static const TKQResampleFilterClass ClassInfo;

  TKQCustomResampleFilter() = default;
  ~TKQCustomResampleFilter() override = default;

  virtual const TKQResampleFilterClass& FilterClass() const { return ClassInfo; }
  bool IsWindowed() const { return FIsWindowed; }
  // The kernel's weight at distance X (the base returns X itself).
  virtual double Filter(double X) const;
  // The kernel's nominal radius (the base says 1).
  virtual double Window() const;

protected:
  bool FIsWindowed = false;
};

enum TKQResampleFilterWindowedMode : uint8_t { wmSinC = 0, wmBlackman = 1 };

// A kernel made of a base function times a window, zero beyond `Support`.
class TKQCustomWindowedResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  TKQCustomWindowedResampleFilter();

  double Support() const { return FSupport; }
  double InvSupport() const { return FInvSupport; }
  TKQResampleFilterWindowedMode WindowedMode() const { return FWindowedMode; }
  void SetWindowedMode(TKQResampleFilterWindowedMode mode) { FWindowedMode = mode; }
  // Limited to at most Window; a NaN is ignored.
  void SetSupport(double S);

  // 0 beyond Support; otherwise SinC(t) or BlackmanTerm(t / Window) times WindowFunction(t).
  double Filter(double X) const override;
  virtual double WindowFunction(double X) const = 0;

  // Support, then WindowedMode; reading goes through SetSupport.
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

protected:
  double FSupport = 3;
  double FInvSupport;
  TKQResampleFilterWindowedMode FWindowedMode = wmSinC;
};

class TKQBoxResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQTriangleResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQCosineResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQSplineResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQCatromResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQCubicResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQQuadraticResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBellResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQHermitResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQWelchResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQMitchellResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQHannResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQHammingResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQSinshResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBlackmanResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQLagrangeResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBlackmanBesselResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBlackmanSinCResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQGaussianResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQSinCResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQJinCResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBartlettWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQCosineWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQWelchWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQHannWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQHammingWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQBlackmanWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double WindowFunction(double X) const override;
  double Window() const override;
};

// Blackman-windowed Gaussian, Support 1.25.
class TKQGaussianWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  TKQGaussianWindowedResampleFilter();
  double WindowFunction(double X) const override;
  double Window() const override;
};

class TKQLanczos3ResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

class TKQBohmanResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

// A cosine power series window of Order terms (2 to 11).
class TKQAlbrechtWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  static constexpr int32_t kMinOrder = 2;
  static constexpr int32_t kMaxOrder = 11;

  TKQAlbrechtWindowedResampleFilter();
  int32_t Order() const { return FOrder; }
  // Clamped to 2 ... 11; another order takes that order's coefficient table.
  void SetOrder(int32_t order);
  const std::array<double, kMaxOrder>& Coefficients() const { return FCoefficients; }

  double WindowFunction(double X) const override;
  double Window() const override;
  // The windowed kernel's settings, then Order.
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

private:
  int32_t FOrder = 0;
  std::array<double, kMaxOrder> FCoefficients{};
};

// The Kaiser window, Support 1; its series is normalised to 1 at the centre.
class TKQKaiserWindowedResampleFilter : public TKQCustomWindowedResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  TKQKaiserWindowedResampleFilter();
  float KaiserAlpha() const { return FKaiserAlpha; }
  // A value that is not a positive finite number is ignored.
  void SetKaiserAlpha(float alpha);
  double InvI0Alpha() const { return FInvI0Alpha; }

  double WindowFunction(double X) const override;
  double Window() const override;
  // The windowed kernel's settings, then KaiserAlpha.
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

private:
  float FKaiserAlpha = 6.33f;
  double FInvI0Alpha = 0;
};

class TKQOrrinResampleFilter : public TKQCustomResampleFilter {
  KQ_RESAMPLE_FILTER_CLASS
public:
  double Filter(double X) const override;
  double Window() const override;
};

// One entry of the list: a kernel class under its lower-cased name and its kind ("FIR", "IIR"
// or "WND").
class TKQResampleFilterRec {
public:
  TKQResampleFilterRec(const TKQResampleFilterClass& filterClass, std::string name, std::string kind);
  const TKQResampleFilterClass& FilterClass() const { return *FFilterClass; }
  const std::string& Name() const { return FName; }
  const std::string& Kind() const { return FKind; }

private:
  const TKQResampleFilterClass* FFilterClass;
  std::string FName;
  std::string FKind;
};

class TKQResampleFiltersList {
public:
  int32_t Count() const { return int32_t(FItems.size()); }
  // Raises EListError "Liste Erreur Index : <index>" outside 0 ... Count - 1.
  const TKQResampleFilterRec& GetItem(int32_t index) const;
  // Appends a record, the name lower-cased; returns its index.
  int32_t Add(std::string_view name, std::string_view kind, const TKQResampleFilterClass& filterClass);
  // Removes every record of the class or of a class derived from it.
  void RemoveClass(const TKQResampleFilterClass& filterClass);
  // The first record of that name (any case) and, when given, that kind; -1 when there is none.
  // Names repeat across kinds ("cosine" is both "FIR" and "WND").
  int32_t IndexOf(std::string_view name, std::string_view kind = {}) const;
  const TKQResampleFilterRec* Find(std::string_view name, std::string_view kind = {}) const;

private:
  std::vector<std::unique_ptr<TKQResampleFilterRec>> FItems;
};

// The process-wide list, created on first use with the 33 kernels in their fixed order.
// Registering and unregistering are not synchronised: do them from one thread.
TKQResampleFiltersList& GetResampleFilters();
void RegisterResampleFilter(std::string_view name, std::string_view kind, const TKQResampleFilterClass& filterClass);
void UnregisterResampleFilter(const TKQResampleFilterClass& filterClass);
