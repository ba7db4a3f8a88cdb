// Opens a heightmap in the window, generates its lightmap with the default settings (or the sun's
// from the given azimuth) and saves a picture of the window: the screenshots of the README.
// Usage: relumina_screenshot HEIGHTMAP OUTPUT.png [--sun AZIMUTH]
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "uMainForm.h"

int main(int argc, char** argv) {
  // The default settings, whatever the user's own are.
  QTemporaryDir config;
  if (!config.isValid()) return 1;
  setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  const bool sun = argc == 5 && std::string(argv[3]) == "--sun";
  if (argc != 3 && !sun) {
    std::fprintf(stderr, "usage: %s HEIGHTMAP OUTPUT.png [--sun AZIMUTH]\n", argv[0]);
    return 2;
  }
  TMainForm MainForm;
  std::string failure;
  MainForm.ShowMessage = [&failure](const std::string& message) { failure = message; };
  MainForm.show();
  if (!QTest::qWaitForWindowExposed(&MainForm)) return 1;
  if (sun) {
    MainForm.findChild<QComboBox*>("cmbModel")->setCurrentIndex(1);
    MainForm.findChild<QDoubleSpinBox*>("spinAzimut")->setValue(std::strtod(argv[4], nullptr));
  }
  MainForm.OpenPicture(argv[1]);
  MainForm.WaitUntilIdle();
  MainForm.btnGenerateClick();
  MainForm.WaitUntilIdle();
  QTest::qWait(200);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return MainForm.grab().save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
