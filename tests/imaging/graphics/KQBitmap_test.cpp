/*
 * Exercises the bitmap classes from creation through resizing, copying and storage hand-over to
 * pixel drawing. Fill and Pattern give each test pixels that can be recomputed from position and
 * seed, so a result is compared either with the formula, with a second bitmap through SamePixels,
 * or with ExpectedCopy, a slow per-pixel definition of a rectangle copy. PutImage and DrawPixel
 * share one table of draw and alpha modes. Refusal tests lower a memory ceiling inside a scope,
 * expect an exception and then check that the old state is intact. Many tests switch clipping off
 * before reading back, because the clip rectangle affects pixel access but not scan lines.
 */
#include "KQBitmap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "CeilingGuard.h"
#include "KQBitmapLayerList.h"
#include "KQSystem.h"
#include "TestTempDir.h"
#include "platform/Exception.h"

namespace {

// A different colour for every pixel and every seed.
TKQColor Pattern(int32_t x, int32_t y, uint8_t seed) {
  // Channels wrap modulo 256 through the casts. Pattern(6, 7, 1) is red 43, green 92, blue 45,
  // alpha 53. Alpha takes no part of the seed and starts at 40, so small test bitmaps have no
  // fully transparent pixels.
  return TKQColor::Create(uint8_t(x * 7 + seed), uint8_t(y * 13 + seed), uint8_t(x * y + seed * 3),
                          uint8_t(x + y + 40));
}

// Writes through scan lines, which touches the colour buffer alone: a palette-index plane, if
// there is one, keeps its old indices.
void Fill(TKQCustomBitmap& b, uint8_t seed) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) b.GetScanLine(y)[x] = Pattern(x, y, seed);
}

// Every pixel compared, the first difference reported.
::testing::AssertionResult SamePixels(const TKQCustomBitmap& a, const TKQCustomBitmap& b) {
  // Sizes must be settled first: the loops below run over the extent of a and would read past the
  // rows of a smaller b.
  if (a.Width() != b.Width() || a.Height() != b.Height())
    return ::testing::AssertionFailure() << a.Width() << "x" << a.Height() << " vs " << b.Width() << "x"
                                         << b.Height();
  // Goes row by row, so the pixel reported is the topmost difference, and the leftmost one in that
  // row.
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (a.GetScanLine(y)[x] != b.GetScanLine(y)[x])
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

TEST(KQCustomBitmap, ValuesAtCreation) {
  const TKQBitmap b(3, 2);
  EXPECT_EQ(b.ImageDescription().Width(), 3);
  EXPECT_EQ(b.ImageDescription().Height(), 2);
  EXPECT_EQ(b.ImageDescription().BitsPerPixel(), 32);
  // Red sits in bits 16 to 23 of the pixel value, above green and blue.
  EXPECT_EQ(b.ImageDescription().BitFields().Red.Shift, 16u);
  EXPECT_FALSE(b.UsePalette());
  EXPECT_EQ(b.PaletteIndexPlane(), nullptr);
  EXPECT_EQ(b.Palette().Count(), 0);
  EXPECT_EQ(b.Layers().Count(), 0);
  EXPECT_FALSE(b.Premultiplied());
  EXPECT_EQ(b.Mask(), nullptr);
  EXPECT_FALSE(b.UseMask());
  const TKQBitmap one;
  EXPECT_EQ(one.Width(), 1);
  EXPECT_EQ(one.Height(), 1);
}

// ---------------------------------------------------------------------------------------------
// Place in the object model

TEST(KQCustomBitmap, SizeChangesAreNotified) {
  TKQUpdateAbleObject owner;
  int ownerCalls = 0;
  owner.SetOnNotifyChange([&](TObject*) { ++ownerCalls; });
  TKQBitmap b(&owner, 2, 2);
  EXPECT_EQ(b.Owner(), &owner);
  int calls = 0;
  // Holds the pixel as it was when the notification ran. Reading it after Assign would not show
  // whether the listener was called before or after the pixels were copied.
  TKQColor seen{};
  b.SetOnNotifyChange([&](TObject* sender) {
    EXPECT_EQ(sender, &b);
    ++calls;
    seen = b.GetPixel(0, 0);
  });
  // Reset here so that only the size changes below are counted, whatever the construction with an
  // owner may have reported.
  ownerCalls = 0;
  b.SetSize(3, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ownerCalls, 1);
  // A negative extent counts by its absolute value, so -3 is 3 and nothing changes: no
  // notification is due.
  b.SetSize(-3, 3); // the same size
  EXPECT_EQ(calls, 1);
  // Inside BeginUpdate and EndUpdate the change is held back, then told once by EndUpdate.
  b.BeginUpdate();
  b.SetSize(4, 4);
  EXPECT_EQ(calls, 1);
  b.EndUpdate();
  EXPECT_EQ(calls, 2);

  // Assign tells its size change once the new pixels are in place.
  TKQBitmap src(5, 1);
  src.Clear(TKQColor::Create(7, 7, 7));
  b.Assign(src);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, TKQColor::Create(7, 7, 7));
}

TEST(KQCustomBitmap, AssignCopiesTheDataFilePart) {
  TTestTempDir dir;
  const std::string name = dir.File("frame.raw");
  TTestTempDir::WriteFile(name, "xyz");
  TKQBitmap src(2, 2);
  // The qualified call picks the base class version on purpose. The file holds just "xyz", which
  // is no picture to decode.
  src.TKQCustomDataFile::LoadFromFile(name); // the data-file behaviour: names set, nothing decoded
  EXPECT_EQ(src.FileName(), "frame.raw");
  src.DataFormatDesc().SetName("GIF");
  src.DataFormatDesc().SetFormatCode(4);
  TKQBitmap dst;
  dst.Assign(src);
  EXPECT_EQ(dst.FileName(), "frame.raw");
  EXPECT_EQ(dst.FullFileName(), src.FullFileName());
  EXPECT_EQ(dst.DataFormatDesc().Name(), "GIF");
  EXPECT_EQ(dst.DataFormatDesc().FormatCode(), 4);

  // From a data file that is not a bitmap: only the data-file part.
  TKQCustomDataFile file;
  file.DataFormatDesc().SetName("Text");
  // The first Assign made dst 2 × 2, so (1, 1) exists. The marked pixel then shows that assigning
  // a plain data file leaves size and pixels alone.
  dst.SetPixel(1, 1, TKQColor::Create(3, 3, 3));
  dst.Assign(file);
  EXPECT_EQ(dst.DataFormatDesc().Name(), "Text");
  EXPECT_EQ(dst.Width(), 2);
  EXPECT_EQ(dst.GetPixel(1, 1), TKQColor::Create(3, 3, 3));

  EXPECT_THROW(dst.LoadFromFile(dir.File("missing.bmp")), Exception);
}

