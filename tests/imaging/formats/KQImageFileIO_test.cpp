/*
 * Checks how image formats are registered, looked up by extension and used to load and save
 * bitmaps, with GoogleTest. Two helper formats stand beside the real BMP reader: one runs whatever
 * function a test puts into its static hooks, the other takes over an extension that BMP already
 * has. A load goes from file name to format class to a reader object, whose ValidateFormat and
 * ReadData fill a picture that the bitmap then takes over; a save lends the bitmap's pixels to a
 * writer. The format list, the hooks and the bitmaps' file entry points are shared by the whole
 * process, so a test that changes them has to put them back.
 */
#include "KQImageFileIO.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "BmpBuilder.h"
#include "KQBitmap.h"
#include "KQImageFileBMP.h"
#include "TestTempDir.h"
#include "platform/Exception.h"

namespace {

// ---------------------------------------------------------------- test readers

// A reader for the tests' own extensions: its ValidateFormat and ReadData do what the test sets.
class TTestImage : public TKQCustomImageFileIO {
public:
  // The error texts expected further down quote these two values as "TST - Test picture".
  TTestImage(int32_t width, int32_t height) : TKQCustomImageFileIO(width, height) {
    DataFormatDesc().SetName("TST");
    DataFormatDesc().SetDesc("Test picture");
  }
  // One object per process, built on first use. The tests compare class references by address, so
  // a second copy would not count as the same class.
  static const TKQImageFileIOClass& ClassType() {
    static const auto type = TKQImageFileIOClass::Make<TTestImage>(TKQCustomImageFileIO::ClassType());
    return type;
  }
  // Static, because a load or save creates the reader object itself and the test has no other way
  // to reach it before it runs. What is set here stays set until it is cleared.
  static inline std::function<bool(TTestImage&)> OnValidate;
  static inline std::function<void(TTestImage&)> OnRead;
  static inline std::function<void(TTestImage&)> OnWrite;

