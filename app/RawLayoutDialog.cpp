/*
 * Lets the user enter the width, height and byte order of a raw 16-bit heightmap and accepts them
 * when width × height equals the number of samples in the file. Each change of a dimension runs
 * Check, which asks Acceptable, then enables or disables OK and updates the status text.
 * RunRawLayoutDialog wraps the modal run and returns the layout by value, before the dialog and
 * its child widgets are destroyed.
 */
#include "RawLayoutDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

TRawLayoutDialog::TRawLayoutDialog(const QString& fileName, uint64_t fileSize, const TKQRAWLayout& proposed,
                                   QWidget* parent)
    : QDialog(parent), FSamples(fileSize / 2), FWidth(new QSpinBox(this)), FHeight(new QSpinBox(this)),
      FBigEndian(new QCheckBox(QStringLiteral("Octet de poids fort en premier (big-endian)"), this)),
      FStatus(new QLabel(this)), FButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setWindowTitle(QStringLiteral("Carte RAW : dimensions"));
  const QLocale locale;
  // One arg call with three strings replaces the markers in a single pass, so a file name that
  // itself contains %2 is shown as it is.
  auto* intro = new QLabel(QStringLiteral("%1 : %2 octets, soit %3 hauteurs de 16 bits, ne font pas une carte carrée. "
                                          "Indiquez sa largeur, sa hauteur et l'ordre de ses octets.")
                               .arg(QFileInfo(fileName).fileName(), locale.toString(qulonglong(fileSize)),
                                    locale.toString(qulonglong(FSamples))),
                           this);
  intro->setWordWrap(true);
  for (QSpinBox* box : {FWidth, FHeight}) {
    // The minimum of 1 means that the product is never 0, so a file without samples can never be
    // accepted.
    box->setRange(1, INT_MAX);
    box->setAlignment(Qt::AlignCenter);
  }
  FWidth->setToolTip(QStringLiteral("Pixels par ligne, de 1 à %1.").arg(INT_MAX));
  FHeight->setToolTip(QStringLiteral("Nombre de lignes, de 1 à %1.").arg(INT_MAX));
  FBigEndian->setToolTip(QStringLiteral("Coché : chaque hauteur commence par son octet de poids fort. "
                                        "Décoché : par son octet de poids faible (l'ordre des outils de terrain)."));
  // Brings a proposal of zero or less up to the box's minimum.
  FWidth->setValue(std::max(proposed.Width, 1));
  FHeight->setValue(std::max(proposed.Height, 1));
  FBigEndian->setChecked(proposed.BigEndian);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Largeur :"), FWidth);
  form->addRow(QStringLiteral("Hauteur :"), FHeight);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(form);
  layout->addWidget(FBigEndian);
  layout->addWidget(FStatus);
  layout->addWidget(FButtons);
  // Connected after the initial values are set, so those do not trigger Check; the call at the end
  // of the constructor sets the first state of OK and the status text.
  connect(FWidth, &QSpinBox::valueChanged, this, &TRawLayoutDialog::Check);
  connect(FHeight, &QSpinBox::valueChanged, this, &TRawLayoutDialog::Check);
  connect(FButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(FButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  Check();
}

TKQRAWLayout TRawLayoutDialog::Layout() const {
  TKQRAWLayout layout;
  layout.Width = FWidth->value();
  layout.Height = FHeight->value();
  layout.BigEndian = FBigEndian->isChecked();
  return layout;
}

bool TRawLayoutDialog::Acceptable() const {
  // Widened before multiplying: 65536 × 65536 already overflows an int, while the largest product
  // of two boxes fits in 64 bits.
  return uint64_t(FWidth->value()) * uint64_t(FHeight->value()) == FSamples;
}

// For 2000 samples, 50 × 40 enables OK and empties the status; 50 × 41 disables it and shows 2050
// against the 2000 needed.
void TRawLayoutDialog::Check() {
  const bool ok = Acceptable();
  FButtons->button(QDialogButtonBox::Ok)->setEnabled(ok);
  const QLocale locale;
  FStatus->setText(ok ? QString()
                      : QStringLiteral("%1 × %2 = %3 hauteurs : il en faut %4.")
                            .arg(locale.toString(FWidth->value()), locale.toString(FHeight->value()),
                                 locale.toString(qulonglong(FWidth->value()) * qulonglong(FHeight->value())),
                                 locale.toString(qulonglong(FSamples))));
}

std::optional<TKQRAWLayout> RunRawLayoutDialog(QWidget* parent, const QString& fileName, uint64_t fileSize,
                                               const TKQRAWLayout& proposed) {
  TRawLayoutDialog dialog(fileName, fileSize, proposed, parent);
  // Tested again because accept() is a public slot, which can be reached without the OK button.
  if (dialog.exec() != QDialog::Accepted || !dialog.Acceptable()) return std::nullopt;
  return dialog.Layout();
}
