// The design tab in a real X window (run under Xvfb), in the operator
// window's 700x680: every widget lies inside and shows its whole text, with
// the longest state the tab shows; a screenshot is saved for a person.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>

#include "design_panel/renderer_panel.hpp"
#include "support/qt/qt_wait.hpp"

namespace velgora::design {
namespace {

namespace fs = std::filesystem;

TEST(RendererPanelOnScreen, EverythingFitsAndNothingIsClipped) {
  QWidget window;
  window.resize(700, 680);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* notebook = new QTabWidget(&window);
  column->addWidget(notebook);
  notebook->addTab(new QWidget(), QString::fromUtf8("Плашки"));
  notebook->addTab(new QWidget(), QString::fromUtf8("Камера и микрофон"));
  RendererPanel panel(
      notebook, [] {}, [] {}, [] {});
  notebook->setCurrentIndex(2);
  // The longest status the tab shows: a failure text with the ready suffix.
  panel.render({"Не удалось применить обновление; рабочее оформление сохранено", "20261007.1", "20261007.2", true});
  window.show();
  ASSERT_TRUE(testing::wait_exposed(&window, std::chrono::seconds(10)));

  const QRect inside = window.rect();
  int checked = 0;
  for (QWidget* widget : panel.widgets().tab->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->parentWidget() != panel.widgets().tab) continue;
    ++checked;
    const QRect at(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(inside.contains(at)) << widget->metaObject()->className() << " at " << at.x() << "," << at.y() << " "
                                     << at.width() << "x" << at.height();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "clipped: " << label->text().toStdString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_LE(button->sizeHint().width(), button->width()) << "clipped: " << button->text().toStdString();
    }
  }
  EXPECT_EQ(checked, 8);

  const char* shots = std::getenv("VELGORA_SCREENSHOTS");
  ASSERT_NE(shots, nullptr);
  fs::create_directories(shots);
  QPixmap picture = window.screen()->grabWindow(window.winId());
  ASSERT_FALSE(picture.isNull());
  EXPECT_TRUE(picture.save(QString::fromStdString((fs::path(shots) / "design-tab.png").string())));
}

}  // namespace
}  // namespace velgora::design