  // With no function set, the file is accepted and loading goes on to ReadData.
  bool ValidateFormat() override { return OnValidate ? OnValidate(*this) : true; }
  void ReadData() override {
    if (OnRead) OnRead(*this);
  }
  void WriteData() override {
    if (OnWrite) OnWrite(*this);
  }
  // Setting OnWrite is what turns this format into a writer; while it is empty, saving to its
  // extension is refused.
  TKQDataFileCapabilities Capabilities() const override { return OnWrite ? capRead | capWrite : capRead; }
};

// A BMP reader of the tests' own, to take over the "bmp" extension; described like any format.
class TOtherBmp : public TKQImageFileFormatBase<TOtherBmp, TKQBitmapBMPImage> {
public:
  using TKQImageFileFormatBase::TKQImageFileFormatBase;
  // The static local gives the descriptor one fixed address, which the class reference is expected
  // to hand out again. Its second extension, "bmp", is the one that collides with the built-in
  // format, and capWrite alone makes it a format that can be saved but not loaded.
  static const TKQImageFileDescriptor& Descriptor() {
    static const TKQImageFileDescriptor descriptor{.Name = "BM2", .Desc = "Other bitmap", .FileMask = "*.bm2",
                                                   .Version = "2", .FormatCode = 9, .Capabilities = capWrite,
                                                   .Extensions = {{"BM2", "Other bitmap"}, {"bmp", "Other bitmap, too"}}};
    return descriptor;
  }
};
// A refinement without a description of its own.
class TOtherBmpChild : public TOtherBmp {
public:
  using TOtherBmp::TOtherBmp;
};

// Keeps the test reader registered for the length of one test. Declare it first, so that it is
// destroyed after the locals that a hook may refer to.
struct TTestReaderScope {
  TTestReaderScope() {
    // The two spellings differ in case on purpose: files named with either case of the extension
    // have to find the reader.
    RegisterImageFileFormat("tst", "Test picture", TTestImage::ClassType());
    RegisterImageFileFormat("TST2", "Test picture", TTestImage::ClassType());
  }
  ~TTestReaderScope() {
    // Works by class and not by extension, so one call stands for both registrations above.
    UnregisterImageFileFormat(TTestImage::ClassType());
    // Clearing the hooks keeps one test's behaviour out of the next, and drops functions that
    // captured locals of a finished test.
    TTestImage::OnValidate = nullptr;
    TTestImage::OnRead = nullptr;
    TTestImage::OnWrite = nullptr;
  }
};

// Returns the message of the Exception thrown by f. If nothing is thrown, the fixed text makes the
// comparison with an expected message fail instead of passing unnoticed. The exception's exact
// type is lost here, so tests that care about it use their own try block or EXPECT_THROW.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------- registry

TEST(ImageFileFormats, BuiltInRegistrationsComeInTheirFixedOrder) {
  struct TEntry {
    const char* Ext;
    const char* Desc;
    const char* Class;
  };
  // Every format of the library, in registration order: the 23 built-in entries, then the RAW
  // heightmaps and the rasters read through GDAL.
  const TEntry table[] = {
      {"bmp", "Windows OS2 Bitmap", "TKQBitmapBMPImage"},
      {"dib", "Windows DIB Bitmap", "TKQBitmapBMPImage"},
      {"rle", "Windows OS2 Bitmap", "TKQBitmapBMPImage"},
      {"xpm", "X Window Pixmap", "TKQBitmapXPMImage"},
      {"tga", "TARGA True Vision image", "TKQBitmapTGAImage"},
      {"vst", "TARGA ATVista image", "TKQBitmapTGAImage"},
      {"icb", "TARGA ICB image", "TKQBitmapTGAImage"},
      {"vda", "TARGA VDA/D image", "TKQBitmapTGAImage"},
      {"pcx", "ZSoft Paintbrush PCX Image", "TKQBitmapPCXImage"},
      {"pcc", "ZSoft Paintbrush PCX Image", "TKQBitmapPCXImage"},
      {"scr", "ZSoft Paintbrush PCX Image", "TKQBitmapPCXImage"},
      {"pbm", "Portable BitMap image", "TKQBitmapPPMImage"},
      {"pgm", "Portable GrayMap image", "TKQBitmapPPMImage"},
      {"pnm", "Portable AnyMap image", "TKQBitmapPPMImage"},
      {"ppm", "Portable PixMap image", "TKQBitmapPPMImage"},
      {"pam", "Portable Arbitrary Map image", "TKQBitmapPPMImage"},
      {"pfm", "Portable FloatMap image", "TKQBitmapPPMImage"},
      {"jpg", "JPEG Graphics", "TKQBitmapJPEGImage"},
      {"jpeg", "JPEG Graphics", "TKQBitmapJPEGImage"},
      {"jpe", "JPEG Graphics", "TKQBitmapJPEGImage"},
      {"jfif", "JPEG Graphics", "TKQBitmapJPEGImage"},
      {"png", "Portable Network Graphic image", "TKQBitmapNetworkGraphicImage"},
      {"gif", "Graphics Interchange Format", "TKQBitmapGIFImage"},
      {"r16", "RAW 16-bit heightmap", "TKQBitmapRAWImage"},
      {"raw", "RAW 16-bit heightmap", "TKQBitmapRAWImage"},
      {"tif", "GeoTIFF / TIFF", "TKQBitmapGDALImage"},
      {"tiff", "GeoTIFF / TIFF", "TKQBitmapGDALImage"},
      {"asc", "ESRI ASCII Grid", "TKQBitmapGDALImage"},
      {"hgt", "SRTM HGT", "TKQBitmapGDALImage"},
      {"dem", "USGS DEM", "TKQBitmapGDALImage"},
      {"bil", "ESRI BIL", "TKQBitmapGDALImage"},
      {"flt", "ESRI Float Grid", "TKQBitmapGDALImage"},
      {"img", "Erdas Imagine", "TKQBitmapGDALImage"},
      {"vrt", "GDAL Virtual Raster", "TKQBitmapGDALImage"},
      {"nc", "NetCDF", "TKQBitmapGDALImage"},
  };
  const TKQImageFileFormatsList& formats = GetImageFileFormats();
  // Has to be an ASSERT: the loop runs to the list's count and indexes the table with it, so a
  // 36th registration would read past the 35 rows. An entry left behind by another test would show
  // up here too.
  ASSERT_EQ(formats.Count(), int32_t(std::size(table)));
  for (int32_t i = 0; i < formats.Count(); ++i) {
    const TKQImageFileFormat& f = formats.Format(i);
    SCOPED_TRACE(table[i].Ext);
    EXPECT_EQ(f.Extension(), table[i].Ext);
    EXPECT_EQ(f.Description(), table[i].Desc);
    EXPECT_EQ(f.BaseImageClass().ClassName(), table[i].Class);
    EXPECT_EQ(f.DescResID(), 0);
  }
  // Asking again has to give the same list, since registrations made through one reference must be
  // visible through the next.
  EXPECT_EQ(&GetImageFileFormats(), &formats);
}

TEST(ImageFileFormats, LookupByFileName) {
  const TKQImageFileFormatsList& formats = GetImageFileFormats();
  const TKQImageFileIOClass& bmp = TKQBitmapBMPImage::ClassType();
  // Only the part after the last dot counts, in either case: "a.tar.dib" is looked up as "dib".
  // "..bmp" still has a name, ".", before its extension.
  for (const char* name : {"PHOTO.BMP", "photo.Bmp", "photo.bmp", "/some/dir.d/photo.bmp", "a.tar.dib", "x.RLE",
                           "..bmp"})
    EXPECT_EQ(&formats.FindFromFileName(name), &bmp) << name;

  // The message carries the extension in upper case, and nothing between the two blanks if there
  // is none. That is so for a dot in a directory name, a leading dot as in ".bmp", and a trailing
  // dot.
  const std::pair<const char*, const char*> unknown[] = {
      {"a.webp", "Format de fichier WEBP non supporté "},
      {"/dir.bmp/file", "Format de fichier  non supporté "},
      {".bmp", "Format de fichier  non supporté "},
      {"file.", "Format de fichier  non supporté "},
      {"noextension", "Format de fichier  non supporté "},
      {"photo.bmp.Jp2", "Format de fichier JP2 non supporté "},
  };
  for (const auto& [name, msg] : unknown) {
    try {
      formats.FindFromFileName(name);
      // ADD_FAILURE does not throw or return, so the remaining names are still tried after a miss.
      ADD_FAILURE() << name;
    } catch (const EKQInvalidImageFormatException& e) {
      EXPECT_EQ(e.Message(), msg) << name;
    }
  }
  // FindExt expects the bare extension without its dot and answers null for an unknown one, where
  // FindFromFileName throws.
  EXPECT_EQ(formats.FindExt("BmP"), &bmp);
  EXPECT_EQ(formats.FindExt(""), nullptr);
  EXPECT_EQ(formats.FindExt(".bmp"), nullptr);
}

TEST(ImageFileFormats, LaterRegistrationWinsAndRemovalRestores) {
  TKQImageFileFormatsList& formats = GetImageFileFormats();
  const int32_t count = formats.Count();
  // This changes the list of the whole process, so the class is unregistered at the end and the
  // count compared with the one taken before.
  RegisterImageFileFormat("BMP", "Other bitmap", TOtherBmp::ClassType());
  ASSERT_EQ(formats.Count(), count + 1);
  EXPECT_EQ(formats.Format(count).Extension(), "bmp"); // stored in lower case
  // The new entry sits last, at index count, yet wins over the built-in "bmp" near the front.
  // "dib" was not registered again and still leads to the built-in class.
  EXPECT_EQ(&formats.FindFromFileName("x.bmp"), &TOtherBmp::ClassType());
  EXPECT_EQ(&formats.FindFromFileName("x.dib"), &TKQBitmapBMPImage::ClassType());
  EXPECT_TRUE(IsClassRegistered("TOtherBmp"));
  UnregisterImageFileFormat(TOtherBmp::ClassType());
  EXPECT_EQ(formats.Count(), count);
  EXPECT_EQ(&formats.FindFromFileName("x.bmp"), &TKQBitmapBMPImage::ClassType());
}

TEST(ImageFileFormats, AFormatClassAndItsRegistrationComeFromItsDescriptor) {
  // What a fresh object says and can do, and its class reference.
  const TOtherBmp fresh(3, 2);
  EXPECT_EQ(fresh.Width(), 3);
  EXPECT_EQ(fresh.DataFormatDesc().Name(), "BM2");
  EXPECT_EQ(fresh.DataFormatDesc().Desc(), "Other bitmap");
  EXPECT_EQ(fresh.DataFormatDesc().FileMask(), "*.bm2");
  EXPECT_EQ(fresh.DataFormatDesc().Version(), "2");
  EXPECT_EQ(fresh.DataFormatDesc().FormatCode(), 9);
  EXPECT_EQ(fresh.Capabilities(), capWrite);
  // typeid of a dereferenced polymorphic object gives its dynamic type, so this checks which class
  // was really created.
  EXPECT_EQ(typeid(*fresh.CreateSibling(nullptr)), typeid(TOtherBmp));
  // The child inherits its CreateSibling from a base that was instantiated for TOtherBmp. A
  // sibling made there would be of the wrong class, so the call throws instead.
  EXPECT_THROW(TOtherBmpChild().CreateSibling(nullptr), Exception);
  const TKQImageFileIOClass& type = TOtherBmp::ClassType();
  EXPECT_EQ(type.ClassName(), "TOtherBmp");
  EXPECT_EQ(type.ClassParent(), &TKQBitmapBMPImage::ClassType());
  // Compares addresses: the class reference points to the descriptor itself and holds no copy of
  // it.
  EXPECT_EQ(type.Descriptor(), &TOtherBmp::Descriptor());
  EXPECT_EQ(TKQBitmapBMPImage::ClassType().Descriptor(), &TKQBitmapBMPImage::Descriptor());
  EXPECT_EQ(typeid(*type.Create(0, 0)), typeid(TOtherBmp));

  // Registered by its descriptor: each extension, in order, as a writer only (capWrite alone),
  // then as reader and writer once it reads too.
  TKQImageFileFormatsList list;
  // A list of its own keeps these registrations out of the process-wide one.
  list.RegisterFormat(type);
  // Count and Format cover the readable formats, Writers the writable ones. A format with capWrite
  // alone adds its two extensions to Writers and nothing to Count.
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(list.Writers().size(), 2u);
  EXPECT_EQ(list.Writers()[0].Extension, "bm2");
  EXPECT_EQ(list.Writers()[1].Description, "Other bitmap, too");
  EXPECT_EQ(list.FindWriterExt("bmp"), &type);
  // BMP reads and writes its three extensions, bmp, dib and rle. Count therefore goes from 0 to 3
  // and Writers from 2 to 5, and "bmp" now leads to this later registration in both directions.
  list.RegisterFormat(TKQBitmapBMPImage::ClassType());
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Format(1).Extension(), "dib");
  EXPECT_EQ(list.Format(1).Description(), "Windows DIB Bitmap");
  EXPECT_EQ(list.FindExt("bmp"), &TKQBitmapBMPImage::ClassType());
  EXPECT_EQ(list.FindWriterExt("bmp"), &TKQBitmapBMPImage::ClassType());
  EXPECT_EQ(list.Writers().size(), 5u);
  // The abstract base describes no format.
  EXPECT_THROW(list.RegisterFormat(TKQCustomImageFileIO::ClassType()), Exception);
}

