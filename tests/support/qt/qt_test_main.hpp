#pragma once

// The one main of the window suites (qt_test_main.cpp, in test_support_qt):
// one QApplication for all cases, offscreen unless the run asks for another
// platform (Xvfb, or Windows' own). A suite that needs more before its first
// case (the program's translations, as a start of the program loads them)
// adds a step of its own:
//
//   const velgora::testing::QtStartStep texts([] { velgora::install_russian_texts(); });
#include <functional>

namespace velgora::testing {

class QtStartStep {
 public:
  // Runs `step` once the QApplication exists, before the first case; steps
  // run in the order they were made.
  explicit QtStartStep(std::function<void()> step);
};

}  // namespace velgora::testing
