/*
 * Shows one picture in an area that can be zoomed and dragged, and wraps that area in a window
 * with buttons and a caption. The view is a scale and an offset (area point = offset + picture
 * point × scale); fitting, zooming and panning change these two, request a repaint and emit
 * ViewChanged, from which the window rebuilds its caption. Painting at scale 1 or more draws the
 * picture directly; below 1 it goes through Reduced, which averages a cached halving onto the
 * visible pixels. The halvings and the reduced image derive from FPicture, so replacing the
 * picture must drop both.
 */
#include "PictureViewer.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ViewReduction.h"

TPictureArea::TPictureArea(QWidget* parent) : QWidget(parent) {
  // Qt does not erase the background of an opaque widget, so paintEvent has to fill the whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::OpenHandCursor);
  setMinimumSize(64, 64);
}

void TPictureArea::SetPicture(const TKQCustomBitmap& bitmap) {
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0) {
    ClearPicture();
    return;
  }
  const bool sameSize = FPicture.width() == bitmap.Width() && FPicture.height() == bitmap.Height();
  QImage image(bitmap.Width(), bitmap.Height(), QImage::Format_RGB32);
  // QImage reports a failed allocation as a null image. Throwing here, before any member changes,
  // leaves the previous picture and view intact.
  if (image.isNull()) throw std::bad_alloc();
  // The bitmap's bytes are blue, green, red, alpha: Format_RGB32 on this machine, alpha forced
  // opaque as that format requires.
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const TKQColor* from = bitmap.GetScanLine(y);
    auto* to = reinterpret_cast<uint32_t*>(image.scanLine(y));
    std::memcpy(to, from, size_t(bitmap.Width()) * 4);
    for (int32_t x = 0; x < bitmap.Width(); ++x) to[x] |= 0xFF000000u;
  }
  FPicture = std::move(image);
  FHalvings.clear();
  // The cache key in Reduced holds the rectangle, scale and offset but not the picture, so a
  // same-size replacement would show the old pixels if this were kept.
  FReduced = QImage();
  // After ClearPicture the stored width and height are 0, so the next picture counts as a new size
  // and starts fitted.
  if (!sameSize || FFitted) FitToArea();
  update();
}

void TPictureArea::ClearPicture() {
  FPicture = QImage();
  FHalvings.clear();
  FReduced = QImage();
  FFitted = true;
  FScale = 1;
  FOffset = QPointF();
  update();
  emit ViewChanged();
}

// Inverse of the view mapping. The divisor cannot be 0: FScale starts at 1 and is otherwise
// clamped to at least kMinScale.
QPointF TPictureArea::PicturePoint(const QPointF& areaPoint) const { return (areaPoint - FOffset) / FScale; }

// The smaller of the two axis ratios lets both sides fit. An 800 × 600 area and a 1600 × 900
// picture give min(0.5, 0.667) = 0.5 and an offset of (0, 75). The clamp wins over the fit: a 4 ×
// 4 picture there is shown at 64, not 150.
void TPictureArea::FitToArea() {
  FFitted = true;
  if (FPicture.isNull()) return;
  const double scale = std::min(double(width()) / FPicture.width(), double(height()) / FPicture.height());
  FScale = std::clamp(scale, kMinScale, kMaxScale);
  FOffset = QPointF((width() - FPicture.width() * FScale) / 2, (height() - FPicture.height() * FScale) / 2);
  update();
  emit ViewChanged();
}

void TPictureArea::ShowActualSize() {
  const QPointF centre(width() / 2.0, height() / 2.0);
  SetScale(1, centre, PicturePoint(centre));
}

void TPictureArea::ZoomAt(const QPointF& areaPoint, double factor) {
  // Written as a negated comparison so that NaN is refused along with zero and negative factors.
  if (FPicture.isNull() || !(factor > 0)) return;
  SetScale(FScale * factor, areaPoint, PicturePoint(areaPoint));
}