TEST(ImageFileFormats, RemoveTakesDescendantsAlong) {
  TKQImageFileFormatsList list;
  list.Add("bmp", "a", 0, TKQBitmapBMPImage::ClassType());
  list.Add("xyz", "b", 0, TOtherBmp::ClassType());
  list.Add("tst", "c", 0, TTestImage::ClassType());
  EXPECT_TRUE(TOtherBmp::ClassType().InheritsFrom(TKQBitmapBMPImage::ClassType()));
  EXPECT_TRUE(TOtherBmp::ClassType().InheritsFrom(TKQCustomImageFileIO::ClassType()));
  EXPECT_FALSE(TKQBitmapBMPImage::ClassType().InheritsFrom(TOtherBmp::ClassType()));
  // Removing the derived class leaves the entry of its parent alone, so three entries become two.
  // Removing the parent next leaves "tst", whose class does not descend from BMP.
  list.Remove(TOtherBmp::ClassType());
  EXPECT_EQ(list.Count(), 2);
  list.Remove(TKQBitmapBMPImage::ClassType());
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Format(0).Extension(), "tst");
  EXPECT_EQ(list.FindExt("bmp"), nullptr);
}

// ---------------------------------------------------------------- reader helpers

TEST(ImageFileIO, ExtractPixelFields) {
  // Pixel 0 is the highest bit of the byte. The index wraps within the byte, so a reader can pass
  // its column number directly: 15 means bit position 7, the lowest bit.
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel1Bit(0x80, 0), 1);
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel1Bit(0x80, 1), 0);
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel1Bit(0x01, 7), 1);
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel1Bit(0x01, 15), 1);
  // Even indexes take the high half of the byte and odd ones the low half: 0xA5 gives 10 and then
  // 5, and index 3 is odd, so 5 again.
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel4Bit(0xA5, 0), 10);
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel4Bit(0xA5, 1), 5);
  EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel4Bit(0xA5, 3), 5);
  const uint8_t two[] = {0, 1, 2, 3};
  // 0x1B is 00 01 10 11 in binary, so the four pixels read 0, 1, 2, 3 from the high end. Indexes 4
  // to 7 start over: 6 & 3 is 2.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(TKQCustomImageFileIO::ExtractPixel2Bit(0x1B, i), two[i & 3]) << i;
}

