#pragma once
// A panel whose owner paints it: during each paint, OnPaint runs with Canvas() set to the
// panel's surface (brush: the panel's background colour).
#include <QWidget>

#include <functional>

#include "platform/Canvas.h"

class TPaintPanel : public QWidget {
  Q_OBJECT
public:
  explicit TPaintPanel(QWidget* parent = nullptr);

  std::function<void()> OnPaint;
  // A double click with the left button.
  std::function<void()> OnDblClick;
  // Only inside OnPaint; nullptr otherwise.
  TCanvas* Canvas() const { return FCanvas; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
  TCanvas* FCanvas = nullptr;
};