TEST(KQCustomBitmap, TakeOverMovesEverythingWithoutCopying) {
  TTestTempDir dir;
  const std::string name = dir.File("frame.raw");
  TTestTempDir::WriteFile(name, "xyz");
  TKQCustomBitmap src(3, 2);
  src.TKQCustomDataFile::LoadFromFile(name);
  src.DataFormatDesc().SetName("GIF");
  src.Clear(TKQColor::Create(9, 8, 7));
  // The index plane exists only while the palette is in use, so this has to come before the index
  // scan line is written.
  src.SetUsePalette(true);
  src.GetPaletteIndexScanLine(1)[2] = 5;
  src.Palette().Add(TKQColor::Create(1, 2, 3));
  src.ImageDescription().SetFrameCount(2);
  src.SetPremultiplied(true);
  src.Layers().AddNew()->SetDelay(70);
  src.Layers().SetBackgroundColor(TKQColor::Create(0, 0, 90));
  // Heights are a separate optional plane and need allocating before HeightScanLine is used. 65535
  // is the largest value a 16-bit height can hold.
  src.AllocateHeights16();
  src.HeightScanLine(1)[2] = 65535;
  // Addresses are noted before the hand-over, since equal contents alone could not tell a moved
  // buffer from a copied one.
  const TKQColor* pixels = src.Pixels();
  const uint8_t* indices = src.PaletteIndexPlane();
  const uint16_t* heights = src.HeightScanLine(0);

  TKQBitmap dst(5, 5);
  int changes = 0;
  dst.SetOnNotifyChange([&](TObject*) { ++changes; });
  dst.TakeOver(std::move(src));
  EXPECT_EQ(dst.Pixels(), pixels); // the same buffer, not a copy
  EXPECT_EQ(dst.PaletteIndexPlane(), indices);
  ASSERT_TRUE(dst.HasHeights16());
  EXPECT_EQ(dst.HeightScanLine(0), heights);
  EXPECT_EQ(dst.HeightScanLine(1)[2], 65535);
  ASSERT_EQ(dst.Width(), 3);
  ASSERT_EQ(dst.Height(), 2);
  // Derived values have to travel with the buffer. For 3 × 2 pixels MaxHeight is 2 - 1 = 1 and
  // Size is 3 × 2 × 4 = 24 bytes. The clip rectangle has inclusive right and bottom edges, so the
  // full area is (0, 0) to (2, 1).
  EXPECT_EQ(dst.MaxHeight(), 1);
  EXPECT_EQ(dst.Size(), 24);
  EXPECT_EQ(dst.ClipRect(), (TKQRect{0, 0, 2, 1}));
  EXPECT_EQ(dst.GetPixel(2, 1), TKQColor::Create(9, 8, 7));
  EXPECT_TRUE(dst.UsePalette());
  EXPECT_EQ(dst.GetPaletteIndexScanLine(1)[2], 5);
  EXPECT_EQ(dst.Palette().Count(), 1);
  EXPECT_EQ(dst.ImageDescription().FrameCount(), 2);
  EXPECT_TRUE(dst.Premultiplied());
  ASSERT_EQ(dst.Layers().Count(), 1);
  EXPECT_EQ(dst.Layers().GetItem(0)->Delay(), 70);
  EXPECT_EQ(dst.Layers().BackgroundColor(), TKQColor::Create(0, 0, 90));
  EXPECT_EQ(dst.FileName(), "frame.raw");
  EXPECT_EQ(dst.DataFormatDesc().Name(), "GIF");
  // One notification covers the whole hand-over, although size, planes, layers and description all
  // changed.
  EXPECT_EQ(changes, 1);
  // The source holds the previous storage, still a sound bitmap.
  EXPECT_EQ(src.Width(), 5);
  // Using src after std::move is deliberate: TakeOver swaps, so src now owns the former 5 × 5
  // storage of dst, with its empty layer list and no heights. Pixel (4, 4) is the last one of that
  // buffer.
  EXPECT_EQ(src.Layers().Count(), 0);
  EXPECT_FALSE(src.HasHeights16());
  src.SetPixel(4, 4, TKQColor::Create(1, 1, 1));
  dst.TakeOver(std::move(dst)); // from itself: nothing happens
  EXPECT_EQ(dst.Pixels(), pixels);
}