TEST(ImageFileIO, FlipXAndFlipY) {
  const TKQColor a = TKQColor::Create(1, 0, 0), b = TKQColor::Create(2, 0, 0), c = TKQColor::Create(3, 0, 0);
  // An even width has no middle column: both pixels have to trade places.
  TTestImage two(2, 1);
  two.SetPixel(0, 0, a);
  two.SetPixel(1, 0, b);
  two.FlipX();
  EXPECT_EQ(two.GetPixel(0, 0), b);
  EXPECT_EQ(two.GetPixel(1, 0), a);

  // With an odd width the middle column stays where it is, and a second row shows that the flip
  // covers more than the first.
  TTestImage three(3, 2);
  for (int y = 0; y < 2; ++y) {
    three.SetPixel(0, y, a);
    three.SetPixel(1, y, b);
    three.SetPixel(2, y, c);
  }
  three.FlipX();
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(three.GetPixel(0, y), c);
    EXPECT_EQ(three.GetPixel(1, y), b);
    EXPECT_EQ(three.GetPixel(2, y), a);
  }

  TTestImage rows(2, 3);
  // Each row carries its own number as its red value, so after the flip row y must hold 2 - y: row
  // 0 holds 2, row 1 still 1, row 2 holds 0.
  for (int y = 0; y < 3; ++y) rows.SetPixel(1, y, TKQColor::Create(uint8_t(y), 0, 0));
  rows.FlipY();
  for (int y = 0; y < 3; ++y) EXPECT_EQ(rows.GetPixel(1, y), TKQColor::Create(uint8_t(2 - y), 0, 0));
  TTestImage one(3, 1);
  // A single row has nothing to trade with and must come through unchanged.
  one.SetPixel(0, 0, a);
  one.FlipY();
  EXPECT_EQ(one.GetPixel(0, 0), a);
}

