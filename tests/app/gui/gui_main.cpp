// Runs the window's Qt tests in one application object.
#include <QApplication>

#include <clocale>

int RunQtCanvasTests(int argc, char** argv);
int RunMainFormTests(int argc, char** argv);

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  int failed = RunQtCanvasTests(argc, argv);
  failed += RunMainFormTests(argc, argv);
  return failed == 0 ? 0 : 1;
}