// Assign copies member by member what SwapStorage (and so TakeOver) hands over in one list: a
// member added to one and forgotten in the other shows here as two different bitmaps.
TEST(KQCustomBitmap, AssignAndTakeOverGiveTheSameBitmap) {
  // Gives two bitmaps the same content, with values that a fresh bitmap does not have. A member
  // left out by either path would then keep its default and fail a check below.
  const auto make = [](TKQCustomBitmap& b) {
    b.SetSize(3, 2);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) b.SetPixel(x, y, Pattern(x, y, 4));
    b.SetUsePalette(true);
    b.GetPaletteIndexScanLine(1)[2] = 5;
    b.Palette().Add(TKQColor::Create(1, 2, 3));
    b.ImageDescription().SetFrameCount(2);
    b.ImageDescription().SetInterlaced(true);
    b.SetPremultiplied(true);
    b.SetClipping(true);
    b.SetClipRect(TKQRect{1, 0, 2, 1});
    b.Layers().AddNew()->SetDelay(70);
    b.Layers().SetBackgroundColor(TKQColor::Create(0, 0, 90));
    b.AllocateHeights16();
    b.HeightScanLine(1)[1] = 40000;
  };
  TKQCustomBitmap source, moved;
  make(source);
  make(moved);
  // The targets start larger than the 3 × 2 source, so a derived member that was not carried over
  // would stay visibly stale: MaxWidth, for instance, would still be 4 instead of 2.
  TKQCustomBitmap assigned(5, 4), takenOver(5, 4);
  assigned.Assign(source);
  takenOver.TakeOver(std::move(moved));
  for (const TKQCustomBitmap* b : {&assigned, &takenOver}) {
    SCOPED_TRACE(b == &assigned ? "Assign" : "TakeOver");
    ASSERT_EQ(b->Width(), 3);
    ASSERT_EQ(b->Height(), 2);
    EXPECT_EQ(b->MaxWidth(), source.MaxWidth());
    EXPECT_EQ(b->MaxHeight(), source.MaxHeight());
    EXPECT_EQ(b->Size(), source.Size());
    EXPECT_EQ(b->MaxSize(), source.MaxSize());
    EXPECT_EQ(b->CenterX(), source.CenterX());
    EXPECT_EQ(b->CenterY(), source.CenterY());
    EXPECT_EQ(b->LineSize(), source.LineSize());
    // Scan lines are read directly because clipping is on here and its rectangle leaves out column
    // 0.
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(b->GetScanLine(y)[x], Pattern(x, y, 4)) << x << "," << y;
    ASSERT_TRUE(b->UsePalette());
    EXPECT_EQ(b->GetPaletteIndexScanLine(1)[2], 5);
    ASSERT_EQ(b->Palette().Count(), 1);
    EXPECT_EQ(b->Palette().GetColor(0), TKQColor::Create(1, 2, 3));
    EXPECT_EQ(b->ImageDescription().FrameCount(), 2);
    EXPECT_TRUE(b->ImageDescription().Interlaced());
    EXPECT_TRUE(b->Premultiplied());
    EXPECT_TRUE(b->Clipping());
    EXPECT_EQ(b->ClipRect(), (TKQRect{1, 0, 2, 1}));
    ASSERT_EQ(b->Layers().Count(), 1);
    EXPECT_EQ(b->Layers().GetItem(0)->Delay(), 70);
    EXPECT_EQ(b->Layers().BackgroundColor(), TKQColor::Create(0, 0, 90));
    ASSERT_TRUE(b->HasHeights16());
    EXPECT_EQ(b->HeightScanLine(1)[1], 40000);
    // A height that was not written reads 0, so the whole plane arrived, not just the one marked
    // cell.
    EXPECT_EQ(b->HeightScanLine(0)[0], 0);
  }
}

TEST(KQCustomBitmap, TakeOverRefusedByTheBudgetChangesNothing) {
  const uint64_t frame = TKQCustomBitmap::StorageBytes(100, 100, false);
  TKQBitmapLayerList list;
  TKQBitmapLayerItem* item = list.AddNew();
  // The bitmap belongs to a layer of the list, and the list's StorageBytes counts its storage.
  // That is what makes taking over a foreign buffer a matter for the budget even though no pixels
  // are copied.
  item->Bitmap().SetSize(10, 10);
  item->Bitmap().Clear(TKQColor::Create(4, 4, 4));
  TKQCustomBitmap big(100, 100);
  {
    // One byte less than the frame needs is the tightest ceiling that must refuse it. The guard
    // covers just this block, so the same hand-over can succeed afterwards.
    CeilingGuard ceiling(frame - 1);
    EXPECT_THROW(item->Bitmap().TakeOver(std::move(big)), Exception);
  }
  EXPECT_EQ(item->Bitmap().Width(), 10);
  EXPECT_EQ(item->Bitmap().GetPixel(9, 9), TKQColor::Create(4, 4, 4));
  // The refused source still owns its 100 × 100 storage. This matters because big is handed over
  // again below.
  EXPECT_EQ(big.Width(), 100);
  EXPECT_EQ(list.StorageBytes(), TKQCustomBitmap::StorageBytes(10, 10, false));
  // Accepted: the budget counts the new storage.
  item->Bitmap().TakeOver(std::move(big));
  // The total equals the new frame alone: the 10 × 10 storage that went to big is no longer
  // charged to the list.
  EXPECT_EQ(list.StorageBytes(), frame);

  // A bitmap with a mask flag keeps its own when refused, and takes the source's when accepted.
  TKQBitmap masked(10, 10);
  // Outside a layer list the bitmap is given a budget explicitly, so that the incoming storage is
  // counted against the ceiling here too.
  masked.SetStorageBudget(std::make_shared<TKQStorageBudget>());
  TKQBitmap bigMasked(100, 100);
  // The flags of source and target differ, so the checks below show which one survived. A flag
  // swapped ahead of the refusal would appear as true in masked.
  bigMasked.SetUseMask(true);
  {
    CeilingGuard ceiling(frame - 1);
    EXPECT_THROW(masked.TakeOver(std::move(bigMasked)), Exception);
  }
  EXPECT_FALSE(masked.UseMask());
  EXPECT_EQ(masked.Width(), 10);
  masked.TakeOver(std::move(bigMasked));
  EXPECT_TRUE(masked.UseMask());
  EXPECT_EQ(masked.Width(), 100);
}

TEST(KQCustomBitmap, CreateSiblingKeepsTheClass) {
  TKQUpdateAbleObject owner;
  const TKQCustomBitmap custom(4, 4);
  const TKQBitmap bitmap(4, 4);
  const auto a = custom.CreateSibling(&owner);
  const auto b = bitmap.CreateSibling(nullptr);
  // typeid on the dereferenced object yields its dynamic class, so a sibling built as the base
  // class for a TKQBitmap would be caught.
  EXPECT_EQ(typeid(*a), typeid(TKQCustomBitmap));
  EXPECT_EQ(typeid(*b), typeid(TKQBitmap));
  EXPECT_EQ(a->Owner(), &owner);
  // A sibling takes over the class but not the size: it is 1 × 1 although its model is 4 × 4.
  EXPECT_EQ(static_cast<const TKQCustomBitmap&>(*a).Width(), 1);
  EXPECT_EQ(static_cast<const TKQBitmap&>(*b).Height(), 1);
}

// ---------------------------------------------------------------------------------------------
// Palette-index plane

