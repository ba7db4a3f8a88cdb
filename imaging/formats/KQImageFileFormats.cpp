// The built-in formats, registered once, in this order, before the first lookup: each class's
// extensions come from its descriptor, in the order of the table below (a later entry wins a
// lookup of the same extension):
//   bmp dib rle | xpm | tga vst icb vda | pcx pcc scr | pbm pgm pnm ppm pam pfm |
//   jpg jpeg jpe jfif | png | gif
// and then the formats added beside them: r16 raw | tif tiff asc hgt dem bil flt img vrt nc (GDAL).
// The writers have a table of their own:
//   bmp dib rle | png | pgm ppm | tif tiff
#include "KQImageFileBMP.h"
#include "KQImageFileGDAL.h"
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

void RegisterBuiltInImageFileFormats(TKQImageFileFormatsList& formats) {
  const TKQImageFileIOClass* const classes[] = {
      &TKQBitmapBMPImage::ClassType(),  &TKQBitmapXPMImage::ClassType(),  &TKQBitmapTGAImage::ClassType(),
      &TKQBitmapPCXImage::ClassType(),  &TKQBitmapPPMImage::ClassType(),  &TKQBitmapJPEGImage::ClassType(),
      &TKQBitmapNetworkGraphicImage::ClassType(), &TKQBitmapGIFImage::ClassType(), &TKQBitmapRAWImage::ClassType(),
      &TKQBitmapGDALImage::ClassType(),
      // write only
      &TKQBitmapPGMWriter::ClassType(), &TKQBitmapPPMWriter::ClassType(), &TKQBitmapGeoTIFFWriter::ClassType(),
  };
  for (const TKQImageFileIOClass* c : classes) formats.RegisterFormat(*c);
}
