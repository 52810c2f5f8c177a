// The main of the window tests: one QApplication for all cases, offscreen
// unless the run asks for another platform (Xvfb).
#include <gtest/gtest.h>

#include <QApplication>

#include "shell/app.hpp"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // The program's own translations, as a start of the program loads them.
  velgora::install_russian_texts();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
