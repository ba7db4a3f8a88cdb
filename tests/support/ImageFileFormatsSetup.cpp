// Every test runs with the picture formats registered, as the programs do at start: the bitmaps'
// LoadFromFile and SaveToFile reach the readers only once the registry exists.
#include <gtest/gtest.h>

#include "KQImageFileIO.h"

namespace {

class TImageFileFormatsEnvironment : public testing::Environment {
public:
  void SetUp() override { GetImageFileFormats(); }
};

[[maybe_unused]] testing::Environment* const gEnvironment =
    testing::AddGlobalTestEnvironment(new TImageFileFormatsEnvironment);

} // namespace
