// The design tab on real widgets (offscreen): its texts, font and layout, what
// a presentation state shows and enables, and the callbacks its buttons call.
#include "design_panel/renderer_panel.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "support/qt/qt_wait.hpp"

namespace velgora::design {
namespace {

// Lets expectations compare with plain UTF-8 literals and print readable text on failure.
std::string utf8(const QString& value) { return value.toStdString(); }

class RendererPanelTest : public ::testing::Test {
 protected:
  // The panel adds its own page to a notebook that already has one, so its tab has index 1. The
  // notebook is a child of the window and is deleted with it.
  RendererPanelTest() {
    window.resize(700, 680);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    notebook = new QTabWidget(&window);
    column->addWidget(notebook);
    notebook->addTab(new QWidget(), QStringLiteral("Плашки"));
    // Each callback raises its own counter, so a button wired to the wrong action shows up as a
    // wrong count.
    panel = std::make_unique<RendererPanel>(
        notebook, [this] { ++checks; }, [this] { ++applies; }, [this] { ++rollbacks; });
    // A tab widget hides the pages that are not current; without this the wait in show() for a
    // visible tab would time out.
    notebook->setCurrentIndex(1);
  }
  const RendererPanel::Widgets& w() const { return panel->widgets(); }
  // Needed by tests that read geometry or send mouse clicks. The ASSERT returns from this helper,
  // not from the test that called it.
  void show() {
    window.show();
    ASSERT_TRUE(testing::pump_events_until([this] { return w().tab->isVisible(); }, std::chrono::seconds(10)));
  }

