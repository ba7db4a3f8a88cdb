#pragma once
// A button that shows a colour swatch and lets the user pick another colour.
#include <QColor>
#include <QPushButton>

#include <functional>
#include <optional>

#include "platform/Color.h"

class TColorButton : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(uint ButtonColor READ ButtonColor WRITE SetButtonColor)
  Q_PROPERTY(int BorderWidth READ BorderWidth WRITE SetBorderWidth)
  Q_PROPERTY(int ButtonColorSize READ ButtonColorSize WRITE SetButtonColorSize)
public:
  explicit TColorButton(QWidget* parent = nullptr);

  // The platform colour value (red in the low byte).
  TColor ButtonColor() const { return FButtonColor; }
  void SetButtonColor(TColor color);
  // Width of the swatch's border, in pixels.
  int BorderWidth() const { return FBorderWidth; }
  void SetBorderWidth(int width);
  // Side of the square swatch, in pixels.
  int ButtonColorSize() const { return FButtonColorSize; }
  void SetButtonColorSize(int size);

  // Asks for a colour, starting from the current one; empty when the user cancels. Defaults to
  // the platform's colour dialog; replaceable so that tests need no person.
  std::function<std::optional<QColor>(const QColor& current)> ChooseColor;

signals:
  void ColorChanged();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void ClickedHandler();

  TColor FButtonColor = clBlack;
  int FBorderWidth = 2;
  int FButtonColorSize = 16;
};