TEST(ImageFileIO, RaisedMessagesNameTheFileAndTheFormat) {
  TTestReaderScope scope;
  TTestTempDir dir;
  const std::string name = dir.File("a.tst");
  TTestTempDir::WriteFile(name, "x");
  // The return type is spelled out because the body has no return statement; the lambda would
  // otherwise be deduced as void and would not fit a hook that returns bool.
  TTestImage::OnValidate = [](TTestImage& r) -> bool { r.RaiseInvalidImageHeader("Signature invalide : xy"); };
  TKQBitmap bitmap;
  try {
    bitmap.LoadFromFile(name);
    ADD_FAILURE();
  } catch (const EInvalidImageHeader& e) {
    // The text names the file without its directory, and its lines are separated by CR LF.
    EXPECT_EQ(e.Message(),
              "En-tête du fichier : a.tst\r\nau format : TST - Test picture. Invalide.\r\nSignature invalide : xy");
  }
  // Validation has to succeed again, or the load would stop before it reaches ReadData.
  TTestImage::OnValidate = nullptr;
  TTestImage::OnRead = [](TTestImage& r) { r.RaiseInvalidImageData("trop court"); };
  try {
    bitmap.LoadFromFile(name);
    ADD_FAILURE();
  } catch (const EInvalidImageData& e) {
    EXPECT_EQ(e.Message(), "Erreur lors du chargement du fichier : a.tst\r\nau format TST - Test picture\r\n"
                           "Message : trop court");
  }
}

// ---------------------------------------------------------------- dispatch

TEST(ImageFileDispatch, BmpWithABadSignatureNamesFileAndFormat) {
  TTestTempDir dir;
  const std::string name = dir.File("a.bmp");
  TBmpBuilder b;
  b.Signature = "ZZ";
  const TBytes bytes = b.Build();
  TTestTempDir::WriteFile(name, std::string(bytes.begin(), bytes.end()));
  // The marked pixel and the odd size let the test see whether the failed load touched the bitmap.
  TKQBitmap bitmap(3, 3);
  bitmap.SetPixel(2, 2, TKQColor::Create(9, 9, 9));
  // The wording of the format is not fixed: a wrong signature reports "Windows / OS2 Bitmap",
  // while the palette error in a later test reports "Microsoft / OSx Bitmap".
  EXPECT_EQ(Failure([&] { bitmap.LoadFromFile(name); }),
            "En-tête du fichier : a.bmp\r\nau format : BMP - Windows / OS2 Bitmap. Invalide.\r\n"
            "Signature invalide : ZZ");
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.GetPixel(2, 2), TKQColor::Create(9, 9, 9));
}

// The bitmaps' file entry points live below the formats: the registry installs them as hooks.
TEST(ImageFileDispatch, TheRegistryConnectsTheBitmapsFileEntryPoints) {
  // Has to come first: creating the list is what installs the hooks that the next line reads.
  GetImageFileFormats();
  const TKQBitmapFileHooks installed = GetBitmapFileHooks();
  ASSERT_NE(installed.Load, nullptr);
  ASSERT_NE(installed.Save, nullptr);
  TTestTempDir dir;
  TKQBitmap bitmap(2, 1);
  bitmap.SetPixel(1, 0, TKQColor::Create(10, 20, 30));
  bitmap.SaveToFile(dir.File("a.bmp"));
  TKQBitmap reread;
  reread.LoadFromFile(dir.File("a.bmp"));
  EXPECT_EQ(reread.GetPixel(1, 0), TKQColor::Create(10, 20, 30));

  // Without the hooks no file format is known: both refuse, and the bitmap stays as it was.
  {
    // The destructor puts the hooks back however the block is left. They serve every bitmap in the
    // process, so later tests could neither load nor save without them.
    struct TRestore {
      TKQBitmapFileHooks Hooks;
      ~TRestore() { SetBitmapFileHooks(Hooks); }
    } restore{installed};
    SetBitmapFileHooks({});
    const std::string none = "Aucun format de fichier d'image n'est enregistré";
    EXPECT_EQ(Failure([&] { reread.LoadFromFile(dir.File("a.bmp")); }), none);
    EXPECT_EQ(Failure([&] { bitmap.SaveToFile(dir.File("b.bmp")); }), none);
  }
  EXPECT_EQ(reread.GetPixel(1, 0), TKQColor::Create(10, 20, 30));
  // The refused save must not even have created its target.
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.bmp")));
}

TEST(ImageFileDispatch, LoadCopiesTheReadersPictureAndDescription) {
  TTestTempDir dir;
  const std::string name = dir.File("PIC.BMP");
  TBmpBuilder b;
  b.Width = 2;
  b.BitsPerPixel = 8;
  b.ColorsUsed = 2;
  // Palette entries are stored blue first: entry 1, {255, 0, 0, 0}, comes back as Create(0, 0,
  // 255).
  b.Gap = PaletteBytes({{0, 0, 255, 0}, {255, 0, 0, 0}});
  // The row holds the indexes 1 and 0 and is padded to the four bytes that BMP rows are aligned
  // to, so the left pixel shows entry 1 and the right one entry 0.
  b.Pixels = {1, 0, 0, 0};
  const TBytes bytes = b.Build();
  TTestTempDir::WriteFile(name, std::string(bytes.begin(), bytes.end()));
  // Starts out much larger than the file's picture, so a width of 2 proves that the size was
  // replaced.
  TKQBitmap bitmap(256, 256);
  bitmap.LoadFromFile(name);
  ASSERT_EQ(bitmap.Width(), 2);
  EXPECT_EQ(bitmap.GetPixel(0, 0), TKQColor::Create(0, 0, 255));
  EXPECT_EQ(bitmap.GetPixel(1, 0), TKQColor::Create(255, 0, 0));
  EXPECT_EQ(bitmap.ImageDescription().BitsPerPixel(), 8);
  EXPECT_EQ(bitmap.ImageDescription().PaletteCount(), 2);
  EXPECT_EQ(bitmap.DataFormatDesc().Name(), "BMP");
  EXPECT_EQ(bitmap.DataFormatDesc().Version(), "Windows Bitmap 1.0");
  // The name keeps its case although the lookup ignores it.
  EXPECT_EQ(bitmap.FileName(), "PIC.BMP");
  EXPECT_EQ(bitmap.FullFileName(), name);
}

