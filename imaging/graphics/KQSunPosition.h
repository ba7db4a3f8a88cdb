#pragma once
// Where the sun stands for a time and a place, by NOAA's solar position formulas (the NOAA Solar
// Calculator's: Julian centuries from J2000, the sun's mean longitude and anomaly, the equation of
// centre, the apparent longitude, the obliquity, then declination, equation of time, hour angle,
// zenith and azimuth, and the calculator's atmospheric refraction). NOAA gives them as accurate
// to about a minute of time between ±72° of latitude, for years near 2000.
#include <cstdint>
#include <string>

struct TKQSunPosition {
  // Degrees clockwise from north (0 north, 90 east), as a map's top is north.
  double Azimuth = 0;
  // Degrees above the horizon, with the atmospheric refraction added (what is seen).
  double Elevation = 0;
  // Without the refraction.
  double GeometricElevation = 0;
  // The sun's declination, degrees, and the equation of time, minutes.
  double Declination = 0;
  double EquationOfTime = 0;
};

// The sun at `unixSeconds` (seconds since 1970-01-01T00:00 UTC) seen from latitude and longitude
// in degrees (north and east positive).
TKQSunPosition KQSunPositionAt(double unixSeconds, double latitude, double longitude);

// A date and time "YYYY-MM-DDTHH:MM[:SS]" followed by an offset from UTC ("Z", "+02:00",
// "-0530"; none: UTC) as seconds since 1970-01-01T00:00 UTC. Answers false, with the French reason
// in `error`, for anything else (a month 13, a 31 June, an hour 24...).
bool KQParseSunTime(const std::string& text, double& unixSeconds, std::string& error);
