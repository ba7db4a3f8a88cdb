#include "KQStopWatch.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/Timing.h"

namespace {

// The processor counter's rate: cycles counted across a 500 ms sleep, per microsecond. Raised
// priorities keep the sleep close to its nominal length where the system allows them.
double MeasureCpuSpeed() {
  const int processPriority = GetProcessPriority();
  const TThreadPriority threadPriority = GetThreadPriority();
  SetProcessPriority(ppRealTime);
  SetThreadPriority(TimeCriticalThreadPriority());
  Sleep(10);
  const int64_t first = ReadTimeStampCounter();
  Sleep(500);
  const int64_t second = ReadTimeStampCounter();
  SetThreadPriority(threadPriority);
  SetProcessPriority(processPriority);
  // The whole difference: half a second of a counter above 8.6 GHz no longer fits 32 bits.
  const uint64_t cycles = uint64_t(second) - uint64_t(first);
  return double(float(cycles) / 500000.0f);
}

std::atomic<bool> gCalibrated{false};

bool IsUtf8Codeset(const char* codeset) {
  return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

} // namespace

TKQStopWatch::TKQStopWatch()
    : FFrequency(QueryPerformanceFrequency()),
      FNanoSecondFactor(FactorFor(tuNanosecond, FFrequency)),
      FMicroSecondFactor(FactorFor(tuMicrosecond, FFrequency)),
      FMilliSecondFactor(FactorFor(tuMillisecond, FFrequency)),
      FSecondFactor(FactorFor(tuSecond, FFrequency)) {}

double TKQStopWatch::FactorFor(TKQTimeUnit unit, int64_t frequency) {
  float perSecond = 1.0f;
  switch (unit) {
    case tuNanosecond: perSecond = 1e9f; break;
    case tuMicrosecond: perSecond = 1e6f; break;
    case tuMillisecond: perSecond = 1000.0f; break;
    case tuSecond: perSecond = 1.0f; break;
  }
  return double(perSecond / float(frequency));
}

double TKQStopWatch::Factor(TKQTimeUnit unit) const {
  switch (unit) {
    case tuNanosecond: return FNanoSecondFactor;
    case tuMicrosecond: return FMicroSecondFactor;
    case tuMillisecond: return FMilliSecondFactor;
    case tuSecond: break;
  }
  return FSecondFactor;
}

double TKQStopWatch::CalibratedCpuSpeed() {
  // One measurement per process, whichever thread needs it first; the others wait for it.
  static const double speed = [] {
    const double measured = MeasureCpuSpeed();
    gCalibrated.store(true, std::memory_order_release);
    return measured;
  }();
  return speed;
}

bool TKQStopWatch::IsCalibrated() { return gCalibrated.load(std::memory_order_acquire); }

int64_t TKQStopWatch::CurrentCount() const {
  return FUseCpuClock ? ReadTimeStampCounter() : QueryPerformanceCounter();
}

void TKQStopWatch::Start(bool useCpuClock) {
  FStopCount = 0;
  FStartCount = 0;
  FUseCpuClock = useCpuClock;
  // The rate is measured before the count starts, so the measurement is not timed itself.
  if (useCpuClock) CalibratedCpuSpeed();
  FStartCount = CurrentCount();
  FRunning = true;
}

void TKQStopWatch::Stop() {
  FStopCount = CurrentCount();
  FRunning = false;
}

double TKQStopWatch::ElapsedTicks() const {
  const int64_t end = FStopCount > 0 ? FStopCount : CurrentCount();
  // Wrapping subtraction: a reading before any Start must not overflow.
  return double(int64_t(uint64_t(end) - uint64_t(FStartCount)));
}

double TKQStopWatch::ElapsedMilliseconds() const {
  const double ticks = ElapsedTicks();
  if (!FUseCpuClock) return ticks * FMilliSecondFactor;
  // Cycles over cycles per microsecond give microseconds.
  return ticks / (CalibratedCpuSpeed() * 1000.0);
}

std::string TKQStopWatch::GetValueAsMilliseconds() const {
  return FormatMilliseconds(ElapsedMilliseconds(), FDigits, UserDecimalSeparator());
}

std::string TKQStopWatch::DecimalSeparatorOf(const char* localeName) {
  // A locale object of our own: the process's numeric locale stays as it is.
  locale_t locale = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, localeName ? localeName : "", locale_t(0));
  if (locale == locale_t(0)) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, locale);
  std::string separator = radix ? radix : "";
  // Our texts are UTF-8: a non-ASCII separator is only usable when the locale's own text is.
  if (!separator.empty() && !IsAscii(separator) && !IsUtf8Codeset(nl_langinfo_l(CODESET, locale))) {
    separator.clear();
  }
  freelocale(locale);
  return separator.empty() ? std::string(".") : separator;
}

const std::string& TKQStopWatch::UserDecimalSeparator() {
  static const std::string separator = DecimalSeparatorOf("");
  return separator;
}

std::string TKQStopWatch::FormatMilliseconds(double milliseconds, uint8_t digits, std::string_view separator) {
  char buffer[400];
  std::string text;
  if (!std::isfinite(milliseconds)) {
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, milliseconds);
    text.assign(buffer, r.ptr);
  } else {
    // Rounded to 15 significant digits first: "d.dddddddddddddde[+-]XX".
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::scientific, 14);
    const std::string_view sci(buffer, size_t(r.ptr - buffer));
    const bool negative = sci.front() == '-';
    const std::string_view body = negative ? sci.substr(1) : sci;
    const size_t e = body.find('e');
    std::string mantissa;
    for (char c : body.substr(0, e)) {
      if (c != '.') mantissa += c;
    }
    int exponent = 0;
    std::from_chars(body.data() + e + 1 + (body[e + 1] == '+' ? 1 : 0), body.data() + body.size(), exponent);
    const int significant = int(mantissa.size());
    if (exponent < significant - 1 - int(digits)) {
      // The 15 digits reach past the decimals shown: one rounding, straight to the decimals.
      const auto f = std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::fixed, int(digits));
      text.assign(buffer, f.ptr);
    } else {
      // Every significant digit fits; the decimals beyond them are zeros.
      std::string integer;
      std::string fraction;
      if (exponent >= 0) {
        const size_t whole = size_t(exponent) + 1;
        integer = mantissa.substr(0, std::min(whole, mantissa.size()));
        if (whole > mantissa.size()) integer.append(whole - mantissa.size(), '0');
        if (whole < mantissa.size()) fraction = mantissa.substr(whole);
      } else {
        integer = "0";
        fraction.assign(size_t(-exponent - 1), '0');
        fraction += mantissa;
      }
      fraction.resize(digits, '0');
      text.clear();
      if (negative) text += '-';
      text += integer;
      if (digits > 0) text += "." + fraction;
    }
  }
  const size_t point = text.find('.');
  if (point != std::string::npos) text.replace(point, 1, separator);
  return text + " ms";
}

std::string TKQStopWatch::FormatTicksAsMilliseconds(double ticks, int64_t frequency, std::string_view separator) {
  return FormatMilliseconds(ticks * FactorFor(tuMillisecond, frequency), 12, separator);
}