TEST(KQCustomBitmap, PaletteIndexPlane) {
  TKQCustomBitmap b(4, 3);
  b.SetPixelIndex(1, 1, 2); // no plane: dropped
  EXPECT_EQ(b.GetPixelIndex(1, 1), 0);
  EXPECT_EQ(b.GetPixel(1, 1), clrTransparent);

  b.Palette().Add(TKQColor::Create(10, 0, 0));
  b.Palette().Add(TKQColor::Create(0, 20, 0));
  b.Palette().Add(TKQColor::Create(0, 0, 30));
  // Switching the palette on allocates the plane, cleared to index 0 for all 4 × 3 = 12 pixels.
  b.SetUsePalette(true);
  ASSERT_NE(b.PaletteIndexPlane(), nullptr);
  for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(b.PaletteIndexPlane()[i], 0);

  // SetPixelIndex stores the index and writes the palette's colour into the pixel as well: index 2
  // is the third entry, (0, 0, 30).
  b.SetPixelIndex(3, 2, 2);
  EXPECT_EQ(b.GetPixelIndex(3, 2), 2);
  EXPECT_EQ(b.GetPixel(3, 2), TKQColor::Create(0, 0, 30));
  EXPECT_EQ(b.GetPaletteIndexScanLine(2)[3], 2);
  b.SetPixelIndex(0, 0, 200); // past the palette's end
  // The index is kept as given even though the palette has three entries. Only the colour falls
  // back to transparent.
  EXPECT_EQ(b.GetPixelIndex(0, 0), 200);
  EXPECT_EQ(b.GetPixel(0, 0), clrTransparent);

  // Outside the bitmap or the clip rectangle: reads 0, writes dropped.
  b.SetPixelIndex(4, 0, 1);
  b.SetPixelIndex(-1, 0, 1);
  EXPECT_EQ(b.GetPixelIndex(4, 0), 0);
  EXPECT_EQ(b.GetPixelIndex(0, -1), 0);
  b.SetClipping(true);
  // With inclusive edges this rectangle covers 2 × 2 pixels, so (3, 2), which holds index 2, reads
  // as 0 while clipping is on.
  b.SetClipRect({0, 0, 1, 1});
  EXPECT_EQ(b.GetPixelIndex(3, 2), 0);
  b.SetPixelIndex(2, 2, 1);
  // Clipping goes off before the check, because a clipped read returns 0 in any case and would
  // hide a write that got through.
  b.SetClipping(false);
  EXPECT_EQ(b.GetPixelIndex(2, 2), 0);

  // A new size gives a new, cleared plane.
  b.SetSize(5, 5);
  ASSERT_NE(b.PaletteIndexPlane(), nullptr);
  for (int64_t i = 0; i < 25; ++i) ASSERT_EQ(b.PaletteIndexPlane()[i], 0);
  // The palette itself outlives the resize; index 1 still gives the second colour.
  b.SetPixelIndex(4, 4, 1);
  EXPECT_EQ(b.GetPixel(4, 4), TKQColor::Create(0, 20, 0));

  b.SetUsePalette(false);
  EXPECT_EQ(b.PaletteIndexPlane(), nullptr);
  EXPECT_EQ(b.GetPixelIndex(4, 4), 0);
}

TEST(KQCustomBitmap, RefusedSizeKeepsPixelsAndPlane) {
  TKQCustomBitmap b(8, 8);
  b.SetUsePalette(true);
  // Fill comes before SetPixelIndex, which then replaces the colour of (7, 7). In the other order
  // Fill would overwrite it.
  Fill(b, 1);
  b.SetPixelIndex(7, 7, 9);
  {
    // A 64 × 64 bitmap needs 64 × 64 × 4 = 16384 bytes for its pixels and the ceiling is 16383, so
    // the colour buffer is already too much without the index plane.
    CeilingGuard ceiling(64 * 64 * 4 - 1);
    EXPECT_THROW(b.SetSize(64, 64), Exception);
  }
  EXPECT_EQ(b.Width(), 8);
  EXPECT_EQ(b.Height(), 8);
  EXPECT_EQ(b.ClipRect().Right, 7);
  EXPECT_EQ(b.GetPixelIndex(7, 7), 9);
  EXPECT_EQ(b.GetPixel(7, 7), clrTransparent); // the empty palette's fallback
  // This pixel has index 0 and the palette is empty, yet its filled colour is returned: GetPixel
  // reads the stored colour and does not look the index up again.
  EXPECT_EQ(b.GetPixel(6, 7), Pattern(6, 7, 1));
}

// ---------------------------------------------------------------------------------------------
// Assign and CreateClone

