#include "PaintPanel.h"

#include <QMouseEvent>
#include <QPainter>

#include "QtCanvas.h"

TPaintPanel::TPaintPanel(QWidget* parent) : QWidget(parent) {}

void TPaintPanel::paintEvent(QPaintEvent*) {
  if (!OnPaint) return;
  QPainter painter(this);
  TQtCanvas canvas(painter, width(), height());
  canvas.Brush().Color = FromQColor(palette().color(backgroundRole()));
  FCanvas = &canvas;
  // The handler catches what it raises; the canvas pointer must not outlive the paint anyway.
  struct Reset {
    TCanvas*& Ref;
    ~Reset() { Ref = nullptr; }
  } reset{FCanvas};
  OnPaint();
}

void TPaintPanel::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !OnDblClick) return QWidget::mouseDoubleClickEvent(event);
  OnDblClick();
}
