/*
 * Checks a stopwatch that counts ticks of either the performance counter or the processor clock
 * and turns them into milliseconds text. The path runs from start and stop counts to a tick
 * difference, then through a single-precision factor to a text with the user's decimal separator.
 * Processor-clock ticks need a measured clock speed, which is taken once per process and shared,
 * so the order in which watches first use that clock matters. The separator tests change
 * environment variables and restore them.
 */
#include "KQStopWatch.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Ascii.h"
#include "platform/Timing.h"

namespace {

struct FactorCase {
  TKQTimeUnit unit;
  int64_t frequency;
  double expected; // the unit's constant over the frequency, in single precision
};

TEST(KQStopWatch, FactorsAreSinglePrecisionQuotients) {
  // Each expected value is a float widened to double: 1000 / 10000000 rounds to the nearest float,
  // which as a double reads 9.999999747378752e-05. The comparison is exact, so a quotient kept in
  // double precision would fail.
  const FactorCase cases[] = {
      {tuNanosecond, 10000000, 100.0},
      {tuMicrosecond, 10000000, 0.10000000149011612},
      {tuMillisecond, 10000000, 9.999999747378752e-05},
      {tuSecond, 10000000, 1.0000000116860974e-07},
      {tuNanosecond, 1000000000, 1.0},
      {tuMicrosecond, 1000000000, 0.0010000000474974513},
      {tuMillisecond, 1000000000, 9.999999974752427e-07},
      {tuSecond, 1000000000, 9.999999717180685e-10},
  };
  for (const FactorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.unit) << " at " << c.frequency);
    EXPECT_EQ(TKQStopWatch::FactorFor(c.unit, c.frequency), c.expected);
  }
}

struct TicksCase {
  double ticks;
  int64_t frequency;
  const char* separator;
  const char* expected;
};

TEST(KQStopWatch, TicksAsMillisecondsText) {
  // The float factor shows in the text: 1000000 ticks times 9.999999747378752e-05 is
  // 99.99999747378752, which rounds to 99.999997473788 at 12 decimals.
  const TicksCase cases[] = {
      {1000000, 10000000, ".", "99.999997473788 ms"}, // not 100: the factor is single precision
      {1000000, 10000000, ",", "99,999997473788 ms"},
      {37500000, 1000000000, ".", "37.499999905322 ms"},
      {0, 1000000000, ".", "0.000000000000 ms"},
      {1, 1000000000, ".", "0.000001000000 ms"},
  };
  for (const TicksCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(TKQStopWatch::FormatTicksAsMilliseconds(c.ticks, c.frequency, c.separator), c.expected);
  }
}

struct TextCase {
  double milliseconds;
  // Number of decimals; with 0 the separator is left out too, so 2.0 gives 2 ms.
  uint8_t digits;
  const char* separator;
  const char* expected;
};

