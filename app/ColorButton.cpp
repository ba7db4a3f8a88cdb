/*
 * A click passes the current colour to ChooseColor and hands any answer to SetButtonColor, which
 * stores it, schedules a repaint and signals; painting lays the swatch over the ordinary button.
 */
#include "ColorButton.h"

#include <QColorDialog>
#include <QPainter>

#include <algorithm>

#include "QtCanvas.h"

TColorButton::TColorButton(QWidget* parent) : QPushButton(parent) {
  ChooseColor = [this](const QColor& current) -> std::optional<QColor> {
    const QColor c = QColorDialog::getColor(current, this);
    // getColor reports a cancelled dialog as an invalid colour.
    if (!c.isValid()) return std::nullopt;
    return c;
  };
  connect(this, &QPushButton::clicked, this, &TColorButton::ClickedHandler);
}

void TColorButton::SetButtonColor(TColor color) {
  // Setting the value already held does not signal, so a slot that writes the colour back cannot
  // loop.
  if (color == FButtonColor) return;
  FButtonColor = color;
  update();
  emit ColorChanged();
}

void TColorButton::SetBorderWidth(int width) {
  FBorderWidth = std::max(width, 0);
  update();
}

void TColorButton::SetButtonColorSize(int size) {
  FButtonColorSize = std::max(size, 0);
  update();
}

void TColorButton::ClickedHandler() {
  if (!ChooseColor) return;
  if (const std::optional<QColor> c = ChooseColor(ToQColor(FButtonColor))) SetButtonColor(FromQColor(*c));
}

void TColorButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  // With 16 and 2 the outer square is 20 pixels; the second fill, inset by 2, leaves the first
  // visible as a frame.
  const int side = FButtonColorSize + 2 * FBorderWidth;
  const QRect outer((width() - side) / 2, (height() - side) / 2, side, side);
  painter.fillRect(outer, palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  painter.fillRect(outer.adjusted(FBorderWidth, FBorderWidth, -FBorderWidth, -FBorderWidth),
                   isEnabled() ? ToQColor(FButtonColor) : palette().color(QPalette::Disabled, QPalette::Button));
}