struct AssignCase {
  // Sizes of source and destination, given separately so that the copy can shrink, keep or enlarge
  // the destination's storage.
  int32_t SrcW, SrcH, DstW, DstH;
  bool SrcPalette, DstPalette;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter in failure messages, so it has to stay in the namespace of AssignCase.
void PrintTo(const AssignCase& c, std::ostream* os) {
  *os << c.SrcW << "x" << c.SrcH << (c.SrcPalette ? " with plane" : "") << " into " << c.DstW << "x" << c.DstH
      << (c.DstPalette ? " with plane" : "");
}

class KQCustomBitmapAssign : public ::testing::TestWithParam<AssignCase> {};

TEST_P(KQCustomBitmapAssign, CopiesEverything) {
  const AssignCase& c = GetParam();
  TKQCustomBitmap src(c.SrcW, c.SrcH);
  Fill(src, 5);
  // The description gets 24 bits per pixel, unlike the 32 of a new bitmap, so a description
  // rebuilt from the size instead of copied would be noticed.
  src.ImageDescription().Init(c.SrcW, c.SrcH, 24);
  src.ImageDescription().SetTransparentColor(TKQColor::Create(1, 2, 3));
  src.ImageDescription().SetPaletteCount(3);
  src.SetClipping(true);
  // The rectangle has to fit the smallest source, 7 × 5: its right edge 3 and bottom edge 4 lie
  // within columns 0 to 6 and rows 0 to 4.
  src.SetClipRect({1, 2, 3, 4});
  src.SetPremultiplied(true);
  src.Palette().Add(TKQColor::Create(9, 9, 9));
  if (c.SrcPalette) {
    src.SetUsePalette(true);
    // Indices go in through scan lines, not SetPixelIndex: clipping is already on and would drop
    // those outside the rectangle, and SetPixelIndex would also replace the colours written by
    // Fill.
    for (int32_t y = 0; y < c.SrcH; ++y)
      for (int32_t x = 0; x < c.SrcW; ++x) src.GetPaletteIndexScanLine(y)[x] = uint8_t(x + y);
  }
  src.Layers().AddNew()->SetDelay(70);

  TKQCustomBitmap dst(c.DstW, c.DstH);
  Fill(dst, 99);
  dst.SetUsePalette(c.DstPalette);
  // Two layers against the source's one: the count of 1 checked below proves that layers are
  // replaced, not appended or merged.
  dst.Layers().AddNew();
  dst.Layers().AddNew();
  dst.Assign(src);

  EXPECT_TRUE(SamePixels(dst, src));
  EXPECT_TRUE(dst.Clipping());
  EXPECT_EQ(dst.ClipRect(), (TKQRect{1, 2, 3, 4}));
  EXPECT_TRUE(dst.Premultiplied());
  EXPECT_EQ(dst.ImageDescription().BitsPerPixel(), 24);
  EXPECT_EQ(dst.ImageDescription().Width(), c.SrcW);
  EXPECT_EQ(dst.ImageDescription().TransparentColor(), TKQColor::Create(1, 2, 3));
  EXPECT_EQ(dst.ImageDescription().PaletteCount(), 3);
  ASSERT_EQ(dst.Palette().Count(), 1);
  EXPECT_EQ(dst.Palette().GetColor(0), TKQColor::Create(9, 9, 9));
  ASSERT_EQ(dst.Layers().Count(), 1);
  EXPECT_EQ(dst.Layers().GetItem(0)->Delay(), 70);
  EXPECT_EQ(dst.UsePalette(), c.SrcPalette);
  if (c.SrcPalette) {
    ASSERT_NE(dst.PaletteIndexPlane(), nullptr);
    // Assign copied the clipping state too. Left on, GetPixelIndex would return 0 outside the
    // rectangle.
    dst.SetClipping(false);
    for (int32_t y = 0; y < c.SrcH; ++y)
      for (int32_t x = 0; x < c.SrcW; ++x) ASSERT_EQ(dst.GetPixelIndex(x, y), uint8_t(x + y));
  } else {
    EXPECT_EQ(dst.PaletteIndexPlane(), nullptr);
  }
  // A copy, not a share.
  src.SetPixel(0, 0, TKQColor::Create(1, 1, 1, 1));
  dst.SetClipping(false);
  EXPECT_EQ(dst.GetPixel(0, 0), Pattern(0, 0, 5));
}

// The destination goes from larger to smaller, keeps its size, or grows from 3 × 3 to 7 × 5. The
// equal-size rows matter because there the index plane must come or go without a change of size to
// trigger it.
INSTANTIATE_TEST_SUITE_P(Sizes, KQCustomBitmapAssign,
                         ::testing::Values(AssignCase{10, 20, 256, 256, false, false},
                                           AssignCase{10, 20, 256, 256, true, false},
                                           AssignCase{10, 20, 10, 20, true, false}, // same size, plane added
                                           AssignCase{10, 20, 10, 20, false, true}, // same size, plane dropped
                                           AssignCase{7, 5, 3, 3, true, true}));

TEST(KQCustomBitmap, AssignToItselfChangesNothing) {
  TKQBitmap b(6, 4);
  Fill(b, 3);
  b.SetUsePalette(true);
  b.SetPixelIndex(5, 3, 4);
  b.Layers().AddNew()->SetLeft(12);
  // A reference taken before the self-assignment, since b has nothing else to be compared with
  // afterwards.
  TKQBitmap copy;
  copy.Assign(b);
  b.Assign(b);
  EXPECT_TRUE(SamePixels(b, copy));
  EXPECT_EQ(b.GetPixelIndex(5, 3), 4);
  ASSERT_EQ(b.Layers().Count(), 1);
  EXPECT_EQ(b.Layers().GetItem(0)->Left(), 12);
}

TEST(KQCustomBitmap, RefusedAssignChangesNothing) {
  TKQCustomBitmap big(100, 100);
  big.Layers().AddNew()->Bitmap().SetSize(50, 50);
  TKQCustomBitmap small(3, 3);
  Fill(small, 8);
  small.SetClipping(true);
  small.Layers().AddNew()->SetDelay(5);
  // Set once both bitmaps exist. The 100 × 100 source needs 40000 bytes for its pixels, twice the
  // ceiling, while its 50 × 50 layer would fit with 10000.
  CeilingGuard ceiling(20000);
  EXPECT_THROW(small.Assign(big), Exception);
  // Assign has many members to copy, so size, clipping, pixels and layers are each checked for a
  // change made before the refusal.
  EXPECT_EQ(small.Width(), 3);
  EXPECT_TRUE(small.Clipping());
  small.SetClipping(false);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(small.GetPixel(x, y), Pattern(x, y, 8));
  ASSERT_EQ(small.Layers().Count(), 1);
  EXPECT_EQ(small.Layers().GetItem(0)->Delay(), 5);
}

TEST(KQBitmap, CreateCloneIsIndependent) {
  TKQBitmap b(5, 7);
  Fill(b, 11);
  b.SetUseMask(true);
  b.SetMask(std::make_unique<TKQBitmap>(5, 7));
  b.ImageDescription().SetHasAlpha(false);
  const std::unique_ptr<TKQBitmap> clone = b.CreateClone();
  EXPECT_TRUE(SamePixels(*clone, b));
  EXPECT_TRUE(clone->UseMask());
  // The clone has its mask flag on and no mask, so code that reads UseMask must still check Mask
  // for null. The SetSize below runs in exactly that state.
  EXPECT_EQ(clone->Mask(), nullptr); // the mask stays with its owner
  EXPECT_FALSE(clone->ImageDescription().HasAlpha());

  clone->Clear(TKQColor::Create(1, 2, 3));
  clone->SetSize(2, 2);
  clone->ImageDescription().SetHasAlpha(true);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.GetPixel(4, 6), Pattern(4, 6, 11));
  EXPECT_FALSE(b.ImageDescription().HasAlpha());
}

