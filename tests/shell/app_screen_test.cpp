// The operator window in a real X window (run under Xvfb): every widget of the
// cards tab lies inside the 700x680 window and shows its whole text; a
// screenshot of the window is saved for a person to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>

#include "game/graphics_session.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "window_test_support.hpp"

namespace velgora {
namespace {

namespace fs = std::filesystem;

// The long texts go in before the window is shown, so the layout that is measured already has to
// hold them. The geometry checks come before the screenshot, so they report even when no picture
// can be taken.
TEST(WindowOnScreen, EverythingFitsAndNothingIsClipped) {
  testing::TempDir root;
  auto* window = new MainWindow();
  // The last argument answers every question with no, so a question could not block this run on a
  // modal box.
  App app(*window, root.path(), fs::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer", {},
          testing::no_updates(), [](const QString&, const QString&) { return false; });
  // The longest status texts the window shows, so the check covers them.
  app.widgets().obs_text->setText(
      QString::fromUtf8("Плашки включены: последний полученный состав, роли и выделение скрыты"));
  app.widgets().game_text->setText(
      QString::fromUtf8("Показан последний полученный состав; данные игры устарели, роли и выделение скрыты"));
  app.widgets().pairing_hint->setText(
      QString::fromUtf8("Состав получен. Для Авто нужны свежие данные судейского приложения"));
  app.widgets().scenes->addItems({QString::fromUtf8("Игра"), QStringLiteral("Main")});
  window->show();
  // Sizes and screen pixels mean something only once the X server has exposed the window; before
  // that the layout may not be final.
  ASSERT_TRUE(testing::wait_exposed(window, std::chrono::seconds(10)));

  EXPECT_EQ(window->size(), QSize(700, 680));
  const QRect inside = window->rect();
  auto* tabs = window->findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  // findChildren also returns the inner parts of compound widgets. The parent test keeps just the
  // direct children of the tab page.
  for (QWidget* widget : tabs->widget(0)->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->parentWidget() != tabs->widget(0)) continue;
    // Positions are relative to the parent, so they are mapped into window coordinates before the
    // comparison. A widget at x 600 with width 110 ends at pixel 709, past the window's last pixel
    // 699, and fails.
    const QRect at(widget->mapTo(window, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(inside.contains(at)) << widget->metaObject()->className() << " at " << at.x() << "," << at.y() << " "
                                     << at.width() << "x" << at.height();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // A wrapped label's needed height depends on the width it got, so it is asked for that
      // width; a label without wrapping has one fixed hint.
      const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
      EXPECT_LE(needed, label->height()) << "clipped: " << label->text().toStdString();
      // Width is compared for unwrapped labels alone: a wrapped one may rightly be narrower than
      // its hint.
      if (!label->wordWrap()) {
        EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
      }
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_LE(button->sizeHint().width(), button->width()) << "clipped: " << button->text().toStdString();
    }
  }

  // The variable is required: without it the test fails here instead of passing with no picture.
  const char* shots = std::getenv("VELGORA_SCREENSHOTS");
  ASSERT_NE(shots, nullptr);
  fs::create_directories(shots);
  QPixmap picture = window->screen()->grabWindow(window->winId());
  ASSERT_FALSE(picture.isNull());
  EXPECT_TRUE(picture.save(QString::fromStdString((fs::path(shots) / "operator-window.png").string())));
  app.shutdown();
  // No event loop runs after this test, so a pending deleteLater is carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A question box as the operator sees it, with its Russian buttons.
TEST(WindowOnScreen, QuestionBoxReadsInRussian) {
  testing::TempDir root;
  auto* window = new MainWindow();
  App app(*window, root.path(), fs::path(SOURCE_ROOT) / "server/public/club/broadcast-renderer", {},
          testing::no_updates());
  window->show();
  ASSERT_TRUE(testing::wait_exposed(window, std::chrono::seconds(10)));
  const char* shots = std::getenv("VELGORA_SCREENSHOTS");
  ASSERT_NE(shots, nullptr);
  fs::create_directories(shots);

  QStringList buttons;
  bool saved = false;
  // The timer has to be set before the click: the question box runs its own event loop, and the
  // click returns only after the box has closed. The captured locals therefore outlive the
  // callback.
  QTimer::singleShot(300, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // With no box open, the list stays empty and `saved` stays false, so both checks below fail.
    if (!box) return;
    if (testing::wait_exposed(box, std::chrono::seconds(10))) {
      QPixmap picture = box->screen()->grabWindow(box->winId());
      saved =
          !picture.isNull() && picture.save(QString::fromStdString((fs::path(shots) / "question-box.png").string()));
    }
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    // Closing the box with "No" is what lets the click on `repair` return.
    box->button(QMessageBox::No)->click();
  });
  app.widgets().repair->click();
  // Sorting makes the check independent of the button order of the platform's style.
  buttons.sort();
  EXPECT_EQ(buttons, QStringList({QString::fromUtf8("Да"), QString::fromUtf8("Нет")}));
  EXPECT_TRUE(saved);
  app.shutdown();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace velgora