TEST(KQStopWatch, MillisecondsText) {
  // The two-byte separator's literal is split because a hex escape would otherwise run on into the
  // digits 500. With 15 significant digits, 1234.5678901234567 becomes 1234.56789012346 and a zero
  // fills the twelfth decimal, while 99.99999999999996, which needs 16, becomes 100.
  const TextCase cases[] = {
      {37.5, 12, ".", "37.500000000000 ms"},
      {37.5, 12, ",", "37,500000000000 ms"},
      {37.5, 12, "\xD9\xAB", "37\xD9\xAB" "500000000000 ms"}, // a two-byte separator
      {-1.5, 12, ".", "-1.500000000000 ms"},
      {0.000123456789012345678, 12, ".", "0.000123456789 ms"},
      // Past 15 significant digits the decimals are zeros, not binary noise.
      {1234.5678901234567, 12, ".", "1234.567890123460 ms"},
      {123456789.123456789, 12, ".", "123456789.123457000000 ms"},
      {1e20, 12, ".", "100000000000000000000.000000000000 ms"},
      {99.99999999999996, 12, ".", "100.000000000000 ms"},
      {1.23456, 3, ".", "1.235 ms"},
      {2.0, 0, ",", "2 ms"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(TKQStopWatch::FormatMilliseconds(c.milliseconds, c.digits, c.separator), c.expected);
  }
}

TEST(KQStopWatch, FreshStopWatch) {
  const TKQStopWatch watch;
  EXPECT_EQ(watch.Frequency(), QueryPerformanceFrequency());
  EXPECT_EQ(watch.StartCount(), 0);
  EXPECT_EQ(watch.StopCount(), 0);
  EXPECT_EQ(watch.Digits(), 12);
  EXPECT_FALSE(watch.Running());
  EXPECT_FALSE(watch.UseCpuClock());
  EXPECT_EQ(watch.MilliSecondFactor(), TKQStopWatch::FactorFor(tuMillisecond, watch.Frequency()));
  EXPECT_EQ(watch.Factor(tuNanosecond), watch.NanoSecondFactor());
  EXPECT_EQ(watch.Factor(tuMicrosecond), watch.MicroSecondFactor());
  EXPECT_EQ(watch.Factor(tuSecond), watch.SecondFactor());
  EXPECT_GT(watch.CpuSpeed(), 0.0);
}

TEST(KQStopWatch, CalibrationIsSharedByEveryStopWatch) {
  // Calibrated here, before the threads start, so they read a finished value rather than compete
  // to make the first one.
  const double speed = TKQStopWatch::CalibratedCpuSpeed();
  std::vector<double> seen(4, 0.0);
  std::vector<std::thread> workers;
  for (double& s : seen) workers.emplace_back([&s] { s = TKQStopWatch().CpuSpeed(); });
  for (std::thread& w : workers) w.join();
  // A second measurement would differ in its last bits; the shared one is the same everywhere.
  for (double s : seen) EXPECT_EQ(s, speed);
  EXPECT_EQ(TKQStopWatch().CpuSpeed(), speed);
}

// Runs in a fresh process (the death test re-runs this binary), so no earlier test has measured
// the processor clock yet: exit code 0 = the performance-counter path never calibrated, and the
// first processor-clock Start did.
TEST(KQStopWatch, CalibratesOnlyWhenTheProcessorClockIsNeeded) {
  // The default style only forks, and the child would inherit a calibration made by an earlier
  // test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report only through its exit code: 1 means it calibrated too early, 2 that
  // Start(true) did not calibrate. The early flag is read before the second watch exists.
  EXPECT_EXIT(
      {
        TKQStopWatch watch;
        watch.Start(false);
        watch.Stop();
        (void)watch.GetValueAsMilliseconds();
        (void)watch.ElapsedTicks();
        const bool early = TKQStopWatch::IsCalibrated();
        TKQStopWatch cpu;
        cpu.Start(true);
        cpu.Stop();
        const bool afterCpuStart = TKQStopWatch::IsCalibrated();
        std::exit(early ? 1 : afterCpuStart ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool HasMillisecondsForm(std::string_view text, std::string_view separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos || !text.ends_with(" ms")) return false;
  // The 3 is the length of " ms". For 12.345678901234 ms, 18 characters with the separator at 2,
  // the decimals take 18 - 3 - 2 - 1 = 12.
  const std::string_view decimals = text.substr(at + separator.size(), text.size() - 3 - at - separator.size());
  return AllDigits(text.substr(0, at)) && decimals.size() == 12 && AllDigits(decimals);
}

TEST(KQStopWatch, StoppedMeasurementStaysReadable) {
  TKQStopWatch watch;
  watch.Start(false);
  EXPECT_TRUE(watch.Running());
  EXPECT_GT(watch.StartCount(), 0);
  EXPECT_EQ(watch.StopCount(), 0);
  Sleep(2);
  watch.Stop();
  EXPECT_FALSE(watch.Running());
  EXPECT_GT(watch.StopCount(), watch.StartCount());
  const std::string first = watch.GetValueAsMilliseconds();
  Sleep(2);
  EXPECT_EQ(watch.GetValueAsMilliseconds(), first);
  EXPECT_EQ(watch.ElapsedTicks(), double(watch.StopCount() - watch.StartCount()));
  // The bound 1.9 leaves room for the factor's rounding: at 1 GHz, 2000000 ticks come out just
  // under 2 ms.
  EXPECT_GE(watch.ElapsedTicks() * watch.MilliSecondFactor(), 1.9); // slept at least 2 ms

  // The text has the form "<digits><separator><12 digits> ms".
  EXPECT_TRUE(HasMillisecondsForm(first, TKQStopWatch::UserDecimalSeparator())) << first;

  // A new Start forgets the previous stop.
  watch.Start(false);
  EXPECT_EQ(watch.StopCount(), 0);
  EXPECT_TRUE(watch.Running());
}

TEST(KQStopWatch, ReadingWhileRunningIncreases) {
  TKQStopWatch watch;
  watch.Start(false);
  const double a = watch.ElapsedTicks();
  Sleep(1);
  const double b = watch.ElapsedTicks();
  Sleep(1);
  const double c = watch.ElapsedTicks();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(watch.Running());
}

TEST(KQStopWatch, ProcessorClockAgreesWithPerformanceCounter) {
  TKQStopWatch counter;
  TKQStopWatch cpu;
  // The processor clock first: its first Start calibrates, which must not fall inside the span.
  cpu.Start(true);
  counter.Start(false);
  EXPECT_TRUE(cpu.UseCpuClock());
  Sleep(50);
  cpu.Stop();
  counter.Stop();
  const double counterMs = counter.ElapsedTicks() * counter.MilliSecondFactor();
  // The speed is in ticks per microsecond, so times 1000 it is ticks per millisecond: at 3000,
  // 150000000 ticks are 50 ms.
  const double cpuMs = cpu.ElapsedTicks() / (cpu.CpuSpeed() * 1000.0);
  // Generous bounds: a loaded machine stretches the calibration sleep, not the ratio's order.
  EXPECT_GT(cpuMs, counterMs * 0.5);
  EXPECT_LT(cpuMs, counterMs * 2.0);
}

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
  ScopedEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An empty optional records that the variable was unset, which differs from set to nothing.
      // The string copies the text, as getenv's pointer may not survive later changes to the
      // environment.
      FSaved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (FSaved[i]) {
        setenv(kNames[i], FSaved[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static void Set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

private:
  // Only these names are saved and restored; a test that calls Set() with another name would leave
  // it changed.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  std::vector<std::optional<std::string>> FSaved;
};

bool HasFrenchLocale() {
  FILE* p = popen("locale -a 2>/dev/null", "r");
  if (!p) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, p)) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // Systems spell the name differently, such as fr_FR.utf8 and fr_FR.UTF-8; lower case leaves
    // two forms to compare.
    name = AsciiLower(name);
    if (name == "fr_fr.utf8" || name == "fr_fr.utf-8") found = true;
  }
  pclose(p);
  return found;
}

TEST(KQStopWatch, SeparatorOfNamedLocales) {
  EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf("C"), ".");
  EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf("POSIX"), ".");
  EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf("xx_NOWHERE.UTF-8"), ".");
  EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf("not a locale at all"), ".");
  if (!HasFrenchLocale()) GTEST_SKIP() << "fr_FR.UTF-8 is not generated on this machine";
  EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf("fr_FR.UTF-8"), ",");
}

