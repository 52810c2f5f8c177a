// The window suites start with the program's own translations, as a start of
// the program loads them (Qt's Russian texts of the standard buttons).
#include "shell/app.hpp"
#include "support/qt/qt_test_main.hpp"

namespace {

const velgora::testing::QtStartStep program_texts([] { velgora::install_russian_texts(); });

}  // namespace
