#include "support/qt/qt_test_main.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <utility>
#include <vector>

namespace velgora::testing {
namespace {

// Made on first use: steps are added while the program's statics are made.
std::vector<std::function<void()>>& start_steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

}  // namespace

QtStartStep::QtStartStep(std::function<void()> step) { start_steps().push_back(std::move(step)); }

}  // namespace velgora::testing

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  for (const auto& step : velgora::testing::start_steps()) step();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
