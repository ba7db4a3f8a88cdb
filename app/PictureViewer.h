#pragma once
// A window showing one picture at full resolution: fitted to the window or at 1:1, zoomed with the
// wheel around the cursor, moved by dragging, closed with Escape. Below 1:1 each screen pixel shows
// the mean of the picture pixels under it.
#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <vector>

#include "KQCustomBitmap.h"

class QLabel;
class QPushButton;

// The part of the viewer that shows the picture.
class TPictureArea : public QWidget {
  Q_OBJECT
public:
  explicit TPictureArea(QWidget* parent = nullptr);

  // A copy of the bitmap's pixels, shown opaque (as the main window's views); an empty picture
  // leaves the area blank.
  void SetPicture(const TKQCustomBitmap& bitmap);
  void ClearPicture();
  const QImage& Picture() const { return FPicture; }

  // Area pixels per picture pixel, and where the picture's top-left corner lies in the area.
  double Scale() const { return FScale; }
  QPointF Offset() const { return FOffset; }
  // Fitted: the whole picture in the area, centred, refitted whenever the area changes size.
  bool Fitted() const { return FFitted; }
  // The picture coordinates under a point of the area.
  QPointF PicturePoint(const QPointF& areaPoint) const;

  void FitToArea();
  // 1:1, keeping the picture point at the area's centre where it is.
  void ShowActualSize();
  // Multiplies the scale, keeping the picture point under `areaPoint` in place.
  void ZoomAt(const QPointF& areaPoint, double factor);
  void PanBy(const QPointF& delta);

  static constexpr double kMinScale = 1.0 / 64;
  static constexpr double kMaxScale = 64;

signals:
  void ViewChanged();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void SetScale(double scale, const QPointF& anchorArea, const QPointF& anchorPicture);
  // The visible part of the picture at a scale below 1, each pixel the mean of the picture pixels
  // it covers: reduced from the picture's halvings (made once per picture) by area averaging.
  const QImage& Reduced(const QRect& visible);
  const QImage& Halving(int level);

  QImage FPicture;
  // FPicture halved level times (by area averaging), level 1 on; made when first needed.
  std::vector<QImage> FHalvings;
  QImage FReduced;
  QRect FReducedRect;
  double FReducedScale = 0;
  QPointF FReducedOffset;
  double FScale = 1;
  QPointF FOffset;
  bool FFitted = true;
  bool FDragging = false;
  QPointF FDragFrom;
};

class TPictureViewer : public QWidget {
  Q_OBJECT
public:
  // `what` names the picture in the caption ("Source", "Lightmap").
  TPictureViewer(const QString& what, QWidget* parent);

  // Shows the bitmap (a copy): a picture of the same size keeps the current zoom and position, a
  // new size starts fitted.
  void SetPicture(const TKQCustomBitmap& bitmap);
  void ClearPicture();

  TPictureArea* Area() const { return FArea; }
  QPushButton* FitButton() const { return FFit; }
  QPushButton* ActualSizeButton() const { return FActualSize; }

private:
  void UpdateCaption();

  QString FWhat;
  TPictureArea* FArea;
  QPushButton* FFit;
  QPushButton* FActualSize;
  QLabel* FZoom;
};