TEST(KQBitmap, MaskFollowsSizeChanges) {
  TKQBitmap b(4, 4);
  b.SetMask(std::make_unique<TKQBitmap>(4, 4));
  b.SetSize(8, 6); // mask not in use: stays
  EXPECT_EQ(b.Mask()->Width(), 4);
  b.SetUseMask(true);
  // Bitmap and mask both take the absolute value of -9.
  b.SetSize(-9, 3);
  EXPECT_EQ(b.Mask()->Width(), 9);
  EXPECT_EQ(b.Mask()->Height(), 3);

  // Assign resizes through the same path.
  TKQBitmap src(12, 2);
  // The flag is set on a source that has no mask of its own. After Assign the mask of b is still
  // there and has followed the new size of 12 × 2.
  src.SetUseMask(true);
  b.Assign(src);
  EXPECT_EQ(b.Mask()->Width(), 12);
  EXPECT_EQ(b.Mask()->Height(), 2);

  // A mask that cannot follow takes the bitmap back to its previous size: here the mask shares
  // a storage budget with another picture, so it is refused where the bitmap is not.
  {
    auto budget = std::make_shared<TKQStorageBudget>();
    // This picture charges 200 × 200 × 4 = 160000 bytes to the budget that the mask joins below.
    TKQCustomBitmap other(200, 200);
    other.SetStorageBudget(budget);
    b.Mask()->SetStorageBudget(budget);
    // The bitmap's own 300 × 300 × 4 = 360000 bytes fit under 360100. The mask needs as many again
    // on top of the 160000 already in its budget, so it is refused after the bitmap has been
    // accepted, which is the case that requires undoing.
    CeilingGuard ceiling(300 * 300 * 4 + 100);
    EXPECT_THROW(b.SetSize(300, 300), Exception);
    // Detaches the mask from the budget again, so that b no longer depends on the one shared with
    // other.
    b.Mask()->SetStorageBudget(nullptr);
  }
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Mask()->Width(), 12);
}

// ---------------------------------------------------------------------------------------------
// PutImage: copies without modes

// Destination pixel (x, y) after copying the w × h rectangle of src at (sx, sy) to (dx, dy), by
// the definition: the pixel at offset (i, j) of the rectangle, when it exists in both bitmaps.
TKQColor ExpectedCopy(const TKQCustomBitmap& before, const TKQCustomBitmap& src, int64_t x, int64_t y, int64_t sx,
                      int64_t sy, int64_t w, int64_t h, int64_t dx, int64_t dy) {
  // 64-bit arithmetic keeps the definition exact at the extremes: with dx = INT32_MIN, x - dx is
  // 2147483648 or more, too large for 32 bits.
  const int64_t i = x - dx, j = y - dy;
  // The test against w and h also covers empty and negative extents: with w = -3 each offset from
  // 0 up is already past the end, so the pixel keeps its old value.
  if (i < 0 || j < 0 || i >= w || j >= h) return before.GetScanLine(int32_t(y))[x];
  // For sx = -3 and w = 4 the source columns are -3 to 0, so with dx = 0 only destination column 3
  // receives a pixel.
  const int64_t fx = sx + i, fy = sy + j;
  if (fx < 0 || fy < 0 || fx >= src.Width() || fy >= src.Height()) return before.GetScanLine(int32_t(y))[x];
  return src.GetScanLine(int32_t(fy))[fx];
}

// One call of PutImage: the two bitmap sizes, then the source corner, the extent and the
// destination corner in the order of the arguments.
struct PutCase {
  int32_t SrcW, SrcH, DstW, DstH;
  int32_t Sx, Sy, W, H, Dx, Dy;
};

void PrintTo(const PutCase& c, std::ostream* os) {
  *os << c.SrcW << "x" << c.SrcH << " rect (" << c.Sx << ", " << c.Sy << ") " << c.W << "x" << c.H << " onto "
      << c.DstW << "x" << c.DstH << " at (" << c.Dx << ", " << c.Dy << ")";
}

class KQCustomBitmapPutImage : public ::testing::TestWithParam<PutCase> {};

TEST_P(KQCustomBitmapPutImage, CopiesTheIntersection) {
  const PutCase& c = GetParam();
  TKQCustomBitmap src(c.SrcW, c.SrcH), dst(c.DstW, c.DstH), before(c.DstW, c.DstH);
  Fill(src, 1);
  Fill(dst, 200);
  // Keeps the destination as it was before drawing; pixels outside the intersection are expected
  // to equal it.
  before.Assign(dst);
  dst.SetClipping(true);
  dst.SetClipRect({0, 0, 0, 0}); // PutImage draws whatever the clip rectangle says
  dst.PutImage(src, c.Sx, c.Sy, c.W, c.H, c.Dx, c.Dy);
  // Each destination pixel is visited, not just the copied block, so a write beyond the
  // intersection fails too. Scan lines are used because the one-pixel clip rectangle is still
  // active.
  for (int32_t y = 0; y < c.DstH; ++y)
    for (int32_t x = 0; x < c.DstW; ++x)
      ASSERT_EQ(dst.GetScanLine(y)[x], ExpectedCopy(before, src, x, y, c.Sx, c.Sy, c.W, c.H, c.Dx, c.Dy))
          << "pixel (" << x << ", " << y << ")";
}

