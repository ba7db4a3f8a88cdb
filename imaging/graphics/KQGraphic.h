#pragma once
// The raster image model in one include: the pixel type, the pixel-format description, palettes,
// the bitmap classes and the frames of multi-image pictures. TKQBitmap and its processing helpers
// live in KQBitmap.h, which builds on this.
#include "KQColor.h"
#include "KQColorList.h"
#include "KQRawImageDescription.h"
#include "KQCustomBitmap.h"
#include "KQBitmapLayerList.h"