struct EnvironmentCase {
  const char* all;
  const char* numeric;
  const char* lang;
  const char* expected;
};

TEST(KQStopWatch, SeparatorFromTheEnvironment) {
  if (!HasFrenchLocale()) GTEST_SKIP() << "fr_FR.UTF-8 is not generated on this machine";
  // A nullptr means unset. LC_NUMERIC wins over LANG, so the second row gives a comma although
  // LANG is C; an unknown name falls back to a point.
  const EnvironmentCase cases[] = {
      {"fr_FR.UTF-8", nullptr, nullptr, ","},
      {nullptr, "fr_FR.UTF-8", "C", ","},
      {nullptr, nullptr, "fr_FR.UTF-8", ","},
      {"C", "fr_FR.UTF-8", "fr_FR.UTF-8", "."}, // LC_ALL comes first
      {nullptr, "C", "fr_FR.UTF-8", "."},
      {"xx_BOGUS", nullptr, nullptr, "."},
      {nullptr, nullptr, nullptr, "."},
  };
  // A null argument only asks for the current locale; the text is copied because a later setlocale
  // call may overwrite it.
  const std::string processLocale = std::setlocale(LC_NUMERIC, nullptr);
  ScopedEnvironment environment;
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.all ? c.all : "-") << " " << (c.numeric ? c.numeric : "-") << " "
                                    << (c.lang ? c.lang : "-"));
    // All three are set or cleared for each row, so nothing carries over from the row before.
    ScopedEnvironment::Set("LC_ALL", c.all);
    ScopedEnvironment::Set("LC_NUMERIC", c.numeric);
    ScopedEnvironment::Set("LANG", c.lang);
    EXPECT_EQ(TKQStopWatch::DecimalSeparatorOf(""), c.expected);
  }
  // Reading a locale leaves the process's own numeric locale alone.
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), processLocale);
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

} // namespace
