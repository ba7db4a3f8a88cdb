#pragma once
// Where and how relumina-cli writes a picture: the writer chosen from the output's extension (or
// --format), the PNG level, 16-bit heights, and "-" for the standard output.
#include <string>

#include "KQCustomBitmap.h"
#include "KQImageFileIO.h"

struct TPictureOutput {
  std::string Extension;        // the writer's registry extension ("bmp", "png", ...)
  TKQImageWriteOptions Options; // PNG level, 16-bit heights
  bool ToStandardOutput = false;
};

// The writer for `output` ("-": the standard output): --format when given, else the output's
// extension, else BMP (also for "-" without --format: PNG). Raises UsageError before any work when
// no writer takes it (with the writable extensions), when --depth 16 meets a writer without 16-bit
// grey, or for a depth or level out of range. Empty texts: the defaults.
TPictureOutput ChoosePictureOutput(const std::string& output, const std::string& format, const std::string& depth,
                                   const std::string& pngLevel);

// Writes through the chosen writer: to the file (safe save: temporary file, then rename) or to the
// standard output. The picture lends its storage to the writer for the save.
void WritePicture(TKQCustomBitmap& picture, const std::string& output, const TPictureOutput& choice);

// --raw-size WxH and --raw-big-endian: the layout RAW heightmaps are read with (empty size: square).
void SetRawLayoutOptions(const std::string& size, bool bigEndian);