  // Declared before the panel, so it is destroyed after it: the panel goes while its widgets still
  // exist.
  QWidget window;
  QTabWidget* notebook = nullptr;
  std::unique_ptr<RendererPanel> panel;
  int checks = 0;
  int applies = 0;
  int rollbacks = 0;
};

TEST_F(RendererPanelTest, TheTabCarriesItsTextsAndHeadingFont) {
  ASSERT_EQ(notebook->count(), 2);
  EXPECT_EQ(utf8(notebook->tabText(1)), "Оформление");
  EXPECT_EQ(notebook->widget(1), w().tab);
  EXPECT_EQ(utf8(w().heading->text()), "Оформление обновляется отдельно");
  const QFont heading = w().heading->font();
  EXPECT_EQ(utf8(heading.family()), "Segoe UI");
  EXPECT_EQ(heading.pointSize(), 16);
  EXPECT_TRUE(heading.bold());
  EXPECT_EQ(utf8(w().about->text()),
            "Плашки получают небольшой пакет оформления с Velgora.\n"
            "Повторно скачивать всю программу ради дизайна не нужно.");
  EXPECT_EQ(utf8(w().status->text()), "Проверяем обновления…");
  EXPECT_EQ(utf8(w().check->text()), "Проверить обновления оформления");
  EXPECT_EQ(utf8(w().apply->text()), "Применить в паузе");
  EXPECT_EQ(utf8(w().rollback->text()), "Вернуть предыдущее оформление");
  EXPECT_EQ(utf8(w().note->text()),
            "Во время эфира оформление само не переключается.\n"
            "Без интернета работает сохранённая версия. Подключение к клубу,\n"
            "камера, микрофон и сцена остаются прежними.");
  // The labels with long or changing text wrap, and are held to 610 pixels inside a window 700
  // wide.
  for (QLabel* label : {w().about, w().current, w().status, w().note}) {
    EXPECT_TRUE(label->wordWrap()) << utf8(label->text());
    EXPECT_EQ(label->maximumWidth(), 610) << utf8(label->text());
  }
  // The state before any render: a check can be asked for, but there is nothing yet to apply or to
  // go back to.
  EXPECT_TRUE(w().check->isEnabled());
  EXPECT_FALSE(w().apply->isEnabled());
  EXPECT_FALSE(w().rollback->isEnabled());
}

// Positions are meaningful once the layout has run, so the window is shown first.
TEST_F(RendererPanelTest, WidgetsAreStackedLeftWithTheirSpacing) {
  show();
  struct Gap {
    QWidget* above;
    QWidget* below;
    int pixels;
  };
  // Seven gaps link the eight widgets from top to bottom, so a swapped pair fails as surely as a
  // wrong distance.
  const std::vector<Gap> gaps = {
      {w().heading, w().about, 10}, {w().about, w().current, 20}, {w().current, w().status, 14},
      {w().status, w().check, 22},  {w().check, w().apply, 16},   {w().apply, w().rollback, 16},
      {w().rollback, w().note, 28},
  };
  EXPECT_EQ(w().heading->y(), 20);
  for (const Gap& gap : gaps) {
    // The free space is the lower widget's top minus the upper one's bottom. For a heading at y 20
    // with height 30, the text below must start at 60 to give the gap of 10.
    EXPECT_EQ(gap.below->y() - (gap.above->y() + gap.above->height()), gap.pixels)
        << gap.below->metaObject()->className() << " " << gap.below->objectName().toStdString();
  }
  for (QWidget* widget :
       {static_cast<QWidget*>(w().heading), static_cast<QWidget*>(w().about), static_cast<QWidget*>(w().current),
        static_cast<QWidget*>(w().status), static_cast<QWidget*>(w().check), static_cast<QWidget*>(w().apply),
        static_cast<QWidget*>(w().rollback), static_cast<QWidget*>(w().note)}) {
    EXPECT_EQ(widget->x(), 20);
  }
  // Buttons keep their natural width instead of spanning the tab.
  EXPECT_EQ(w().apply->width(), w().apply->sizeHint().width());
}

// One row: the state given to render(), then the two label texts and the two button states it must
// produce.
struct Shown {
  std::string what;
  PresentationState state;
  std::string current;
  std::string status;
  bool apply;
  bool rollback;
};

TEST_F(RendererPanelTest, RenderShowsTheStateAndEnablesExactlyWhatItAllows) {
  // In order, on one tab: each row also shows the way from the previous one.
  const std::vector<Shown> rows = {
      {"up to date",
       {"Оформление актуально", "Встроенное", std::nullopt, false},
       "Текущее оформление: Встроенное",
       "Оформление актуально",
       false,
       false},
      {"a release is ready",
       {"Нет интернета. Рабочее оформление сохранено", "20261007.1", "20261007.2", true},
       "Текущее оформление: 20261007.1",
       "Нет интернета. Рабочее оформление сохранено\nГотово оформление 20261007.2. Примените его в паузе",
       true,
       true},
      {"an empty pending revision is no offer",
       {"Новое оформление применено", "20261007.2", "", true},
       "Текущее оформление: 20261007.2",
       "Новое оформление применено",
       false,
       true},
      {"ready without a previous design",
       {"Подготовлено новое оформление", "Встроенное", "20261007.3", false},
       "Текущее оформление: Встроенное",
       "Подготовлено новое оформление\nГотово оформление 20261007.3. Примените его в паузе",
       true,
       false},
      {"applied",
       {"Новое оформление применено", "20261007.3", std::nullopt, true},
       "Текущее оформление: 20261007.3",
       "Новое оформление применено",
       false,
       true},
  };
  // The panel is not rebuilt between rows, so leftovers are caught: the last row must drop the
  // offer line and disable the apply button that the row before it turned on.
  for (const Shown& row : rows) {
    SCOPED_TRACE(row.what);
    panel->render(row.state);
    EXPECT_EQ(utf8(w().current->text()), row.current);
    EXPECT_EQ(utf8(w().status->text()), row.status);
    EXPECT_EQ(w().apply->isEnabled(), row.apply);
    EXPECT_EQ(w().rollback->isEnabled(), row.rollback);
    EXPECT_TRUE(w().check->isEnabled());
  }
}

// Real mouse events are sent to the widgets, so a disabled button is tested by Qt ignoring the
// click and not by the test skipping it.
TEST_F(RendererPanelTest, ButtonsCallTheirCallbacksOnlyWhenEnabled) {
  show();
  QTest::mouseClick(w().apply, Qt::LeftButton);
  QTest::mouseClick(w().rollback, Qt::LeftButton);
  EXPECT_EQ(applies + rollbacks, 0);

  QTest::mouseClick(w().check, Qt::LeftButton);
  EXPECT_EQ(checks, 1);
  // A pending revision enables apply and the final true enables rollback, so the same two clicks
  // now each count once.
  panel->render({"Подготовлено новое оформление", "Встроенное", "20261007.1", true});
  QTest::mouseClick(w().apply, Qt::LeftButton);
  QTest::mouseClick(w().rollback, Qt::LeftButton);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(rollbacks, 1);
}

// The tab belongs to the notebook and dies with it while the panel object lives on. There is no
// expectation after the last render: the test passes if that call touches no deleted widget. The
// check pointer must not be used after the reset either.
TEST(RendererPanelLifetime, ARenderAfterTheTabIsGoneDoesNothing) {
  auto notebook = std::make_unique<QTabWidget>();
  int checks = 0;
  RendererPanel panel(notebook.get(), [&] { ++checks; }, {}, {});
  QPushButton* check = panel.widgets().check;
  check->click();
  EXPECT_EQ(checks, 1);
  notebook.reset();
  panel.render({"Оформление актуально", "Встроенное", std::nullopt, false});
}

}  // namespace
}  // namespace velgora::design
