// The control tab in a real X window (run under Xvfb), in the operator
// window's 700x680: every widget lies inside and shows its whole text, with
// the longest status texts; a screenshot is saved for a person to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <filesystem>

#include "control_panel/control_panel.hpp"
#include "panel_test_support.hpp"
#include "recording_session.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;

// Compares the room each widget received from the layout with the room its text asks for, so
// clipping is found by numbers; the screenshot is an addition for the eye.
TEST(ControlPanelOnScreen, EverythingFitsAndNothingIsClipped) {
  testing::RecordingSession session;
  // Set before the panel is built, since remembered names fill its lists from the start.
  session.remembered = {{"camera", "Камера ведущего (Logitech BRIO 4K Stream Edition)"},
                        {"microphone", "Микрофон стола — USB Audio Interface"}};
  QWidget window;
  window.resize(700, 680);
  auto* column = new QVBoxLayout(&window);
  // Without margins the notebook gets the full 700x680.
  column->setContentsMargins(0, 0, 0, 0);
  auto* notebook = new QTabWidget(&window);
  column->addWidget(notebook);
  notebook->addTab(new QWidget(), QString::fromUtf8("Плашки"));
  controls::ControlPanel panel(notebook, session, [] { return std::string("Игра"); });
  notebook->setCurrentIndex(1);
  // The longest texts the lines can show.
  panel.render({{"text", "В эфире другая сцена. Выберите подготовленный стол в OBS; Авто выключено"},
                {"auto", false},
                {"gameText", "Нет свежих данных игры. Авто недоступно; выбор источников и ручное управление доступны"},
                {"cameras", {"Камера 1", "Камера 2"}}});
  window.show();
  // Geometry is read after the window is exposed, when the layout has been applied.
  ASSERT_TRUE(testing::wait_exposed(&window, testing::PANEL_WAIT));

  const QRect inside = window.rect();
  for (QWidget* widget : panel.widgets().tab->findChildren<QWidget*>()) {
    // Judges direct children of the tab; the inner parts of a composite widget are left to that
    // widget.
    if (!widget->isVisible() || widget->parentWidget() != panel.widgets().tab) continue;
    // A widget's own position is relative to its parent, so it is mapped to the window before the
    // comparison with the window's rectangle.
    const QRect at(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(inside.contains(at)) << widget->metaObject()->className() << " at " << at.x() << "," << at.y() << " "
                                     << at.width() << "x" << at.height();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // A wrapping label's height depends on its width: text that takes three lines at the width
      // it got needs three lines of height. An unwrapped label is measured by its size hint, in
      // width as well.
      const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
      EXPECT_LE(needed, label->height()) << "clipped: " << label->text().toStdString();
      if (!label->wordWrap()) {
        EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
      }
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_LE(button->sizeHint().width(), button->width()) << "clipped: " << button->text().toStdString();
    }
  }

  // The variable must name the output folder, or the test fails here; a folder that already exists
  // is fine.
  const char* shots = std::getenv("VELGORA_SCREENSHOTS");
  ASSERT_NE(shots, nullptr);
  fs::create_directories(shots);
  // Grabs the screen and not the widget, so the picture holds what was really displayed.
  QPixmap picture = window.screen()->grabWindow(window.winId());
  ASSERT_FALSE(picture.isNull());
  EXPECT_TRUE(picture.save(QString::fromStdString((fs::path(shots) / "control-tab.png").string())));
}

}  // namespace
}  // namespace velgora
