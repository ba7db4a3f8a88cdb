#pragma once
// Reading a window of a picture file without the rest: for formats that store their rows raw, each row of the
// window is found by a seek. The pixels and 16-bit heights of a window are those a load of the whole file
// gives there (red levels and heights exactly; the other channels as the format holds them, or grey). Files
// that cannot be read so (compressed, palettes, damaged or truncated files, other formats) are left to the
// whole-file load, which reports their problems.
#include <cstdint>
#include <memory>
#include <string>

#include "KQBitmap.h"

class TKQImageWindowReader {
public:
  virtual ~TKQImageWindowReader();
  int64_t Width() const { return FWidth; }
  int64_t Height() const { return FHeight; }
  // The file carries heights of more than 8 bits (the windows come with their 16-bit plane).
  bool Heights16() const { return FHeights16; }
  // Fills `into` (resized to w × h) with the window at (x, y), which must lie inside the picture (else
  // std::out_of_range); a file that shrank since it was opened raises EInvalidImageData ("Fin prématurée des
  // données de l'image").
  void Read(int64_t x, int64_t y, int64_t w, int64_t h, TKQBitmap& into);

protected:
  TKQImageWindowReader(int fd, int64_t width, int64_t height, bool heights16);
  // Decodes `count` pixels of file row `row` from x on into the row pointers.
  virtual void DecodeRow(const uint8_t* bytes, int64_t count, TKQColor* pixels, uint16_t* heights) const = 0;
  // Where the bytes of pixel x of picture row y start, and how many bytes a pixel takes.
  virtual int64_t Offset(int64_t x, int64_t y) const = 0;
  virtual int64_t PixelBytes() const = 0;

private:
  int FFd;
  int64_t FWidth, FHeight;
  bool FHeights16;
};

// The window reader of a file whose format and variant store raw rows: RAW heightmaps (with the default RAW
// layout, DefaultRAWLayout), binary PGM and PPM (P5, P6; 8 or 16-bit samples) and uncompressed 24- or 32-bit
// BMP with a 40-byte header; null for any other file (a missing one too: the whole-file load gives its
// message). Chosen by the extension, as the registry does.
std::unique_ptr<TKQImageWindowReader> OpenImageWindowReader(const std::string& fileName);