TEST(ImageFileDispatch, FailedLoadsLeaveTheBitmapAsItWas) {
  TTestReaderScope scope;
  TTestTempDir dir;
  TKQBitmap bitmap(4, 4);
  bitmap.SetPixel(1, 1, TKQColor::Create(5, 6, 7));
  // Gives the bitmap a layer to lose, as a successful load would replace the layers too.
  bitmap.Layers().AddNew();
  // Run after each failure below. The file name has to stay empty too, because no load on this
  // bitmap succeeds.
  const auto unchanged = [&] {
    EXPECT_EQ(bitmap.Width(), 4);
    EXPECT_EQ(bitmap.GetPixel(1, 1), TKQColor::Create(5, 6, 7));
    EXPECT_EQ(bitmap.Layers().Count(), 1);
    EXPECT_EQ(bitmap.FileName(), "");
  };

  bitmap.LoadFromFile(""); // nothing at all
  unchanged();
  // This file does not exist either, yet the error is about the format: the extension is judged
  // before the file is opened.
  EXPECT_EQ(Failure([&] { bitmap.LoadFromFile(dir.File("x.webp")); }), "Format de fichier WEBP non supporté ");
  unchanged();
  EXPECT_EQ(Failure([&] { bitmap.LoadFromFile(dir.File("missing.bmp")); }),
            "File not found: \"" + dir.File("missing.bmp") + "\"");
  unchanged();

  // A reader that refuses the file (its ValidateFormat answers false): an error, not a 1 × 1 picture.
  const std::string name = dir.File("p.tst");
  TTestTempDir::WriteFile(name, "data");
  TTestImage::OnValidate = [](TTestImage&) { return false; };
  EXPECT_EQ(Failure([&] { bitmap.LoadFromFile(name); }),
            "Erreur lors du chargement du fichier : p.tst\r\nau format TST - Test picture\r\n"
            "Message : Le fichier n'est pas reconnu par le lecteur de ce format");
  unchanged();
  // The same refusal, but with a reason recorded first: that text then takes the place of the
  // general "not recognised" message.
  TTestImage::OnValidate = [](TTestImage& r) {
    r.AddLoadError("Trop de couleur dans la palette 5 > 4");
    return false;
  };
  try {
    bitmap.LoadFromFile(name);
    ADD_FAILURE();
  } catch (const EInvalidImageFile& e) {
    EXPECT_EQ(e.Message(), "Erreur lors du chargement du fichier : p.tst\r\nau format TST - Test picture\r\n"
                           "Message : Trop de couleur dans la palette 5 > 4");
  }
  unchanged();

  // A reader that fails half-way through its pixels.
  TTestImage::OnValidate = nullptr;
  // The resize to 50 × 50 happens in the reader's own picture, so the 4 × 4 bitmap must show no
  // trace of it when the error cuts the load short.
  TTestImage::OnRead = [](TTestImage& r) {
    r.SetSize(50, 50);
    r.RaiseInvalidImageData("stop");
  };
  EXPECT_THROW(bitmap.LoadFromFile(name), EInvalidImageData);
  unchanged();
}

TEST(ImageFileDispatch, TwoBitBmpWithTooManyColoursIsAnError) {
  TTestTempDir dir;
  const std::string name = dir.File("c.bmp");
  TBmpBuilder b;
  b.BitsPerPixel = 2;
  // Two bits per pixel can address four colours, so five are one too many. The gap below holds
  // their five entries of four bytes each, 20 in all.
  b.ColorsUsed = 5;
  b.Gap.assign(20, 0);
  b.Pixels = {0, 0, 0, 0};
  const TBytes bytes = b.Build();
  TTestTempDir::WriteFile(name, std::string(bytes.begin(), bytes.end()));
  TKQBitmap bitmap(2, 2);
  EXPECT_EQ(Failure([&] { bitmap.LoadFromFile(name); }),
            "Erreur lors du chargement du fichier : c.bmp\r\nau format BMP - Microsoft / OSx Bitmap\r\n"
            "Message : Trop de couleur dans la palette 5 > 4");
  EXPECT_EQ(bitmap.Width(), 2);
}

