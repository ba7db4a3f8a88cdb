/*
 * Turns a written date and time into UTC seconds, and UTC seconds plus a place into the sun's
 * position. The two public functions share no state and meet only in that unit: the parser's
 * output has the form the position function takes. Angles stay in degrees and go through Rad and
 * Deg around the trigonometric calls. The position is built in one pass, from the sun's place on
 * its orbit to its declination, then the local hour angle, then zenith and azimuth, with
 * refraction added last.
 */
#include "KQSunPosition.h"

#include <cmath>
#include <algorithm>
#include <cstdio>

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double d) { return d * kPi / 180.0; }
double Deg(double r) { return r * 180.0 / kPi; }

// The calculator's refraction correction, degrees, for a geometric elevation in degrees.
double Refraction(double e) {
  double arcSeconds;
  // The tests run downwards, so each branch needs only its lower bound. Stopping at 85 also keeps
  // the tangent away from its pole at 90.
  if (e > 85.0) {
    arcSeconds = 0;
  } else if (e > 5.0) {
    const double t = std::tan(Rad(e));
    arcSeconds = 58.1 / t - 0.07 / (t * t * t) + 0.000086 / std::pow(t, 5);
  } else if (e > -0.575) {
    // Nested form of a fourth-degree polynomial. At e = 0 it gives 1735 arcseconds, about 0.48
    // degrees.
    arcSeconds = 1735.0 + e * (-518.2 + e * (103.4 + e * (-12.79 + e * 0.711)));
  } else {
    arcSeconds = -20.772 / std::tan(Rad(e));
  }
  return arcSeconds / 3600.0;
}

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 becomes year 1969, day 306 from 1 March, and the result is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 falls
  // in era -1, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Exactly `n` decimal digits at `p`, advancing it.
bool Digits(const char*& p, int n, int& value) {
  value = 0;
  for (int i = 0; i < n; ++i, ++p) {
    // The terminating zero is not a digit either, so a short text stops here before anything past
    // its end is read.
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  return true;
}

} // namespace

TKQSunPosition KQSunPositionAt(double unixSeconds, double latitude, double longitude) {
  const double julianDay = unixSeconds / 86400.0 + 2440587.5;
  const double t = (julianDay - 2451545.0) / 36525.0;
  // fmod keeps the sign of its argument, so early dates can give a negative longitude; it only
  // feeds sines and cosines, where whole turns do not matter.
  const double meanLongitude = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
  const double meanAnomaly = 357.52911 + t * (35999.05029 - 0.0001537 * t);
  const double eccentricity = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
  const double m = Rad(meanAnomaly);
  const double centre = std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                        std::sin(2 * m) * (0.019993 - 0.000101 * t) + std::sin(3 * m) * 0.000289;
  const double trueLongitude = meanLongitude + centre;
  const double omega = Rad(125.04 - 1934.136 * t);
  const double apparentLongitude = trueLongitude - 0.00569 - 0.00478 * std::sin(omega);
  const double meanObliquity = 23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
  const double obliquity = meanObliquity + 0.00256 * std::cos(omega);
  const double declination = Deg(std::asin(std::sin(Rad(obliquity)) * std::sin(Rad(apparentLongitude))));
  const double y = std::pow(std::tan(Rad(obliquity / 2)), 2);
  const double l0 = Rad(meanLongitude);
  const double equationOfTime =
      4.0 * Deg(y * std::sin(2 * l0) - 2 * eccentricity * std::sin(m) +
                4 * eccentricity * y * std::sin(m) * std::cos(2 * l0) - 0.5 * y * y * std::sin(4 * l0) -
                1.25 * eccentricity * eccentricity * std::sin(2 * m));

  // True solar time in minutes of the UTC day, the hour angle from it.
  const double minutesOfDay = std::fmod(unixSeconds / 60.0, 1440.0) + (unixSeconds < 0 ? 1440.0 : 0.0);
  // The 2880 added minutes are two whole days, which keep the sum positive for western longitudes.
  // Noon UTC at 15 east, leaving the equation of time aside, gives 780 minutes and an hour angle
  // of 15 degrees.
  const double trueSolarTime = std::fmod(minutesOfDay + equationOfTime + 4.0 * longitude + 2880.0, 1440.0);
  const double hourAngle = trueSolarTime / 4.0 < 0 ? trueSolarTime / 4.0 + 180.0 : trueSolarTime / 4.0 - 180.0;

  const double phi = Rad(latitude), delta = Rad(declination);
  // Rounding can push the sum slightly beyond 1, where acos would return NaN.
  const double cosZenith = std::clamp(std::sin(phi) * std::sin(delta) + std::cos(phi) * std::cos(delta) * std::cos(Rad(hourAngle)), -1.0, 1.0);
  const double zenith = Deg(std::acos(cosZenith));
  double azimuth;
  const double sinZenith = std::sin(Rad(zenith));
  if (std::abs(std::cos(phi) * sinZenith) < 1e-12) {
    // At a pole or with the sun overhead the azimuth is undefined: due south from the north.
    azimuth = latitude > 0 ? 180.0 : 0.0;
  } else {
    const double a = Deg(std::acos(std::clamp((std::sin(phi) * cosZenith - std::sin(delta)) / (std::cos(phi) * sinZenith), -1.0, 1.0)));
    // acos cannot tell east from west, so the sign of the hour angle decides. With a = 60, the
    // afternoon gives 240 and the morning 480 - 360 = 120.
    azimuth = hourAngle > 0 ? std::fmod(a + 180.0, 360.0) : std::fmod(540.0 - a, 360.0);
  }
  TKQSunPosition p;
  p.Azimuth = azimuth;
  p.GeometricElevation = 90.0 - zenith;
  p.Elevation = p.GeometricElevation + Refraction(p.GeometricElevation);
  p.Declination = declination;
  p.EquationOfTime = equationOfTime;
  return p;
}

bool KQParseSunTime(const std::string& text, double& unixSeconds, std::string& error) {
  // Set before parsing so that every early return carries the message; only success clears it, and
  // unixSeconds is left untouched on failure.
  error = "« " + text + " » n'est pas une date et heure AAAA-MM-JJTHH:MM[:SS][±HH:MM|Z]";
  const char* p = text.c_str();
  int year, month, day, hour, minute, second = 0;
  if (!Digits(p, 4, year) || *p++ != '-' || !Digits(p, 2, month) || *p++ != '-' || !Digits(p, 2, day)) return false;
  if (*p != 'T' && *p != 't' && *p != ' ') return false;
  ++p;
  if (!Digits(p, 2, hour) || *p++ != ':' || !Digits(p, 2, minute)) return false;
  if (*p == ':') {
    ++p;
    if (!Digits(p, 2, second)) return false;
  }
  int offsetMinutes = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p++ == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(p, 2, oh)) return false;
    if (*p == ':') ++p;
    if (!Digits(p, 2, om) || oh > 14 || om > 59) return false;
    // The sign covers hours and minutes together: -0530 is -330. The offset is subtracted below,
    // so 12:00+02:00 becomes 10:00 UTC.
    offsetMinutes = sign * (oh * 60 + om);
  }
  if (*p != '\0') return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
    return false;
  unixSeconds = double(DaysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 + second -
                offsetMinutes * 60.0;
  error.clear();
  return true;
}
