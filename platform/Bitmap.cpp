/*
 * Copies a caller's raw 32-bit pixels into a shared bitmap handle, and writes such bitmaps out as
 * BMP. Creation checks layout, dimensions, buffer length and memory before copying, so the TBitmap
 * methods can index rows as tightly packed 4-byte pixels. An atomic ceiling, shared by the whole
 * process, caps the size of each new handle.
 */
#include "platform/Bitmap.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/ByteOrder.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Memory.h"
#include "platform/SafeFile.h"
#include "platform/Streams.h"

TRawImage TRawImage::BGRA32TopDown(int32_t width, int32_t height, const void* data, uint64_t dataSize) {
  TRawImage raw;
  raw.Width = width;
  raw.Height = height;
  raw.Data = static_cast<const uint8_t*>(data);
  raw.DataSize = dataSize;
  return raw;
}

namespace {

// The one layout accepted is B, G, R, A in memory with no row padding, which lets creation copy
// the buffer in one piece.
bool IsBGRA32TopDown(const TRawImage& r) {
  return r.BitsPerPixel == 32 && r.Depth == 32 && r.RedPrec == 8 && r.GreenPrec == 8 && r.BluePrec == 8 &&
         r.AlphaPrec == 8 && r.RedShift == 16 && r.GreenShift == 8 && r.BlueShift == 0 && r.AlphaShift == 24 &&
         r.BitOrderLsbFirst && r.ByteOrderLsbFirst && r.TopToBottom && r.LineEndBits == 32;
}

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kLcsSRgb = 0x73524742;  // 'sRGB'

// Zero means no ceiling.
std::atomic<uint64_t> gHandleCeiling{0};

bool MemoryFor(uint64_t bytes) {
  const uint64_t ceiling = gHandleCeiling.load();
  if (ceiling != 0 && bytes > ceiling) return false;
  // The first test keeps bytes + 8192 from wrapping round to a small number that would pass.
  return bytes < UINT64_MAX - 8192 && bytes + 8192 < AvailablePhysicalMemory();
}

} // namespace

void SetBitmapHandleCeiling(uint64_t bytes) { gHandleCeiling.store(bytes); }
uint64_t BitmapHandleCeiling() { return gHandleCeiling.load(); }