// The rows with INT32 limits are aimed at overflow while the rectangle is cut to size. With start
// 1 and extent INT32_MAX the far edge is 2147483648, beyond 32 bits, yet all 4 × 4 source pixels
// must arrive. In the last row, reaching column 0 means skipping 2147483647 columns, and adding
// the source start 2 overflows as well.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, KQCustomBitmapPutImage,
    ::testing::Values(PutCase{4, 4, 4, 4, 0, 0, 4, 4, 2, 2},     // only the lower right 2 × 2 block
                      PutCase{4, 4, 4, 4, 0, 0, 4, 4, 0, 0},     // the whole buffer in one move
                      PutCase{5, 3, 5, 3, 0, 0, 5, 3, 0, 0},     // equal sizes, not square
                      PutCase{8, 8, 5, 5, 1, 2, 3, 2, 1, 1},     // inside both
                      PutCase{4, 4, 6, 6, 0, 0, 4, 4, -2, -1},   // negative destination start
                      PutCase{4, 4, 6, 6, -3, -1, 4, 4, 0, 0},   // negative source start
                      PutCase{4, 4, 6, 6, 2, 2, 100, 100, 3, 3}, // extent past both far edges
                      PutCase{4, 4, 6, 6, 0, 0, 4, 4, -4, 0},    // just left of the bitmap
                      PutCase{4, 4, 6, 6, 0, 0, 4, 4, 6, 0},     // just right of it
                      PutCase{4, 4, 6, 6, 0, 0, 0, 0, 0, 0},     // empty
                      PutCase{4, 4, 6, 6, 0, 0, -3, 2, 0, 0},    // negative extent
                      PutCase{4, 4, 6, 6, 0, 0, INT32_MAX, INT32_MAX, 1, 1},
                      PutCase{4, 4, 6, 6, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN},
                      PutCase{4, 4, 6, 6, INT32_MAX, 0, INT32_MAX, 4, 0, 0},
                      PutCase{4, 4, 6, 6, 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
                      PutCase{4, 4, 6, 6, 2, 1, 3, 3, INT32_MIN + 1, 2}));