TEST(ImageFileDispatch, EventsReachTheReaderAndLayersAreComposed) {
  TTestReaderScope scope;
  TTestTempDir dir;
  const std::string name = dir.File("anim.TST2");
  TTestTempDir::WriteFile(name, "data");
  TTestImage::OnRead = [](TTestImage& r) {
    r.SetSize(3, 2);
    // This colour must not survive: the pixels outside the frame are expected in the layers'
    // background colour, not in (1, 1, 1).
    r.Clear(TKQColor::Create(1, 1, 1));
    r.AddLoadError("problème");
    r.ReportLoadErrors();
    r.ResetProgress(3, 2);
    r.OpenProgressSection(0, "x");
    r.CloseProgressSection(true);
    TKQBitmapLayerItem* frame = r.Layers().AddNew();
    // The frame is smaller than the 3 × 2 picture, which leaves pixel (2, 0) and the whole second
    // row to the background.
    frame->Bitmap().SetSize(2, 1);
    frame->Bitmap().Clear(TKQColor::Create(200, 0, 0));
    r.Layers().SetBackgroundColor(TKQColor::Create(0, 0, 90));
    // A layered reader draws its first frame itself (as the GIF reader does).
    r.PutImage(frame->Bitmap(), 0, 0, 2, 1, 0, 0);
  };
  TKQBitmap bitmap;
  int progress = 0;
  std::vector<std::string> errors;
  // The handlers are set on the bitmap, while the events are raised by the reader. They arrive
  // only if the load passes the handlers on.
  bitmap.SetOnProgress([&](TObject*, TKQProgressStage, uint8_t, bool, const TRect&, const std::string&, bool&) {
    ++progress;
  });
  bitmap.SetOnLoadError([&](TObject*, int32_t, const std::vector<std::string>& e) { errors = e; });
  bitmap.LoadFromFile(name);
  // The reset, opening and closing of the one section add up to two calls of the handler.
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{"problème"}));
  EXPECT_EQ(bitmap.LoadErrorCount(), 0); // the reader's errors stay with the reader
  ASSERT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.Layers().Count(), 1);
  // the first frame as the reader drew it, the background colour around it
  EXPECT_EQ(bitmap.GetPixel(0, 0), TKQColor::Create(200, 0, 0));
  EXPECT_EQ(bitmap.GetPixel(1, 0), TKQColor::Create(200, 0, 0));
  EXPECT_EQ(bitmap.GetPixel(2, 0), TKQColor::Create(0, 0, 90));
  EXPECT_EQ(bitmap.GetPixel(0, 1), TKQColor::Create(0, 0, 90));
}

TEST(ImageFileDispatch, LoadTakesOverTheReadersPixels) {
  TTestReaderScope scope;
  TTestTempDir dir;
  const std::string name = dir.File("p.tst");
  TTestTempDir::WriteFile(name, "data");
  // Static, so that the hook can set it without a capture.
  static const TKQColor* decoded = nullptr;
  TTestImage::OnRead = [](TTestImage& r) {
    r.SetSize(64, 64);
    r.SetPixel(63, 63, TKQColor::Create(5, 6, 7));
    // Taken after SetSize, since a change of size may bring a new buffer and the address is what
    // gets compared.
    decoded = r.Pixels();
  };
  TKQBitmap bitmap(2, 2);
  bitmap.LoadFromFile(name);
  EXPECT_EQ(bitmap.Pixels(), decoded); // the reader's own buffer: the picture was not copied
  EXPECT_EQ(bitmap.GetPixel(63, 63), TKQColor::Create(5, 6, 7));
  EXPECT_EQ(bitmap.FileName(), "p.tst");
}

TEST(ImageFileDispatch, CollectedLoadErrorsReachTheHandlerOnceAfterTheLoad) {
  TTestReaderScope scope;
  TTestTempDir dir;
  const std::string name = dir.File("damaged.TST2");
  TTestTempDir::WriteFile(name, "data");
  struct TCase {
    bool readerReports;
  } cases[] = {{false}, {true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.readerReports);
    // Capturing the case by reference is fine here, as the hook is called during the load in this
    // same pass of the loop.
    TTestImage::OnRead = [&c](TTestImage& r) {
      r.SetSize(2, 2);
      r.AddLoadError("rangée 1 manquante");
      if (c.readerReports) r.ReportLoadErrors();
    };
    TKQBitmap bitmap;
    int calls = 0;
    int32_t widthSeen = 0;
    std::vector<std::string> errors;
    bitmap.SetOnLoadError([&](TObject*, int32_t, const std::vector<std::string>& e) {
      ++calls;
      errors = e;
      // Records when the handler runs: a new bitmap is 1 pixel wide and the loaded picture 2, so
      // the width tells whether the picture had already been handed over.
      widthSeen = bitmap.Width();
    });
    bitmap.LoadFromFile(name);
    // One call in both cases: errors that the reader has already reported are not reported again
    // after the load.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"rangée 1 manquante"}));
    // Reported after the picture is in place, unless the reader reports during its own load.
    EXPECT_EQ(widthSeen, c.readerReports ? 1 : 2);
  }
}

