// The built-in formats, registered once, in this order, before the first lookup. Each reader adds
// its lines here, in the order of the table below (a later entry wins a lookup of the same
// extension):
//   bmp dib rle | xpm | tga vst icb vda | pcx pcc scr | pbm pgm pnm ppm pam pfm |
//   jpg jpeg jpe jfif | png | gif
#include "KQImageFileBMP.h"
#include "KQImageFileIO.h"
#include "KQImageFileJPEG.h"

void RegisterBuiltInImageFileFormats(TKQImageFileFormatsList& formats) {
  formats.Register("bmp", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("dib", "Windows DIB Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("rle", "Windows OS2 Bitmap", TKQBitmapBMPImage::ClassType());
  formats.Register("jpg", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jpeg", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jpe", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
  formats.Register("jfif", "JPEG Graphics", TKQBitmapJPEGImage::ClassType());
}
