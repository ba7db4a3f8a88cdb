// relumina [FILE]: the window, opening FILE (a heightmap) at start when given.
#include <QApplication>

#include <clocale>

#include "KQParallel.h"
#include "Translations.h"
#include "uMainForm.h"

int main(int argc, char** argv) {
  // Takes Qt's own options (-style, -platform …) out of argv.
  QApplication app(argc, argv);
  // Qt takes the process locale from the environment; numbers are read and written in "C".
  std::setlocale(LC_NUMERIC, "C");
  InstallQtFrenchTranslation();
  // The window's work runs on a thread of its own, the picture in work on it; every other processor
  // goes to the library's thread pool.
  KQUseThreads(0);
  TMainForm MainForm;
  MainForm.show();
  // The file name as the system gave it (bytes, not text).
  if (argc > 1) MainForm.OpenAtStart(argv[1]);
  return app.exec();
}
