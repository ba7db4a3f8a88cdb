// The GIF reader on arbitrary bytes; what it accepts is checked against the logical screen and
// composed the way a bitmap's load does it.
#include <cstddef>
#include <cstdint>

#include "FuzzHarness.h"
#include "KQBitmap.h"
#include "KQBitmapLayerList.h"
#include "KQImageFileGIF.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto loaded = FuzzLoad(TKQBitmapGIFImage::ClassType(), data, size);
  if (!loaded) return 0;
  const auto& reader = static_cast<const TKQBitmapGIFImage&>(*loaded);
  if (reader.Width() != reader.ScreenWidth() || reader.Height() != reader.ScreenHeight()) __builtin_trap();
  const TKQBitmapLayerList& layers = reader.Layers();
  if (layers.Count() < 1 || reader.ImageDescription().FrameCount() != layers.Count()) __builtin_trap();
  for (int32_t i = 0; i < layers.Count(); ++i) {
    const TKQCustomBitmap& frame = layers.GetItem(i)->Bitmap();
    if (frame.Width() > reader.Width() || frame.Height() > reader.Height()) __builtin_trap();
  }
  // Small pictures only: the composition is there to reach the clipping, not to spend time.
  if (int64_t(reader.Width()) * reader.Height() > kFuzzRoundTripPixels) return 0;
  const TKQBitmapLayerItem& first = *layers.GetItem(0);
  TKQBitmap composed(reader.Width(), reader.Height());
  composed.Clear(layers.BackgroundColor());
  composed.PutImage(first.Bitmap(), 0, 0, composed.Width(), composed.Height(), first.Left(), first.Top());
  return 0;
}
