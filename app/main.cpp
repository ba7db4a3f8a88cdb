#include <QApplication>

#include <clocale>

#include "uMainForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Qt takes the process locale from the environment; numbers are read and written in "C".
  std::setlocale(LC_NUMERIC, "C");
  TMainForm MainForm;
  MainForm.show();
  return app.exec();
}
