/*
 * Validates the texts that describe an output, then writes pictures accordingly.
 * ChoosePictureOutput turns those texts into a TPictureOutput or throws; WritePicture takes that
 * result and sends the picture to a file, or to the standard output through TStandardOutputStream.
 * SetRawLayoutOptions stands apart: it sets the default layout for RAW input.
 */
#include "PictureOutput.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "KQImageFileRAW.h"
#include "Options.h"
#include "platform/Ascii.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace {

std::string Joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& e : list) s += (s.empty() ? "" : ", ") + e;
  return s;
}

// The standard output as a stream that only goes forward (a pipe cannot seek): the buffered
// writer's seeks to where it already is are answered, any other is refused.
class TStandardOutputStream : public TStream {
public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const char* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    // write may take fewer bytes than asked or be interrupted by a signal (EINTR), so the loop
    // resumes at p + done until all are out.
    while (done < count) {
      const ssize_t n = ::write(STDOUT_FILENO, p + done, size_t(count - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EStreamError("impossible d'écrire sur la sortie standard : " + SystemErrorText(errno));
      done += n;
    }
    FPosition += done;
    return done;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // FPosition is never negative, so the -1 used for an origin at the end cannot match it and
    // that seek is refused. After 100 bytes, offset 100 from the beginning and offset 0 from the
    // current position both succeed.
    const int64_t target = origin == soCurrent ? FPosition + offset : origin == soBeginning ? offset : -1;
    return target == FPosition ? FPosition : -1;
  }

private:
  int64_t FPosition = 0;
};

} // namespace

TPictureOutput ChoosePictureOutput(const std::string& output, const std::string& format, const std::string& depth,
                                   const std::string& pngLevel) {
  TPictureOutput o;
  o.ToStandardOutput = output == "-";
  // --format wins over the file name. Lower case is needed by the exact comparisons below, so that
  // "PNG" counts as "png".
  o.Extension = AsciiLower(!format.empty() ? format : o.ToStandardOutput ? "png" : ExtractImageFileExtension(output));
  if (o.Extension.empty()) o.Extension = "bmp";
  const std::vector<std::string> writable = GetImageFileFormats().WritableExtensions();
  if (std::find(writable.begin(), writable.end(), o.Extension) == writable.end())
    throw UsageError((format.empty() ? "'" + output + "' : aucun écrivain pour ." : "--format : aucun écrivain pour ") +
                     o.Extension + " (formats écrits : " + Joined(writable) + ")");
  // An empty text leaves the level at the default of TKQImageWriteOptions.
  if (!pngLevel.empty()) o.Options.CompressionLevel = int32_t(ParseIntegerOption("--png-level", pngLevel, 0, 9));
  if (!depth.empty()) {
    const int64_t bits = ParseIntegerOption("--depth", depth, 8, 16);
    // The range check above lets 9 to 15 through; "12" is refused here.
    if (bits != 8 && bits != 16) throw UsageError("--depth : " + depth + " n'est ni 8 ni 16");
    o.Options.Heights16 = bits == 16;
  }
  if (o.Options.Heights16 && o.Extension != "png" && o.Extension != "pgm" && o.Extension != "tif" && o.Extension != "tiff")
    throw UsageError("--depth 16 écrit les hauteurs en gris 16 bits : en PNG, PGM ou TIF seulement, pas en ." + o.Extension);
  return o;
}

void WritePicture(TKQCustomBitmap& picture, const std::string& output, const TPictureOutput& choice) {
  if (choice.ToStandardOutput) {
    TStandardOutputStream out;
    SaveImageToStream(picture, out, choice.Extension, choice.Options);
    return;
  }
  // The extension is passed along with the name because --format may differ from the name's own.
  SaveImageFile(picture, output, choice.Options, choice.Extension);
}

void SetRawLayoutOptions(const std::string& size, bool bigEndian) {
  TKQRAWLayout layout;
  layout.BigEndian = bigEndian;
  if (!size.empty()) {
    // Splits at the first x: "1025x513" gives "1025" and "513". In "10x20x30" the second part is
    // "20x30", which ParseIntegerOption refuses.
    const size_t x = size.find_first_of("xX");
    if (x == std::string::npos)
      throw UsageError("--raw-size : '" + size + "' n'est pas LARGEURxHAUTEUR (par exemple 1025x513)");
    layout.Width = int32_t(ParseIntegerOption("--raw-size", size.substr(0, x), 1, INT32_MAX));
    layout.Height = int32_t(ParseIntegerOption("--raw-size", size.substr(x + 1), 1, INT32_MAX));
  }
  // Called without a size too, so that the byte order takes effect alone.
  SetDefaultRAWLayout(layout);
}
