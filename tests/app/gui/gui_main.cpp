// Runs the window's Qt tests in one application object.
#include <QApplication>
#include <QTemporaryDir>

#include <clocale>
#include <cstdlib>

int RunQtCanvasTests(int argc, char** argv);
int RunMainFormTests(int argc, char** argv);

int main(int argc, char** argv) {
  // The window keeps its settings in the user's configuration folder: the tests get one of their
  // own, empty at start, never the user's.
  QTemporaryDir config;
  if (!config.isValid()) return 1;
  setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  int failed = RunQtCanvasTests(argc, argv);
  failed += RunMainFormTests(argc, argv);
  return failed == 0 ? 0 : 1;
}
