#include "KQImageProbe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "KQImageFileIO.h"

namespace {
// Headers are small; a large window would only read pixels the probe never looks at.
constexpr int32_t kProbeBufferSize = 1 << 16;
} // namespace

TKQImageHeader ProbeImageFile(const std::string& fileName) {
  const std::string name = NormalizePathDelimiters(fileName);
  const TKQImageFileIOClass& readerClass = GetImageFileFormats().FindFromFileName(name);
  const std::unique_ptr<TKQCustomImageFileIO> reader = readerClass.Create(0, 0);
  if (!reader->ValidateFile(name, kProbeBufferSize)) reader->RaiseFormatRefused();
  const TKQRawImageDescription& d = reader->ImageDescription();
  TKQImageHeader header;
  // Some headers store a bottom-up picture's height as a negative number.
  header.Width = std::abs(d.Width());
  header.Height = std::abs(d.Height());
  header.BitCount = d.BitCount();
  struct stat st{};
  if (::stat(name.c_str(), &st) == 0) header.FileSize = int64_t(st.st_size);
  header.MemoryNeed = reader->LoadMemoryNeed(name, uint64_t(header.FileSize));
  return header;
}
