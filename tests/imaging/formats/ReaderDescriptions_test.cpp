// What each reader says about itself before it has read anything: its format description, what it
// can do and its information text. One row per reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "KQImageFileGIF.h"
#include "KQImageFileIO.h"
#include "KQImageFileJPEG.h"
#include "KQImageFilePCX.h"
#include "KQImageFilePNG.h"
#include "KQImageFilePPM.h"
#include "KQImageFilePPMWriter.h"
#include "KQImageFileRAW.h"
#include "KQImageFileTGA.h"
#include "KQImageFileXPM.h"

namespace {

// Expected answers of one class, compared exactly, down to the leading space in the JPEG
// description and the line ends in the information texts.
struct TDescriptionCase {
  const TKQImageFileIOClass& Class;
  // Not unique: the Netpbm reader and both writers share a name.
  const char* Name;
  const char* Desc;
  const char* FileMask;
  // The only expected text that tells the PGM writer from the PPM writer.
  const char* Version;
  // 0 is shared by several classes, so the code alone does not identify a format.
  int32_t FormatCode;
  // The whole set of flags is compared, so a reader that gains or loses an ability must have its
  // row changed.
  uint32_t Capabilities;
  const char* Info;
};

TEST(ImageFileReaders, EachDescribesItself) {
  const TDescriptionCase cases[] = {
      {TKQBitmapGIFImage::ClassType(), "GIF", "Graphic Interchange Format", "*.gif", "---", 4, capRead,
       "Format de fichier : GIF\r\n"},
      {TKQBitmapJPEGImage::ClassType(), "JPEG", " Joint Photographic Experts Group", "*.jpg;*.jpeg;*.jpe;*.jfif", "1.0",
       7, capRead, "Format de fichier : JPEG\r\n"},
      {TKQBitmapPCXImage::ClassType(), "ZSoft PCX", "ZSoft Paint Brush image", "*.pcx; *.pcc; *.scr", "0.0", 0, capRead,
       "na"},
      {TKQBitmapNetworkGraphicImage::ClassType(), "PNG", "Portable NetWork Graphic image", "*.png; *.apng; *.mng; *.jng",
       "1.x", 5, capRead | capWrite, "na"}, // written by KQImageFilePNGWriter
      {TKQBitmapPPMImage::ClassType(), "Portable PixMap", "Netpbm format", "*.pbm; *.pgm; *.pnm; *.ppm; *.pam; *.pfm",
       "0.0", 0, capRead, "na"},
      {TKQBitmapTGAImage::ClassType(), "TARGA", "Targa TrueVision image", "*.tga;*.icb;*.vda;*.vst", "1.0", 0, capRead,
       "Format de fichier : TARGA\r\n"},
      {TKQBitmapXPMImage::ClassType(), "XPM", "X Window Pixmap", "*.xpm", "0.0", 0, capRead, ""},
      {TKQBitmapRAWImage::ClassType(), "RAW", "Heightmap 16 bits", "*.r16; *.raw", "16", 0, capRead,
       "Échantillons de 16 bits, petit-boutiste"},
      // the writers
      {TKQBitmapPGMWriter::ClassType(), "Portable PixMap", "Netpbm format", "*.pgm; *.ppm", "5", 0, capWrite, ""},
      {TKQBitmapPPMWriter::ClassType(), "Portable PixMap", "Netpbm format", "*.pgm; *.ppm", "6", 0, capWrite, ""},
  };
  for (const TDescriptionCase& c : cases) {
    // The class name goes into the trace because the format name can stand for three rows.
    SCOPED_TRACE(c.Class.ClassName());
    // Nothing is loaded into the object, so the checks below see only what it reports from
    // construction.
    const std::unique_ptr<TKQCustomImageFileIO> r = c.Class.Create(0, 0);
    // A reference obtained from r, which stays alive until the end of the pass.
    const TKQDataFileFormatDesc& d = r->DataFormatDesc();
    EXPECT_EQ(d.Name(), c.Name);
    EXPECT_EQ(d.Desc(), c.Desc);
    EXPECT_EQ(d.FileMask(), c.FileMask);
    EXPECT_EQ(d.Version(), c.Version);
    EXPECT_EQ(d.FormatCode(), c.FormatCode);
    EXPECT_EQ(r->Capabilities(), c.Capabilities);
    EXPECT_EQ(r->GetImageInfo(), c.Info);
    // A sibling is a reader of the same class.
    EXPECT_EQ(typeid(*r->CreateSibling(nullptr)), typeid(*r));
  }
}

} // namespace