bool RawImage_CreateBitmaps(const TRawImage& raw, TBitmapHandle& bitmap, TBitmapHandle& mask, bool skipMask) {
  // Cleared before any check, so a failed call leaves both handles empty instead of holding an
  // earlier image.
  bitmap.reset();
  mask.reset();
  if (!IsBGRA32TopDown(raw) || raw.Width <= 0 || raw.Height <= 0 || !raw.Data) return false;
  const uint64_t bytes = uint64_t(raw.Width) * uint64_t(raw.Height) * 4;  // below 2^64
  if (raw.DataSize < bytes || !MemoryFor(bytes)) return false;
  // A mask plane would need a layout of its own; this platform takes none.
  if (raw.MaskBitsPerPixel != 0 && !skipMask) return false;
  // The memory test is only an estimate and the allocation can still fail; the output handle is
  // set only once the copy is complete.
  try {
    auto data = std::make_shared<TBitmapHandleData>();
    data->Width = raw.Width;
    data->Height = raw.Height;
    data->Bits.assign(raw.Data, raw.Data + bytes);
    bitmap = std::move(data);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Needs a non-empty bitmap and y within 0 .. height - 1, neither being checked here. The 64-bit
// product matters: 40000 x 40000 pixels span 6.4 billion bytes.
const uint8_t* TBitmap::ScanLine(int32_t y) const {
  return FHandle->Bits.data() + uint64_t(y) * uint64_t(FHandle->Width) * 4;
}

// Blue lands in the low byte and alpha in the top one.
uint32_t TBitmap::Pixel(int32_t x, int32_t y) const {
  const uint8_t* p = ScanLine(y) + uint64_t(x) * 4;
  return LoadLE32(p);
}

void TBitmap::SaveToStream(TStream& stream) const {
  if (Empty()) throw Exception("Impossible d'enregistrer une image vide");
  const uint64_t w = uint64_t(Width());
  const uint64_t h = uint64_t(Height());
  // One pixel with alpha below 255 is enough to keep the alpha channel and the longer header.
  bool opaque = true;
  for (uint64_t y = 0; y < h && opaque; ++y) {
    const uint8_t* row = ScanLine(int32_t(y));
    for (uint64_t x = 0; x < w; ++x)
      if (row[x * 4 + 3] != 255) {
        opaque = false;
        break;
      }
  }
  const uint32_t bits = opaque ? 24 : 32;
  const uint32_t headerSize = opaque ? kInfoHeaderSize : kV4HeaderSize;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so 16
  // bytes.
  const uint64_t rowBytes = (w * bits + 31) / 32 * 4;
  const uint64_t imageBytes = rowBytes * h;  // w, h < 2^31: below 2^64
  const uint64_t offset = kFileHeaderSize + headerSize;
  const uint64_t fileSize = offset + imageBytes;
  if (fileSize > UINT32_MAX)
    throw Exception(Format("Bitmap too large for a BMP file: %d x %d", Width(), Height()));

  // Sized for the longer header and zeroed, so fields not set below are written as 0; only the
  // first offset bytes go out, 54 or 122.
  uint8_t header[kFileHeaderSize + kV4HeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  StoreLE32(header + 2, uint32_t(fileSize));
  StoreLE32(header + 10, uint32_t(offset));
  uint8_t* info = header + kFileHeaderSize;
  StoreLE32(info + 0, headerSize);
  StoreLE32(info + 4, uint32_t(w));
  StoreLE32(info + 8, uint32_t(h));  // positive: rows stored bottom-up, which every reader takes
  StoreLE16(info + 12, 1);
  StoreLE16(info + 14, uint16_t(bits));
  StoreLE32(info + 16, opaque ? kBiRgb : kBiBitfields);
  StoreLE32(info + 20, uint32_t(imageBytes));
  if (!opaque) {
    StoreLE32(info + 40, 0x00FF0000);  // red
    StoreLE32(info + 44, 0x0000FF00);  // green
    StoreLE32(info + 48, 0x000000FF);  // blue
    StoreLE32(info + 52, 0xFF000000);  // alpha
    StoreLE32(info + 56, kLcsSRgb);
  }
  stream.WriteBuffer(header, int64_t(offset));

  // Rows are encoded into a block of about 1 MiB that goes out in one write.
  const uint64_t blockRows = std::clamp<uint64_t>((uint64_t(1) << 20) / rowBytes, 1, h);
  // A 3000-pixel opaque row takes 9000 bytes, giving blocks of 116 rows; a row above 1 MiB still
  // gets a block of one.
  std::vector<uint8_t> block(blockRows * rowBytes, 0);  // padding bytes stay 0
  uint64_t filled = 0;
  for (uint64_t i = 0; i < h; ++i) {
    // The last picture row goes first, matching the positive height in the header.
    const uint8_t* src = ScanLine(int32_t(h - 1 - i));
    uint8_t* line = block.data() + filled * rowBytes;
    if (opaque) {
      for (uint64_t x = 0; x < w; ++x) std::memcpy(line + x * 3, src + x * 4, 3);
    } else {
      std::memcpy(line, src, w * 4);
    }
    // The second condition flushes the final, partly filled block: 250 rows in blocks of 116 go
    // out as 116, 116 and 18.
    if (++filled == blockRows || i + 1 == h) {
      stream.WriteBuffer(block.data(), int64_t(filled * rowBytes));
      filled = 0;
    }
  }
}

void TBitmap::SaveToFile(const std::string& fileName) const {
  // Checked here as well, so that an empty bitmap raises before SafeWriteFile is called.
  if (Empty()) throw Exception("Impossible d'enregistrer une image vide");
  SafeWriteFile(fileName, [this](TStream& stream) { SaveToStream(stream); });
}