TEST(ImageFileDispatch, SaveWritesFromTheBitmapsOwnPixels) {
  TTestReaderScope scope;
  TTestTempDir dir;
  TKQBitmap bitmap(40, 30);
  bitmap.SetPixel(39, 29, TKQColor::Create(1, 2, 3));
  // These two values have no effect on the pixels; they are set to show that the writer receives
  // the bitmap's descriptions along with its picture.
  bitmap.ImageDescription().SetFrameCount(3);
  bitmap.DataFormatDesc().SetFormatCode(7);
  const TKQColor* pixels = bitmap.Pixels();
  int changes = 0;
  // Attached after the bitmap has been set up, so that the counter sees nothing but what the two
  // saves cause.
  bitmap.SetOnNotifyChange([&](TObject*) { ++changes; });
  static const TKQColor* seen = nullptr;
  static bool fail = false;
  TTestImage::OnWrite = [](TTestImage& w) {
    seen = w.Pixels();
    EXPECT_EQ(w.Width(), 40);
    EXPECT_EQ(w.GetPixel(39, 29), TKQColor::Create(1, 2, 3));
    EXPECT_EQ(w.ImageDescription().FrameCount(), 3);
    EXPECT_EQ(w.DataFormatDesc().FormatCode(), 7);
    // Something is written before the failure, so the second pass breaks off in the middle of a
    // save and not at its start.
    w.DataStream()->WriteUInt32(1);
    if (fail) w.RaiseInvalidImageData("disque plein");
  };
  // The second pass makes the writer throw: the pixels have to be given back on the error path
  // just as after a successful save.
  for (const bool failing : {false, true}) {
    fail = failing;
    seen = nullptr;
    if (failing)
      EXPECT_THROW(bitmap.SaveToFile(dir.File("a.tst")), EInvalidImageData);
    else
      bitmap.SaveToFile(dir.File("a.tst"));
    EXPECT_EQ(seen, pixels) << failing; // lent, not copied
    // Given back whole, without a word to the listeners.
    EXPECT_EQ(bitmap.Pixels(), pixels) << failing;
    EXPECT_EQ(bitmap.Width(), 40) << failing;
    EXPECT_EQ(bitmap.GetPixel(39, 29), TKQColor::Create(1, 2, 3)) << failing;
    EXPECT_EQ(bitmap.ImageDescription().FrameCount(), 3) << failing;
  }
  // Lending the pixels and taking them back changes the bitmap's internals for a moment, but must
  // not look like an edit to listeners, even when the save fails.
  EXPECT_EQ(changes, 0);
  TTestImage::OnWrite = nullptr;
}

TEST(ImageFileDispatch, SaveWritesBmpAndNeverHarmsAnExistingFile) {
  TTestReaderScope scope;
  TTestTempDir dir;
  TKQBitmap bitmap(3, 1);
  bitmap.SetPixel(0, 0, TKQColor::Create(10, 20, 30));
  bitmap.ImageDescription().Init(3, 1, 24);

  bitmap.SaveToFile(""); // nothing
  const std::string bmp = dir.File("out.BMP");
  bitmap.SaveToFile(bmp);
  // Saving does not make the bitmap adopt the name of the file; loading does.
  EXPECT_EQ(bitmap.FileName(), "");
  TKQBitmap back;
  back.LoadFromFile(bmp);
  EXPECT_EQ(back.GetPixel(0, 0), TKQColor::Create(10, 20, 30));
  // 54 bytes of headers and one row: 3 pixels of 3 bytes are 9, padded to 12.
  EXPECT_EQ(TTestTempDir::ReadFile(bmp).size(), 54u + 12u);

  // A format that cannot write: refused before the file is touched.
  const std::string tst = dir.File("keep.tst");
  TTestTempDir::WriteFile(tst, "precious");
  // OnWrite is still empty here, so the test format reports that it can only read. An extension
  // that is not known at all gets a different message, as the webp case shows.
  EXPECT_EQ(Failure([&] { bitmap.SaveToFile(tst); }), "Format de fichier TST non supporté en écriture");
  EXPECT_EQ(TTestTempDir::ReadFile(tst), "precious");
  EXPECT_EQ(Failure([&] { bitmap.SaveToFile(dir.File("keep.webp")); }), "Format de fichier WEBP non supporté ");

  // A writer that fails half-way: the existing file survives, no temporary file is left.
  TTestImage::OnWrite = [](TTestImage& w) {
    w.DataStream()->WriteUInt32(0xDEADBEEF);
    // Pushes the bytes out of the stream's buffer before the failure, so that a save writing
    // straight into the target would have damaged it by now.
    w.DataStream()->Flush();
    w.RaiseInvalidImageData("disque plein");
  };
  EXPECT_THROW(bitmap.SaveToFile(tst), EInvalidImageData);
  EXPECT_EQ(TTestTempDir::ReadFile(tst), "precious");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++files;
  // The two files are out.BMP and keep.tst. A leftover temporary file or a keep.webp from the
  // refused save would raise the count.
  EXPECT_EQ(files, 2u);
}

} // namespace