TEST(KQCustomBitmap, PutImageOntoItself) {
  // Overlapping moves in every direction, block copy and per pixel.
  const int32_t moves[][4] = {{0, 0, 2, 3}, {2, 3, 0, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}};
  // Direction matters where the rectangles overlap. Going from (1, 0) to (0, 1), a copy that runs
  // top down overwrites row 1 before reading it; going from (0, 1) to (1, 0), one that runs bottom
  // up makes the same mistake.
  for (const auto& m : moves)
    for (int32_t alphaMode : {0, 1}) {
      TKQCustomBitmap b(7, 6), src(7, 6);
      Fill(b, 4);
      // The expected pixels come from this separate copy, because b is both source and destination
      // and changes during the call.
      src.Assign(b);
      TKQCustomBitmap before(7, 6);
      before.Assign(b);
      b.PutImage(b, m[0], m[1], 5, 3, m[2], m[3], 0, alphaMode);
      // Alpha mode 1 only makes the copied pixels opaque.
      for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 7; ++x) {
          TKQColor e = ExpectedCopy(before, src, x, y, m[0], m[1], 5, 3, m[2], m[3]);
          // The moved 5 × 3 rectangle stays inside the 7 × 6 bitmap for all four moves (2 + 5 = 7,
          // 3 + 3 = 6), so the plain range test needs no cutting at the edges.
          if (alphaMode == 1 && x >= m[2] && x < m[2] + 5 && y >= m[3] && y < m[3] + 3) e.Alpha = 255;
          ASSERT_EQ(b.GetPixel(x, y), e) << "move " << m[0] << "," << m[1] << " -> " << m[2] << "," << m[3]
                                         << " alpha mode " << alphaMode << " pixel (" << x << ", " << y << ")";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// PutImage and DrawPixel: draw and alpha modes

constexpr TKQColor kDest = TKQColor::Create(0, 100, 200, 255);
// A destination that is not opaque, for modes whose result depends on its alpha.
constexpr TKQColor kDestHalf = TKQColor::Create(0, 100, 200, 100);
constexpr TKQColor kSrcHalf = TKQColor::Create(255, 0, 60, 128);
// Has a strong colour under alpha 0, so a pixel that was skipped can be told from one that was
// written.
constexpr TKQColor kSrcClear = TKQColor::Create(255, 0, 60, 0);
constexpr TKQColor kKey = TKQColor::Create(1, 2, 3, 0); // the source's transparent colour

TKQColor A(TKQColor c, uint8_t alpha) {
  c.Alpha = alpha;
  return c;
}

// One row of the mode table: D is the destination colour before drawing, S the source colour.
// SourceHasAlpha goes into the bitmap description and matters to alpha mode 8.
struct ModeCase {
  const char* Name;
  int32_t DrawMode, AlphaMode;
  TKQColor D, S;
  TKQColor Expected;
  bool SourceHasAlpha = false;
};

std::vector<ModeCase> ModeCases() {
  // Both tests that use this table pass 64 as master alpha and 2 and 5 as factors in their calls.
  // Changing a value here alone makes the expectations disagree with what is drawn.
  const uint8_t master = 64;
  // Most blending rows take their expectation from the colour functions, so they check which
  // function a mode picks and with what arguments. The "2 blend" row is spelled out: green is 100
  // × 127 / 255 = 49.8, expected as 49, and blue is 99.6 + 30.1 = 129.7, expected as 129, so
  // fractions are dropped, not rounded.
  return {
      {"draw 1 keeps colour, takes alpha", 1, 4, kDest, kSrcHalf, A(kDest, 128)},
      {"draw 1 with alpha 0", 1, 0, kDest, kSrcClear, A(kDest, 0)},
      {"draw 7 acts as 0", 7, 1, kDest, kSrcHalf, A(kSrcHalf, 255)},
      // Without modes the pixels are copied as they are, alpha 0 included.
      {"block copy", 0, 0, kDest, kSrcClear, kSrcClear},
      {"0 visible", 3, 0, kDest, kSrcHalf, kSrcHalf},
      {"0 invisible", 3, 0, kDest, kSrcClear, kDest},
      {"1 opaque", 0, 1, kDest, kSrcClear, A(kSrcClear, 255)},
      // S alpha 128, S red 255 over D red 0 (opaque): red 128, alpha 191.
      {"2 blend", 0, 2, kDest, kSrcHalf, TKQColor::Create(128, 49, 129, 191)},
      {"2 invisible", 0, 2, kDest, kSrcClear, kDest},
      {"3 master alpha", 0, 3, kDest, kSrcHalf, BlendWithMasterAlpha(kDest, kSrcHalf, master)},
      {"3 invisible", 0, 3, kDest, kSrcClear, kDest},
      {"4 compose", 0, 4, kDestHalf, kSrcHalf, ComposeColor(kDestHalf, kSrcHalf, kSrcHalf, master)},
      {"4 invisible", 0, 4, kDest, kSrcClear, kDest},
      {"5 factors", 0, 5, kDestHalf, kSrcHalf, BlendWithFactors(kDestHalf, kSrcHalf, 2, 5)},
      {"5 transparent source still counts", 0, 5, kDestHalf, kSrcClear,
       BlendWithFactors(kDestHalf, kSrcClear, 2, 5)},
      {"6 destination takes source alpha", 0, 6, kDest, kSrcHalf, BlendColor(A(kDest, 128), kSrcHalf)},
      {"7 source takes destination alpha", 0, 7, kDestHalf, kSrcHalf, BlendColor(kDestHalf, A(kSrcHalf, 100))},
      {"8 visible", 0, 8, kDest, kSrcHalf, BlendColor(kDest, kSrcHalf)},
      {"8 alpha 0, no transparency", 0, 8, kDest, kSrcClear, kDest},
      {"8 alpha 0, not the key", 0, 8, kDestHalf, kSrcClear, BlendColor(kDestHalf, kSrcClear), true},
      {"8 alpha 0, the key", 0, 8, kDest, kKey, kDest, true},
  };
}

TEST(KQCustomBitmap, PutImageModes) {
  for (const ModeCase& c : ModeCases()) {
    TKQCustomBitmap src(3, 2), dst(3, 2);
    src.Clear(c.S);
    src.ImageDescription().SetHasAlpha(c.SourceHasAlpha);
    src.ImageDescription().SetTransparentColor(kKey);
    dst.Clear(c.D);
    // Draws a 2 × 1 block from (1, 0) to (0, 1). The first two pixels of row 1 must change, while
    // (2, 1) beside the block and (0, 0) above it must not.
    dst.PutImage(src, 1, 0, 2, 1, 0, 1, c.DrawMode, c.AlphaMode, 64, 0, 2, 5);
    EXPECT_EQ(dst.GetPixel(0, 1), c.Expected) << c.Name;
    EXPECT_EQ(dst.GetPixel(1, 1), c.Expected) << c.Name;
    EXPECT_EQ(dst.GetPixel(2, 1), c.D) << c.Name;
    EXPECT_EQ(dst.GetPixel(0, 0), c.D) << c.Name;
  }
}

TEST(KQCustomBitmap, DrawPixelModes) {
  for (const ModeCase& c : ModeCases()) {
    TKQCustomBitmap b(2, 2);
    b.Clear(c.D);
    // DrawPixel has no source bitmap: alpha mode 8 consults this bitmap's description.
    b.ImageDescription().SetHasAlpha(c.SourceHasAlpha);
    b.ImageDescription().SetTransparentColor(kKey);
    b.DrawPixel(1, 0, c.S, c.DrawMode, c.AlphaMode, 64, 0, 2, 5);
    // Alpha mode 0 writes even a colour of alpha 0.
    const TKQColor expected = c.DrawMode != 1 && c.AlphaMode == 0 ? c.S : c.Expected;
    // The row "0 invisible" shows the difference: PutImage leaves kDest there, whereas DrawPixel
    // stores kSrcClear. Draw mode 1 is left out of the exception because it keeps the
    // destination's colour and takes just the alpha.
    EXPECT_EQ(b.GetPixel(1, 0), expected) << c.Name;
    EXPECT_EQ(b.GetPixel(0, 0), c.D) << c.Name;
  }
}

TEST(KQCustomBitmap, DrawPixelClipping) {
  TKQCustomBitmap b(4, 4);
  b.SetClipping(true);
  // The edges are inclusive: (2, 2) is the last pixel inside, and (3, 1) is the first column
  // outside.
  b.SetClipRect({1, 1, 2, 2});
  b.DrawPixel(0, 0, kDest, 0, 2);
  b.DrawPixel(3, 1, kDest);
  b.DrawPixel(2, 2, kDest, 0, 1);
  b.DrawPixel(-1, 9, kDest, 0, 2); // outside the bitmap as well
  // Clipping goes off before reading, so that the checks see what is really stored.
  b.SetClipping(false);
  EXPECT_EQ(b.GetPixel(0, 0), clrTransparent);
  EXPECT_EQ(b.GetPixel(3, 1), clrTransparent);
  EXPECT_EQ(b.GetPixel(2, 2), kDest);
  b.DrawPixel(4, 0, kDest); // outside, clipping off: dropped
}

TEST(KQCustomBitmap, UnavailableModesRaiseBeforeDrawing) {
  TKQCustomBitmap src(2, 2), dst(2, 2);
  src.Clear(kDest);
  // Pairs of draw mode and alpha mode. Draw mode 2 fails through combine mode 17, passed in each
  // call below; the other pairs fail through an alpha mode outside 0 to 8.
  const int32_t modes[][2] = {{2, 0}, {2, 3}, {0, 9}, {0, -1}, {3, 12}};
  for (const auto& m : modes) {
    EXPECT_THROW(dst.PutImage(src, 0, 0, 2, 2, 0, 0, m[0], m[1], 255, 17), Exception) << m[0] << "/" << m[1];
    EXPECT_THROW(dst.DrawPixel(0, 0, kDest, m[0], m[1], 255, 17), Exception) << m[0] << "/" << m[1];
    // The new bitmap is still transparent, so the modes were rejected before the first pixel was
    // written, not halfway through.
    EXPECT_EQ(dst.GetPixel(0, 0), clrTransparent);
  }
  try {
    dst.PutImage(src, 0, 0, 2, 2, 0, 0, 2, 0, 255, 17);
    ADD_FAILURE() << "combine mode 17 was accepted";
  } catch (const Exception& e) {
    // The exact text is part of the expected behaviour, including the French wording and the
    // number of the refused combine mode.
    EXPECT_EQ(std::string(e.what()), "Mode de dessin non supporté : combinaison 17");
  }
  // Draw mode 1 ignores the alpha mode entirely.
  EXPECT_NO_THROW(dst.PutImage(src, 0, 0, 2, 2, 0, 0, 1, 42));
}

} // namespace
