#include "QtCanvas.h"

#include <QImage>
#include <QtEndian>

#include "platform/Exception.h"

#include <algorithm>
#include <cstring>

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN,
              "32-bit Qt images are blue, green, red, alpha in memory only on little-endian machines");

TQtCanvas::TQtCanvas(QPainter& painter, int width, int height)
    : FPainter(painter), FWidth(std::max(width, 0)), FHeight(std::max(height, 0)) {}

void TQtCanvas::FillRect(int x, int y, int width, int height, TColor color) {
  FPainter.fillRect(QRect(x, y, width, height), ToQColor(color));
}

void TQtCanvas::PutBits(int x, int y, int width, int height, const uint8_t* bits, int strideBytes,
                        bool alphaBlend) {
  // The rows are copied into an image Qt owns: Qt requires alpha 255 in an RGB32 image, and its
  // source-over would carry between channels on a colour above its alpha, so both are put right
  // here rather than handed over as they come.
  QImage image(width, height, alphaBlend ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (image.isNull()) throw Exception("Out of Memory");
  for (int j = 0; j < height; ++j) {
    const uint8_t* s = bits + int64_t(j) * strideBytes;
    uint8_t* d = image.scanLine(j);
    if (alphaBlend) {
      for (int i = 0; i < width; ++i, s += 4, d += 4) {
        const uint8_t a = s[3];
        d[0] = std::min(s[0], a);
        d[1] = std::min(s[1], a);
        d[2] = std::min(s[2], a);
        d[3] = a;
      }
    } else {
      std::memcpy(d, s, size_t(width) * 4u);
      for (int i = 0; i < width; ++i) d[i * 4 + 3] = 255;
    }
  }
  FPainter.save();
  FPainter.setCompositionMode(alphaBlend ? QPainter::CompositionMode_SourceOver : QPainter::CompositionMode_Source);
  FPainter.drawImage(QPoint(x, y), image);
  FPainter.restore();
}

QColor ToQColor(TColor color) {
  const TColor rgb = ColorToRGB(color);
  return QColor(int(rgb & 0xFF), int(rgb >> 8 & 0xFF), int(rgb >> 16 & 0xFF));
}

TColor FromQColor(const QColor& color) {
  const QColor c = color.toRgb();
  return TColor(c.red()) | TColor(c.green()) << 8 | TColor(c.blue()) << 16;
}
