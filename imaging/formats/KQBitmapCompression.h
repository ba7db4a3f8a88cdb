#pragma once
// Decoders that expand the compressed pixel data of a file while a bitmap reads it: the base
// class and the PCX run-length decoder.
#include <cstdint>

#include "KQClasses.h"
#include "KQCustomBitmap.h"

// Reads through the data stream of the bitmap (the reader) it was created for. The hooks around
// the two operations are part of the interface but nothing calls them.
class TKQCustomBitmapEncoder : public TKQUpdateAbleObject {
public:
  explicit TKQCustomBitmapEncoder(TKQCustomBitmap& bitmap) : FBitmap(bitmap) {}
  ~TKQCustomBitmapEncoder() override = default;

  virtual void DecodeInit() {}
  // Fills `count` bytes of `buffer` from the data stream; answers how many it stored, fewer than
  // `count` only when the data ended first (the rest of the buffer is left as it was).
  virtual int64_t Decode(uint8_t* buffer, int64_t count) = 0;
  virtual void DecodeEnd() {}
  virtual void EncodeInit() {}
  virtual void Encode(const uint8_t* buffer, int64_t count) = 0;
  virtual void EncodeEnd() {}

  TKQCustomBitmap& Bitmap() const { return FBitmap; }

private:
  TKQCustomBitmap& FBitmap;
};

// ZSoft PCX run-length data: a byte with both top bits set is a run of (byte and 63) copies of
// the byte after it; any other byte stands for itself. Runs may cross scan lines and planes.
class TKQDataEncoderRLE_PCX : public TKQCustomBitmapEncoder {
public:
  explicit TKQDataEncoderRLE_PCX(TKQCustomBitmap& bitmap) : TKQCustomBitmapEncoder(bitmap) {}

  // A run longer than what is left of `count` is cut; a run of length 0 still takes its value
  // byte. Stops at the end of the data, also between a run byte and its value.
  int64_t Decode(uint8_t* buffer, int64_t count) override;
  // This system writes no PCX files.
  void Encode(const uint8_t* buffer, int64_t count) override;
};
