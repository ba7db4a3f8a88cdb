// The presets the window and the command line offer: their names, the default first, and what a
// front end relies on in each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LightMapPresets.h"

namespace {

TEST(LightMapPresets, NamesLeadToTheirSettingsTheDefaultFirst) {
  const std::vector<std::string> names = LightMapPresetNames();
  EXPECT_EQ(names, (std::vector<std::string>{"lightmap", "hillshade", "soleil-et-ciel"}));
  EXPECT_EQ(names.front(), kDefaultLightMapPreset);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::optional<LightMapSettings> s = LightMapPreset(name);
    ASSERT_TRUE(s);
    // A front end shows one value for what both models have: it must not depend on the model.
    EXPECT_EQ(s->Edge.Shadow, s->Sun.Shadow);
    EXPECT_EQ(s->Edge.Angle, s->Sun.Angle);
    EXPECT_EQ(s->Edge.HMax, s->Sun.HMax);
    EXPECT_EQ(s->Edge.Light, s->Sun.Light);
    EXPECT_EQ(s->Edge.ExpMode, s->Sun.ExpMode);
  }
  for (const char* other : {"", "Lightmap", "hillshade ", "soleil"}) EXPECT_FALSE(LightMapPreset(other)) << other;
}

// The command line's tests compare each preset's pixels with the settings it stands for; these two
// fields of "soleil-et-ciel" are the sun model's horizons, which the pixels show only with them.
TEST(LightMapPresets, SunAndSkyHasItsSunSizeAndSky) {
  const LightMapSettings sky = *LightMapPreset("soleil-et-ciel");
  EXPECT_EQ(sky.Sun.SunSize, 1.5);
  EXPECT_EQ(sky.Sun.SkyLight, TKQColor::Create(80, 80, 80, 255));
}

} // namespace
