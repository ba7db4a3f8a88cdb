// The sun's position by NOAA's formulas against an independent ephemeris: the values below are
// PyEphem 4.1.4's (VSOP87; Debian's python3-ephem), geometric with pressure = 0, apparent with
// 1010 hPa and 10 °C, computed once by
//   o = ephem.Observer(); o.lat, o.lon, o.date = LAT, LON, UTC; o.pressure = 0; s = ephem.Sun(o)
//   degrees(s.az), degrees(s.alt)
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "KQSunPosition.h"

namespace {

double UnixOf(const std::string& text) {
  double t = 0;
  std::string error;
  EXPECT_TRUE(KQParseSunTime(text, t, error)) << error;
  return t;
}

} // namespace

TEST(SunPosition, AgreesWithAnEphemerisOverSeasonsLatitudesAndHours) {
  struct TCase {
    const char* Time;
    double Latitude, Longitude;
    double Azimuth, Elevation, Apparent;
  };
  const TCase cases[] = {
      {"2027-06-21T15:00+02:00", 45.1885, 5.7245, 223.9213, 62.7111, 62.7194},    // Grenoble, summer afternoon
      {"2027-12-21T12:00Z", 51.4779, -0.0015, 180.4903, 15.0827, 15.1420},        // Greenwich, winter noon
      {"2027-03-20T00:30-06:00", 40.0, -105.0, 345.4915, -49.3182, -49.3182},     // Boulder, night
      {"2027-09-24T06:00+10:00", -33.8688, 151.2093, 88.4428, 2.7223, 2.9623},    // Sydney, sunrise
      {"2027-01-15T15:45:00", 64.1466, -21.9426, 209.6069, 1.2284, 1.5679},       // Reykjavik, low winter sun
      {"2027-07-04T12:20-0500", 19.4326, -99.1332, 76.1701, 70.8248, 70.8304},    // Mexico City, high sun
      {"2026-11-03T12:00Z", 0.0, 0.0, 194.8313, 74.3130, 74.3175},                // equator
      {"2028-02-11T21:00+09:00", 35.0, 135.0, 283.0846, -41.7275, -41.7275},      // Japan, a leap year's night
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Time);
    const TKQSunPosition p = KQSunPositionAt(UnixOf(c.Time), c.Latitude, c.Longitude);
    // NOAA's series against the ephemeris: elevations within 0.01°, azimuths within 0.02° of the sky.
    EXPECT_NEAR(p.GeometricElevation, c.Elevation, 0.01);
    EXPECT_NEAR(p.Azimuth, c.Azimuth, 0.02 / std::max(0.05, std::cos(c.Elevation * 3.14159265358979 / 180)));
    // The calculator's refraction is a fit of the standard one: within 0.02° from 1° up.
    EXPECT_NEAR(p.Elevation, c.Apparent, c.Apparent > 1 ? 0.02 : 0.2);
  }
}

TEST(SunPosition, TimesParseWithTheirOffsetAndBadOnesAreRefused) {
  // The same instant written four ways.
  const double utc = UnixOf("2027-06-21T13:00Z");
  EXPECT_EQ(utc, 1813582800.0);
  for (const char* same : {"2027-06-21T15:00+02:00", "2027-06-21T13:00", "2027-06-21T08:30:00-0430", "2027-06-21 13:00:00z"})
    EXPECT_EQ(UnixOf(same), utc) << same;
  EXPECT_EQ(UnixOf("2028-02-29T00:00Z") - UnixOf("2028-02-28T00:00Z"), 86400.0);
  for (const char* bad : {"2027-06-31T12:00", "2027-02-29T12:00", "2027-13-01T12:00", "2027-06-21T24:00",
                          "2027-06-21T12:60", "2027-06-21", "2027-06-21T12:00+2", "2027-06-21T12:00+15:00",
                          "2027-06-21T12:00 ", "27-06-21T12:00", ""}) {
    double t = 0;
    std::string error;
    EXPECT_FALSE(KQParseSunTime(bad, t, error)) << bad;
    EXPECT_NE(error.find("n'est pas une date et heure"), std::string::npos) << bad;
  }
}