void TPictureArea::PanBy(const QPointF& delta) {
  if (FPicture.isNull()) return;
  // Leaving the fitted state keeps a later resize from undoing the user's move.
  FFitted = false;
  FOffset += delta;
  update();
  emit ViewChanged();
}

// Solves the view mapping for the offset that puts anchorPicture under anchorArea. With offset 0
// and scale 1, zooming by 1.25 at x = 100 gives 100 - 125 = -25, and (100 + 25) / 1.25 is 100
// again.
void TPictureArea::SetScale(double scale, const QPointF& anchorArea, const QPointF& anchorPicture) {
  if (FPicture.isNull()) return;
  FFitted = false;
  FScale = std::clamp(scale, kMinScale, kMaxScale);
  // Uses the clamped FScale, not the requested one; otherwise the picture would slide when zooming
  // past a limit.
  FOffset = anchorArea - anchorPicture * FScale;
  update();
  emit ViewChanged();
}

namespace {
TViewPixels PixelsOf(QImage& image) {
  // Format_RGB32 holds blue, green, red, alpha bytes: the library's pixel.
  return TViewPixels{reinterpret_cast<TKQColor*>(image.bits()), image.width(), image.height(),
                     ptrdiff_t(image.bytesPerLine() / 4)};
}
} // namespace

// Builds the missing levels one from another and keeps them. Sizes round up, so a width of 5
// halves to 3, and the last column averages just the one source column that exists. Level 0 is the
// picture itself.
const QImage& TPictureArea::Halving(int level) {
  while (int(FHalvings.size()) < level) {
    QImage& from = FHalvings.empty() ? FPicture : FHalvings.back();
    QImage half((from.width() + 1) / 2, (from.height() + 1) / 2, QImage::Format_RGB32);
    if (half.isNull()) throw std::bad_alloc();
    ReduceByAreaAverage(PixelsOf(from), PixelsOf(half), TViewFootprint{0, 0, 2, 2});
    FHalvings.push_back(std::move(half));
  }
  return level == 0 ? FPicture : FHalvings[size_t(level) - 1];
}

const QImage& TPictureArea::Reduced(const QRect& visible) {
  // The previous result serves again when neither the view nor the visible rectangle has changed,
  // as on a plain repaint.
  if (!FReduced.isNull() && FReducedRect == visible && FReducedScale == FScale && FReducedOffset == FOffset)
    return FReduced;
  // The halving at most twice as fine as the screen, then the exact footprints on it.
  int level = 0;
  // At scale 0.2 the products are 0.4, 0.8 and 1.6, so level 2 is chosen. The size tests stop the
  // halving before a side of the picture would shift down to 0.
  while (FScale * double(1 << (level + 1)) <= 1 && (FPicture.width() >> (level + 1)) >= 1 &&
         (FPicture.height() >> (level + 1)) >= 1)
    ++level;
  QImage& from = const_cast<QImage&>(Halving(level));
  // Halving pixels per screen pixel: at scale 0.2 and level 2, 1 / (0.2 × 4) = 1.25. The origin
  // below is in the same unit, so an offset of -100 starts at 125, which is picture pixel 500.
  const double step = 1 / (FScale * double(1 << level));
  QImage reduced(visible.size(), QImage::Format_RGB32);
  if (reduced.isNull()) throw std::bad_alloc();
  ReduceByAreaAverage(PixelsOf(from), PixelsOf(reduced),
                      TViewFootprint{(visible.left() - FOffset.x()) * step, (visible.top() - FOffset.y()) * step, step,
                                     step});
  FReduced = std::move(reduced);
  FReducedRect = visible;
  FReducedScale = FScale;
  FReducedOffset = FOffset;
  return FReduced;
}

void TPictureArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Dark));
  if (FPicture.isNull()) return;
  const QRectF shown(FOffset, QSizeF(FPicture.width() * FScale, FPicture.height() * FScale));
  if (FScale >= 1) {
    // Magnified pixels stay sharp squares.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(shown, FPicture);
    return;
  }
  // Rounds outwards, so screen pixels that the picture's edge covers in part are drawn too, then
  // clips to the area to bound the work and memory.
  const QRect visible = shown.toAlignedRect() & rect();
  if (visible.isEmpty()) return;
  try {
    painter.drawImage(visible.topLeft(), Reduced(visible));
  } catch (const std::bad_alloc&) {
    // Without the memory for the mean, the picture as Qt reduces it.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(shown, FPicture);
  }
}

void TPictureArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (FFitted) FitToArea();
}

void TPictureArea::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y();
  if (steps == 0) {
    // No vertical movement, as with a sideways scroll: ignoring the event lets Qt offer it to the
    // parent.
    event->ignore();
    return;
  }
  // One notch (120) zooms by 1.25.
  ZoomAt(event->position(), std::pow(1.25, steps / 120.0));
  event->accept();
}

void TPictureArea::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  FDragging = true;
  FDragFrom = event->position();
  setCursor(Qt::ClosedHandCursor);
}

void TPictureArea::mouseMoveEvent(QMouseEvent* event) {
  if (!FDragging) return QWidget::mouseMoveEvent(event);
  PanBy(event->position() - FDragFrom);
  // Moves are applied as increments; without this step each move would add the whole drag distance
  // again.
  FDragFrom = event->position();
}

void TPictureArea::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  FDragging = false;
  setCursor(Qt::OpenHandCursor);
}

// ---------------------------------------------------------------------------------------------

TPictureViewer::TPictureViewer(const QString& what, QWidget* parent)
    : QWidget(parent, Qt::Window), FWhat(what), FArea(new TPictureArea(this)),
      FFit(new QPushButton(QStringLiteral("Ajuster"), this)), FActualSize(new QPushButton(QStringLiteral("1:1"), this)),
      FZoom(new QLabel(this)) {
  // Closing the window destroys it, so it must be created with new, and a pointer kept elsewhere
  // dangles unless it is tracked, for example by a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  FFit->setToolTip(QStringLiteral("Montrer toute l'image dans la fenêtre (touche F)."));
  FActualSize->setToolTip(QStringLiteral("Un pixel de l'image par pixel de l'écran (touche 1)."));
  FArea->setToolTip(QStringLiteral("Molette : zoomer autour du curseur. Glisser : déplacer l'image. Échap : fermer."));
  FFit->setShortcut(QKeySequence(Qt::Key_F));
  FActualSize->setShortcut(QKeySequence(Qt::Key_1));
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
  connect(FFit, &QPushButton::clicked, FArea, &TPictureArea::FitToArea);
  connect(FActualSize, &QPushButton::clicked, FArea, &TPictureArea::ShowActualSize);
  connect(FArea, &TPictureArea::ViewChanged, this, &TPictureViewer::UpdateCaption);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FFit);
  buttons->addWidget(FActualSize);
  buttons->addWidget(FZoom);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(buttons);
  layout->addWidget(FArea, 1);
  resize(800, 600);
  UpdateCaption();
}

void TPictureViewer::SetPicture(const TKQCustomBitmap& bitmap) {
  FArea->SetPicture(bitmap);
  // The area emits no ViewChanged when a same-size picture keeps its view; this call covers that
  // case as well.
  UpdateCaption();
}

void TPictureViewer::ClearPicture() {
  FArea->ClearPicture();
  UpdateCaption();
}

void TPictureViewer::UpdateCaption() {
  const QImage& p = FArea->Picture();
  if (p.isNull()) {
    setWindowTitle(FWhat + QStringLiteral(" — aucune image"));
    FZoom->clear();
    return;
  }
  setWindowTitle(QStringLiteral("%1 — %2 × %3").arg(FWhat).arg(p.width()).arg(p.height()));
  // Below 10 % one decimal is shown: the smallest scale, 1/64, reads 1.6 % rather than 2 %.
  FZoom->setText(QLocale().toString(FArea->Scale() * 100, 'f', FArea->Scale() < 0.1 ? 1 : 0) + QStringLiteral(" %"));
}
