#pragma once
// Elapsed-time measurement with the performance counter (or the processor's time-stamp counter)
// and its rendering as milliseconds for the user.
#include <cstdint>
#include <string>
#include <string_view>

enum TKQTimeUnit : uint8_t { tuNanosecond, tuMicrosecond, tuMillisecond, tuSecond };

class TKQStopWatch {
public:
  // Reads the counter's frequency. The processor-counter rate is measured later, on first need
  // (a Start on the processor's counter, or CpuSpeed()), once per process.
  TKQStopWatch();

  // Forgets the last measurement and starts a new one on the processor's counter (true) or the
  // performance counter (false).
  void Start(bool useCpuClock = false);
  void Stop();
  // Ticks from Start to Stop; while running, to now.
  double ElapsedTicks() const;
  // The elapsed time as "<integer part><separator><12 decimals> ms", with the decimal separator
  // of the user's locale.
  std::string GetValueAsMilliseconds() const;

  int64_t Frequency() const { return FFrequency; }
  int64_t StartCount() const { return FStartCount; }
  int64_t StopCount() const { return FStopCount; }
  double NanoSecondFactor() const { return FNanoSecondFactor; }
  double MicroSecondFactor() const { return FMicroSecondFactor; }
  double MilliSecondFactor() const { return FMilliSecondFactor; }
  double SecondFactor() const { return FSecondFactor; }
  // Conversion factor from ticks into the unit.
  double Factor(TKQTimeUnit unit) const;
  uint8_t Digits() const { return FDigits; }
  bool UseCpuClock() const { return FUseCpuClock; }
  bool Running() const { return FRunning; }
  // Processor-counter cycles per microsecond (measures it when no stopwatch has yet).
  double CpuSpeed() const { return CalibratedCpuSpeed(); }

  // The factor from ticks of a counter of the given frequency into the unit: the unit's
  // constant divided by the frequency in single precision, widened to double.
  static double FactorFor(TKQTimeUnit unit, int64_t frequency);
  // The shared processor-counter rate in cycles per microsecond, measured on first use (about
  // half a second at raised priority; concurrent first callers wait for the one measurement).
  static double CalibratedCpuSpeed();
  // Whether that measurement has been made in this process.
  static bool IsCalibrated();

  // The decimal separator of the named locale ("" names the user's environment: LC_ALL,
  // LC_NUMERIC, LANG); "." when the locale is unknown or gives none. Never touches the
  // process's own locale.
  static std::string DecimalSeparatorOf(const char* localeName);
  // The user's separator, read once per process.
  static const std::string& UserDecimalSeparator();

  // Milliseconds rendered with `digits` decimals (at most 15 significant digits, further digits
  // are zeros), `separator` in place of the point, and " ms" appended.
  static std::string FormatMilliseconds(double milliseconds, uint8_t digits, std::string_view separator);
  // The text for a performance-counter measurement of `ticks` at `frequency`, 12 decimals.
  static std::string FormatTicksAsMilliseconds(double ticks, int64_t frequency, std::string_view separator);

private:
  int64_t CurrentCount() const;
  double ElapsedMilliseconds() const;

  int64_t FFrequency = 0;
  int64_t FStartCount = 0;
  int64_t FStopCount = 0;
  double FNanoSecondFactor = 0;
  double FMicroSecondFactor = 0;
  double FMilliSecondFactor = 0;
  double FSecondFactor = 0;
  uint8_t FDigits = 12;
  bool FUseCpuClock = false;
  bool FRunning = false;
};
