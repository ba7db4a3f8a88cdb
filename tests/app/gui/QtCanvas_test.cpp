/*
 * Checks that drawing through a QPainter onto a premultiplied QImage gives the same 32-bit pixels
 * as the memory canvas, and that a copy without blending comes out opaque. One loop sends
 * identical calls to both surfaces through their shared base class. The painter lives in an inner
 * block, so it has ended before the image's pixels are read.
 */
#include "QtCanvas.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

#include <cstdint>
#include <vector>

#include "platform/ByteOrder.h"

namespace {

// Random-looking but fixed pixels, premultiplied (no colour above its alpha), with both ends of
// the alpha range present.
std::vector<uint8_t> Premultiplied(int w, int h, int stride) {
  std::vector<uint8_t> bits(size_t(stride) * size_t(h), 0xAB);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = bits.data() + y * stride + x * 4;
      // The diagonals take turns in fives: one transparent, one opaque, three with the seed's top
      // byte. The modulus by a + 1 keeps colour at or below alpha: a = 40 gives 0 to 40.
      const uint8_t a = (x + y) % 5 == 0 ? 0 : (x + y) % 5 == 1 ? 255 : uint8_t(seed >> 24);
      p[3] = a;
      for (int c = 0; c < 3; ++c) p[c] = a == 0 ? 0 : uint8_t((seed >> (8 * c)) % (a + 1u));
    }
  return bits;
}

uint32_t ImagePixel(const QImage& image, int x, int y) {
  return LoadLE32(image.constScanLine(y) + x * 4);
}

} // namespace

class TQtCanvasTest : public QObject {
  Q_OBJECT

private slots:
  void AgreesWithTheMemoryCanvas();
  void CopyMakesTranslucentPixelsOpaque();
};

// Same calls on both surfaces, same pixels: brush erase, copy and blend, clipped on every side.
void TQtCanvasTest::AgreesWithTheMemoryCanvas() {
  // 9 * 4 + 12 = 48 bytes a row: the 12 padding bytes would show if a canvas ignored the stride.
  const int w = 9, h = 7, stride = w * 4 + 12;
  const std::vector<uint8_t> bits = Premultiplied(w, h, stride);
  struct Draw {
    int X, Y;
    bool Blend;
  };
  // On the 12 × 10 surface, (-3, -2) cuts left and top, while (6, 4) ends at 15 × 11 and cuts
  // right and bottom.
  const Draw draws[] = {{0, 0, false}, {-3, -2, true}, {6, 4, true}, {-5, 3, false}, {2, -4, true}, {10, 1, false}};

  QImage image(12, 10, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::red);
  TMemoryCanvas memory(12, 10);
  {
    QPainter painter(&image);
    TQtCanvas qt(painter, image.width(), image.height());
    QCOMPARE(qt.Width(), 12);
    QCOMPARE(qt.Height(), 10);
    for (TCanvas* c : {static_cast<TCanvas*>(&qt), static_cast<TCanvas*>(&memory)}) {
      c->Lock();
      c->Brush().Color = 0x2080C0;
      c->Erase();
      for (const Draw& d : draws) c->DrawBits(d.X, d.Y, w, h, bits.data(), stride, d.Blend);
      c->Unlock();
    }
    QCOMPARE(qt.LockDepth(), 0);
  }
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      QVERIFY2(ImagePixel(image, x, y) == memory.Pixel(x, y),
               qPrintable(QString("pixel %1,%2: %3 vs %4")
                              .arg(x)
                              .arg(y)
                              .arg(ImagePixel(image, x, y), 8, 16)
                              .arg(memory.Pixel(x, y), 8, 16)));
}

void TQtCanvasTest::CopyMakesTranslucentPixelsOpaque() {
  // Blue 10, green 20, red 30 at alpha 40: a copy shows the colour as stored, fully opaque.
  const uint8_t px[4] = {10, 20, 30, 40};
  QImage image(2, 1, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    TQtCanvas qt(painter, 2, 1);
    qt.DrawBits(1, 0, 1, 1, px, 4, false);
  }
  QCOMPARE(ImagePixel(image, 0, 0), 0xFFFFFFFFu);
  // 30, 20 and 10 are 0x1E, 0x14 and 0x0A.
  QCOMPARE(ImagePixel(image, 1, 0), 0xFF1E140Au);
}

int RunQtCanvasTests(int argc, char** argv) {
  TQtCanvasTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "QtCanvas_test.moc"
