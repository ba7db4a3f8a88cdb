// The built-in formats, registered once, in this order, before the first lookup. Each reader adds
// its lines here, in the order of the table below (a later entry wins a lookup of the same
// extension):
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
  formats.Register("bmp", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("dib", "Windows DIB Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("rle", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("xpm", "X Window Pixmap", TKQBitmapXPMImage::ClassType());
  formats.Register("tga", "TARGA True Vision image", TKQBitmapTGAImage::ClassType());
  formats.Register("vst", "TARGA ATVista image", TKQBitmapTGAImage::ClassType());
  formats.Register("icb", "TARGA ICB image", TKQBitmapTGAImage::ClassType());
  formats.Register("vda", "TARGA VDA/D image", TKQBitmapTGAImage::ClassType());
  formats.Register("pcx", "ZSoft Paintbrush PCX Image", TKQBitmapPCXImage::ClassType());
  formats.Register("pcc", "ZSoft Paintbrush PCX Image", TKQBitmapPCXImage::ClassType());
  formats.Register("scr", "ZSoft Paintbrush PCX Image", TKQBitmapPCXImage::ClassType());
  formats.Register("pbm", "Portable BitMap image", TKQBitmapPPMImage::ClassType());
  formats.Register("pgm", "Portable GrayMap image", TKQBitmapPPMImage::ClassType());
  formats.Register("pnm", "Portable AnyMap image", TKQBitmapPPMImage::ClassType());
  formats.Register("ppm", "Portable PixMap image", TKQBitmapPPMImage::ClassType());
  formats.Register("pam", "Portable Arbitrary Map image", TKQBitmapPPMImage::ClassType());
  formats.Register("pfm", "Portable FloatMap image", TKQBitmapPPMImage::ClassType());
  formats.Register("jpg", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jpeg", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jpe", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jfif", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("PNG", "Portable Network Graphic image", TKQBitmapNetworkGraphicImage::ClassType());
  formats.Register("gif", "Graphics Interchange Format", TKQBitmapGIFImage::ClassType());
  formats.Register("r16", "RAW 16-bit heightmap", TKQBitmapRAWImage::ClassType());
  formats.Register("raw", "RAW 16-bit heightmap", TKQBitmapRAWImage::ClassType());
  formats.Register("tif", "GeoTIFF / TIFF", TKQBitmapGDALImage::ClassType());
  formats.Register("tiff", "GeoTIFF / TIFF", TKQBitmapGDALImage::ClassType());
  formats.Register("asc", "ESRI ASCII Grid", TKQBitmapGDALImage::ClassType());
  formats.Register("hgt", "SRTM HGT", TKQBitmapGDALImage::ClassType());
  formats.Register("dem", "USGS DEM", TKQBitmapGDALImage::ClassType());
  formats.Register("bil", "ESRI BIL", TKQBitmapGDALImage::ClassType());
  formats.Register("flt", "ESRI Float Grid", TKQBitmapGDALImage::ClassType());
  formats.Register("img", "Erdas Imagine", TKQBitmapGDALImage::ClassType());
  formats.Register("vrt", "GDAL Virtual Raster", TKQBitmapGDALImage::ClassType());
  formats.Register("nc", "NetCDF", TKQBitmapGDALImage::ClassType());

  formats.RegisterWriter("bmp", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.RegisterWriter("dib", "Windows DIB Bitmap", TKQBitmapBMPImage::ClassType());
  formats.RegisterWriter("rle", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.RegisterWriter("png", "Portable Network Graphic image", TKQBitmapNetworkGraphicImage::ClassType());
  formats.RegisterWriter("pgm", "Portable GrayMap image", TKQBitmapPGMWriter::ClassType());
  formats.RegisterWriter("ppm", "Portable PixMap image", TKQBitmapPPMWriter::ClassType());
  formats.RegisterWriter("tif", "GeoTIFF", TKQBitmapGeoTIFFWriter::ClassType());
  formats.RegisterWriter("tiff", "GeoTIFF", TKQBitmapGeoTIFFWriter::ClassType());
}
