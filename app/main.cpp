// relumina [FILE]: the window, opening FILE (a heightmap) at start when given.
#include <QApplication>

#include <clocale>

#include "KQParallel.h"
#include "Translations.h"
#include "platform/Timing.h"
#include "uMainForm.h"

int main(int argc, char** argv) {
  // Takes Qt's own options (-style, -platform …) out of argv.
  QApplication app(argc, argv);
  // Qt takes the process locale from the environment; numbers are read and written in "C".
  std::setlocale(LC_NUMERIC, "C");
  InstallQtFrenchTranslation();
  // The window's work runs on one thread beside the interface's; large pictures borrow the
  // other processors for their rows.
  const unsigned processors = AvailableProcessorCount();
  KQSetSpareThreads(processors > 2 ? processors - 2 : 0u);
  TMainForm MainForm;
  MainForm.show();
  // The file name as the system gave it (bytes, not text).
  if (argc > 1) MainForm.OpenAtStart(argv[1]);
  return app.exec();
}
