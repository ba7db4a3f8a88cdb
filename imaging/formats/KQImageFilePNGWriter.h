#pragma once
// Portable Network Graphics writer (zlib): 8-bit grey when every pixel is grey and opaque, 8-bit
// RGB when every pixel is opaque, 8-bit RGBA otherwise; 16-bit grey from the 16-bit heights when
// asked. Rows are filtered one by one with the filter whose bytes sum smallest (as signed values),
// deflated at the level asked (6 by default; grey pictures up to level 6 with zlib's run-length
// matching, smaller and faster on heightmaps and lightmaps) and written as IDAT chunks of up to
// 1 MiB. Pictures of 4 Mi pixels and more are filtered and deflated in bands of about 1 MiB on the
// threads the program spares (KQParallel): the same bytes on any number of threads. No
// interlacing, no ancillary chunks. The PNG reader class writes through it (its WriteData), so one
// registry entry reads and writes PNG.
#include <cstdint>
#include <memory>
#include <string>

#include "KQImageFileIO.h"

// How the writer stores a picture.
enum TKQPNGWriteKind : uint8_t { pwkGrey8, pwkRGB8, pwkRGBA8, pwkGrey16 };

// The kind the picture gets: grey 16 when heights are asked, else the smallest 8-bit kind that
// keeps every pixel.
TKQPNGWriteKind KQPNGWriteKindOf(const TKQCustomBitmap& picture, bool heights16);

// Writes `picture` as a PNG file into `s`, following the options' level and Heights16.
void KQWritePNG(const TKQCustomBitmap& picture, TKQCustomBufferedStream& s, const TKQImageWriteOptions& options);
