#pragma once
// Asks the layout of a RAW heightmap whose size makes no square picture: width, height and byte
// order, the product bound to the file's size.
#include <QDialog>

#include <cstdint>
#include <optional>

#include "KQImageFileRAW.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QSpinBox;

class TRawLayoutDialog : public QDialog {
  Q_OBJECT
public:
  TRawLayoutDialog(const QString& fileName, uint64_t fileSize, const TKQRAWLayout& proposed, QWidget* parent = nullptr);

  TKQRAWLayout Layout() const;
  // Whether width × height 16-bit samples make the file's size (OK is enabled only then).
  bool Acceptable() const;

  QSpinBox* WidthBox() const { return FWidth; }
  QSpinBox* HeightBox() const { return FHeight; }
  QCheckBox* BigEndianBox() const { return FBigEndian; }
  QDialogButtonBox* Buttons() const { return FButtons; }

private:
  void Check();

  uint64_t FSamples;
  QSpinBox* FWidth;
  QSpinBox* FHeight;
  QCheckBox* FBigEndian;
  QLabel* FStatus;
  QDialogButtonBox* FButtons;
};

// Runs the dialog; empty when cancelled.
std::optional<TKQRAWLayout> RunRawLayoutDialog(QWidget* parent, const QString& fileName, uint64_t fileSize,
                                               const TKQRAWLayout& proposed);
