// The camera and microphone tab on real widgets (offscreen), driven as the
// operator drives it: clicks on its buttons and choices in its lists' popups.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>

#include "control_panel/control_panel.hpp"
#include "panel_test_support.hpp"
#include "recording_session.hpp"

namespace velgora {
namespace {

using controls::ControlPanel;

using testing::command;
using testing::manual;
using testing::RecordingSession;
using testing::SessionCall;

// The reasons expected with a switch to Manual, compared word for word: one for the camera and
// microphone lists, one for the night mode list.
const std::string SOURCE_CHANGED = "Выбор источника изменён. Подготовьте управление заново";
const std::string MODE_CHANGED = "Режим ночи изменён. Включите Авто отдельно";

// Builds a cue whose other fields are fixed, so rows of a table that use it differ by mode alone.
Cue cue_with_mode(const std::string& mode) {
  Cue cue;
  cue.game = "7001";
  cue.version = 3;
  cue.phase = "day";
  cue.mode = mode;
  cue.fresh = true;
  return cue;
}

// Puts a panel in a two-tab notebook over a session that records calls. A test fills
// session.remembered first, calls make_panel, then clicks, chooses or renders, and compares
// session.calls with the exact list it expects. An unexpected extra call therefore fails a test
// just as a missing one does.
class ControlPanelTest : public ::testing::Test {
 protected:
  // The window as the operator has it: the cards tab first, this tab second
  // and in front.
  void make_panel() {
    notebook = std::make_unique<QTabWidget>();
    notebook->addTab(new QWidget(), QString::fromUtf8("Плашки"));
    // The lambda reads the member when it is called, so a test can change scene after the panel is
    // built.
    panel = std::make_unique<ControlPanel>(notebook.get(), session, [this] { return scene; });
    // The panel adds its own tab to the notebook, behind the cards tab, which makes it index 1.
    notebook->setCurrentIndex(1);
    notebook->resize(700, 650);
    notebook->show();
    ASSERT_TRUE(testing::settle(notebook.get()));
  }
  // Goes through the panel, so it is valid from make_panel until panel.reset(); a test that needs
  // a widget after that must keep its pointer.
  const ControlPanel::Widgets& w() const { return panel->widgets(); }
  std::string shown(QLabel* label) const { return label->text().toStdString(); }
  static QStringList items(QComboBox* list) {
    QStringList values;
    for (int i = 0; i < list->count(); ++i) values << list->itemText(i);
    return values;
  }

  // Members are destroyed in reverse order: the panel, then the notebook that owns the widgets,
  // then the session the panel was given.
  RecordingSession session;
  std::string scene = "Игра";
  std::unique_ptr<QTabWidget> notebook;
  std::unique_ptr<ControlPanel> panel;
};

TEST_F(ControlPanelTest, EveryButtonSendsItsCommand) {
  // The remembered scene differs from the current one on purpose: the expected commands carry
  // "Игра", which proves that the scene comes from the callback, while camera and microphone come
  // from the lists. No cue is set, so night falls back to "closed".
  session.remembered = {{"scene", "Старая"}, {"camera", "Камера 1"}, {"microphone", "Микрофон 1"}};
  make_panel();
  struct Row {
    const char* name;
    QPushButton* button;
    SessionCall expected;
  };
  const std::vector<Row> rows{
      {"discover", w().discover, command("discover", {{"scene", "Игра"}})},
      {"prepare", w().prepare,
       command("prepare", {{"scene", "Игра"}, {"camera", "Камера 1"}, {"microphone", "Микрофон 1"}})},
      {"auto", w().auto_on, command("auto", {{"mode", "game"}})},
      {"manual", w().manual, manual("Ручной режим")},
      {"day", w().day, command("day", Json::object())},
      {"night", w().night, command("night", {{"mode", "closed"}})},
      {"microphone off", w().mute, command("mute", {{"muted", true}})},
      {"microphone on", w().unmute, command("mute", {{"muted", false}})},
  };
  for (const Row& row : rows) {
    // Cleared for each row, so the comparison also proves that one click makes exactly one call.
    session.calls.clear();
    QTest::mouseClick(row.button, Qt::LeftButton);
    EXPECT_EQ(session.calls, std::vector<SessionCall>{row.expected}) << row.name;
  }
  // The buttons never touch the lines themselves: results come back through render.
  EXPECT_EQ(shown(w().status), "Ручной режим. Сначала подготовьте плашки в нужной сцене");
}

// Changes the scene between two clicks on the same panel: a scene cached at construction or at the
// first click would fail. An empty scene, and empty sources, are passed on as empty strings; the
// panel does not refuse the command.
TEST_F(ControlPanelTest, SceneIsReadAtTheClickAndMayBeEmpty) {
  make_panel();
  scene = "";
  QTest::mouseClick(w().discover, Qt::LeftButton);
  scene = "Стол 2";
  QTest::mouseClick(w().prepare, Qt::LeftButton);
  EXPECT_EQ(session.calls, (std::vector<SessionCall>{
                               command("discover", {{"scene", ""}}),
                               command("prepare", {{"scene", "Стол 2"}, {"camera", ""}, {"microphone", ""}}),
                           }));
}

// The chosen night mode and the latest cue against what "Включить Авто" and
// "Ночь" send: Auto may follow the game, a manual night always names one.
TEST_F(ControlPanelTest, AutoAndNightSendTheModeOfTheChoice) {
  // cue_mode nullopt stands for no cue at all. The two last fields are the modes expected from the
  // Auto button and from the night button.
  struct Row {
    const char* choice;
    std::optional<std::string> cue_mode;
    const char* auto_mode;
    const char* night_mode;
  };
  // When the choice follows the game, Auto sends "game" whatever the cue, and night takes the
  // cue's mode, or "closed" without one. A named choice beats the cue: "Закрытая ночь" with an
  // "open" cue sends "closed" from both buttons.
  const std::vector<Row> rows{
      {"По настройке игры", std::nullopt, "game", "closed"}, {"По настройке игры", "open", "game", "open"},
      {"По настройке игры", "closed", "game", "closed"},     {"Закрытая ночь", "open", "closed", "closed"},
      {"Закрытая ночь", std::nullopt, "closed", "closed"},   {"Открытая ночь", std::nullopt, "open", "open"},
      {"Открытая ночь", "closed", "open", "open"},
  };
  make_panel();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.choice) + " / cue " + row.cue_mode.value_or("none"));
    // The cue is replaced while the panel stays the same, so the mode has to be worked out from
    // the current cue and not from one seen earlier.
    session.cue = row.cue_mode ? std::optional(cue_with_mode(*row.cue_mode)) : std::nullopt;
    ASSERT_TRUE(testing::choose(w().mode, QString::fromUtf8(row.choice)));
    // The choice alone only switches to Manual; it takes effect with a button.
    EXPECT_EQ(session.calls, std::vector<SessionCall>{manual(MODE_CHANGED)});
    EXPECT_EQ(w().mode->currentText().toStdString(), row.choice);
    // Drops the switch to Manual caused by the choice, leaving the two button commands alone for
    // the next comparison.
    session.calls.clear();
    QTest::mouseClick(w().auto_on, Qt::LeftButton);
    QTest::mouseClick(w().night, Qt::LeftButton);
    EXPECT_EQ(session.calls, (std::vector<SessionCall>{command("auto", {{"mode", row.auto_mode}}),
                                                       command("night", {{"mode", row.night_mode}})}));
    // Without an argument night_mode may answer "game"; with true it resolves that to a named
    // mode. Following the game under an "open" cue gives "game" and then "open".
    EXPECT_EQ(panel->night_mode(), row.auto_mode);
    EXPECT_EQ(panel->night_mode(true), row.night_mode);
    // The next row expects its own switch to Manual to be the sole recorded call.
    session.calls.clear();
  }
}

// Pins the order as well as the texts: following the game is entry 0 and the starting choice.
TEST_F(ControlPanelTest, NightModeListStartsAtTheGamesSetting) {
  make_panel();
  EXPECT_EQ(items(w().mode), QStringList({QString::fromUtf8("По настройке игры"), QString::fromUtf8("Закрытая ночь"),
                                          QString::fromUtf8("Открытая ночь")}));
  EXPECT_EQ(w().mode->currentIndex(), 0);
  EXPECT_FALSE(w().mode->isEditable());
}

// The rows run on one panel, so each also shows that a new text replaces the earlier line and its
// prefix. The prefix "Авто" needs the boolean true; a missing key or another type gives "Ручной",
// the cautious reading.
TEST_F(ControlPanelTest, RenderPrefixesTheStatusByAuto) {
  make_panel();
  struct Row {
    const char* name;
    Json notification;
    const char* status;
  };
  const std::vector<Row> rows{
      {"auto true", {{"text", "OBS подтвердил ночь"}, {"auto", true}}, "Авто. OBS подтвердил ночь"},
      {"auto false", {{"text", "Ручной режим"}, {"auto", false}}, "Ручной. Ручной режим"},
      {"auto missing", {{"text", "OBS подтвердил день"}}, "Ручной. OBS подтвердил день"},
      // Only a true boolean is Auto: a text or a number that looks like one is not.
      {"auto as text", {{"text", "Проверка"}, {"auto", "true"}}, "Ручной. Проверка"},
      {"auto as number", {{"text", "Проверка"}, {"auto", 1}}, "Ручной. Проверка"},
      {"empty text", {{"text", ""}, {"auto", true}}, "Авто. "},
  };
  for (const Row& row : rows) {
    panel->render(row.notification);
    EXPECT_EQ(shown(w().status), row.status) << row.name;
  }
  // None of the rows carried gameText, so the second line still holds its starting text.
  EXPECT_EQ(shown(w().game_status), "Свежесть данных игры ещё не проверена");
}

// The two lines follow separate keys: text, together with auto, drives the status, and gameText
// drives the line below. A notification with one key must leave the other line as it was, since
// the session may report them at different times.
TEST_F(ControlPanelTest, GameTextAloneLeavesTheStatusLine) {
  make_panel();
  panel->render({{"text", "Авто включено: следуем дню и ночи игры"}, {"auto", true}});
  panel->render({{"gameText", "Свежие данные игры получены"}});
  EXPECT_EQ(shown(w().status), "Авто. Авто включено: следуем дню и ночи игры");
  EXPECT_EQ(shown(w().game_status), "Свежие данные игры получены");
  // Keys that are not shown, and an empty map, change neither line.
  panel->render({{"sources", {{"scene", "Игра"}, {"camera", "Камера 1"}, {"microphone", "Микрофон 1"}}}});
  panel->render(Json::object());
  EXPECT_EQ(shown(w().status), "Авто. Авто включено: следуем дню и ночи игры");
  EXPECT_EQ(shown(w().game_status), "Свежие данные игры получены");
  // Both in one notification.
  panel->render({{"text", "Ручной режим"}, {"auto", false}, {"gameText", "Нет свежих данных игры"}});
  EXPECT_EQ(shown(w().status), "Ручной. Ручной режим");
  EXPECT_EQ(shown(w().game_status), "Нет свежих данных игры");
  // Rendering is one-way: showing a notification must not send a command back.
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(ControlPanelTest, RememberedSourcesAreShownBeforeAnyDiscovery) {
  session.remembered = {{"scene", "Игра"}, {"camera", "Камера 1"}, {"microphone", "Микрофон 1"}};
  make_panel();
  EXPECT_EQ(panel->camera(), "Камера 1");
  EXPECT_EQ(panel->microphone(), "Микрофон 1");
  // A list that is not editable can show only what is among its entries, so a remembered name has
  // to be added as an entry before discovery has found it.
  EXPECT_FALSE(w().cameras->isEditable());
  EXPECT_FALSE(w().microphones->isEditable());
  // Nothing is prepared from them until the operator asks.
  EXPECT_TRUE(session.calls.empty());
}

// Whatever the remembered configuration holds, the panel must be built: a missing key, a value
// that is not text, or a configuration that is not an object gives an empty selection. The two
// sources are read independently, so a camera without a microphone is still shown.
TEST_F(ControlPanelTest, PartialOrMissingConfigLeavesListsEmpty) {
  struct Row {
    const char* name;
    Json config;
    const char* camera;
    const char* microphone;
  };
  const std::vector<Row> rows{
      {"none", Json::object(), "", ""},
      {"camera only", {{"camera", "Камера 1"}}, "Камера 1", ""},
      {"older file without scene", {{"camera", "Cam"}, {"microphone", "Mic"}}, "Cam", "Mic"},
      {"not an object", Json::array(), "", ""},
      {"not texts", {{"camera", 5}, {"microphone", nullptr}}, "", ""},
  };
  for (const Row& row : rows) {
    // Set before make_panel, because a fresh panel is built for each row and shows the
    // configuration it finds then.
    session.remembered = row.config;
    make_panel();
    EXPECT_EQ(panel->camera(), row.camera) << row.name;
    EXPECT_EQ(panel->microphone(), row.microphone) << row.name;
    // A remembered name is the list's one entry; an absent one adds no blank entry.
    EXPECT_EQ(w().cameras->count(), panel->camera().empty() ? 0 : 1) << row.name;
    // The panel goes before the next make_panel replaces the notebook that owns its widgets.
    panel.reset();
  }
}

TEST_F(ControlPanelTest, RememberedCameraStaysChosenAfterDiscoveryAndIsPreparedUnchanged) {
  // The remembered camera is missing from the coming discovery and the microphone is part of it,
  // which covers both cases in one render.
  session.remembered = {{"camera", "Старая камера"}, {"microphone", "Микрофон 2"}};
  make_panel();
  panel->render({{"cameras", {"Камера A", "Камера B"}}, {"microphones", {"Микрофон 1", "Микрофон 2"}}});
  EXPECT_EQ(panel->camera(), "Старая камера");
  // Tests membership and not the full list, leaving open where the kept camera stands among the
  // new entries.
  EXPECT_TRUE(items(w().cameras).contains(QString::fromUtf8("Камера A")));
  EXPECT_TRUE(items(w().cameras).contains(QString::fromUtf8("Камера B")));
  // A remembered value among the new choices is that choice, not a copy of it.
  EXPECT_EQ(panel->microphone(), "Микрофон 2");
  EXPECT_EQ(items(w().microphones), QStringList({QString::fromUtf8("Микрофон 1"), QString::fromUtf8("Микрофон 2")}));

  // A later discovery, even one with no cameras at all, keeps it too.
  panel->render({{"cameras", {"Камера C"}}});
  EXPECT_EQ(panel->camera(), "Старая камера");
  EXPECT_TRUE(items(w().cameras).contains(QString::fromUtf8("Камера C")));
  // A discovery replaces the entries and does not add to them: "Камера A" goes because it was not
  // selected, while the selected old camera stays.
  EXPECT_FALSE(items(w().cameras).contains(QString::fromUtf8("Камера A")));
  // An empty array is a real answer that clears the choices, unlike a missing key, yet the
  // selection survives it.
  panel->render({{"cameras", Json::array()}});
  EXPECT_EQ(panel->camera(), "Старая камера");

  // Replacing choices is the program's doing: the session is not told.
  EXPECT_TRUE(session.calls.empty());
  // The command carries the selected name even though no discovery has listed that camera.
  QTest::mouseClick(w().prepare, Qt::LeftButton);
  EXPECT_EQ(session.calls,
            std::vector<SessionCall>{
                command("prepare", {{"scene", "Игра"}, {"camera", "Старая камера"}, {"microphone", "Микрофон 2"}})});
}

// A QComboBox selects its first entry by itself when entries are added to an empty list. Here that
// would choose a camera the operator never picked, so the selection must still be empty after the
// choices arrive.
TEST_F(ControlPanelTest, EmptySelectionStaysEmptyWhenChoicesArrive) {
  make_panel();
  panel->render({{"cameras", {"Камера A", "Камера B"}}, {"microphones", {"Микрофон 1"}}});
  EXPECT_EQ(panel->camera(), "");
  EXPECT_EQ(panel->microphone(), "");
  EXPECT_EQ(items(w().cameras), QStringList({QString::fromUtf8("Камера A"), QString::fromUtf8("Камера B")}));
  EXPECT_TRUE(session.calls.empty());
  // The operator's choice after the discovery is what prepare sends.
  ASSERT_TRUE(testing::choose(w().cameras, QString::fromUtf8("Камера B")));
  ASSERT_TRUE(testing::choose(w().microphones, QString::fromUtf8("Микрофон 1")));
  // The two choices were recorded as switches to Manual; they are dropped so that prepare is
  // compared alone.
  session.calls.clear();
  QTest::mouseClick(w().prepare, Qt::LeftButton);
  EXPECT_EQ(session.calls, std::vector<SessionCall>{command(
                               "prepare", {{"scene", "Игра"}, {"camera", "Камера B"}, {"microphone", "Микрофон 1"}})});
}

// Picking the entry that is already current counts as an operator's action too. A reaction tied to
// a change of index would miss it, so the rows repeat choices on purpose.
TEST_F(ControlPanelTest, OperatorChoiceInAnyListSwitchesToManualEvenForTheSameEntry) {
  session.remembered = {{"camera", "Камера A"}, {"microphone", "Микрофон 1"}};
  make_panel();
  panel->render({{"cameras", {"Камера A", "Камера B"}}, {"microphones", {"Микрофон 1", "Микрофон 2"}}});
  struct Row {
    const char* name;
    QComboBox* list;
    const char* choice;
    std::string reason;
  };
  // The order of the rows matters, as they share one panel: the first leaves "Камера B" chosen,
  // which is what makes the second a repeat. The last two do the same for the night mode.
  const std::vector<Row> rows{
      {"camera, another", w().cameras, "Камера B", SOURCE_CHANGED},
      {"camera, the same again", w().cameras, "Камера B", SOURCE_CHANGED},
      {"microphone, the same", w().microphones, "Микрофон 1", SOURCE_CHANGED},
      {"microphone, another", w().microphones, "Микрофон 2", SOURCE_CHANGED},
      {"night mode, the same", w().mode, "По настройке игры", MODE_CHANGED},
      {"night mode, another", w().mode, "Открытая ночь", MODE_CHANGED},
      {"night mode, that again", w().mode, "Открытая ночь", MODE_CHANGED},
  };
  for (const Row& row : rows) {
    session.calls.clear();
    ASSERT_TRUE(testing::choose(row.list, QString::fromUtf8(row.choice))) << row.name;
    // Exactly one call per choice: a list that reported both the activation and the change of
    // index would record two.
    EXPECT_EQ(session.calls, std::vector<SessionCall>{manual(row.reason)}) << row.name;
    EXPECT_EQ(row.list->currentText().toStdString(), row.choice) << row.name;
  }
  EXPECT_EQ(panel->camera(), "Камера B");
  EXPECT_EQ(panel->microphone(), "Микрофон 2");
}

// The old camera stays in the list only while it is selected. Once the operator has moved to
// "Камера A", the next discovery that lacks the old one drops it.
TEST_F(ControlPanelTest, ChoiceAfterRenderKeepsTheRememberedEntryChoosable) {
  session.remembered = {{"camera", "Старая камера"}};
  make_panel();
  panel->render({{"cameras", {"Камера A"}}});
  ASSERT_TRUE(testing::choose(w().cameras, QString::fromUtf8("Камера A")));
  EXPECT_EQ(panel->camera(), "Камера A");
  // The next discovery no longer has to keep the old one: the choice is among the list.
  panel->render({{"cameras", {"Камера A", "Камера B"}}});
  EXPECT_EQ(items(w().cameras), QStringList({QString::fromUtf8("Камера A"), QString::fromUtf8("Камера B")}));
  EXPECT_EQ(panel->camera(), "Камера A");
  // The single call comes from the operator's choice; neither of the two renders added one.
  EXPECT_EQ(session.calls, std::vector<SessionCall>{manual(SOURCE_CHANGED)});
}

TEST_F(ControlPanelTest, ListsIgnoreEntriesThatAreNotTexts) {
  make_panel();
  // The number and the null are skipped, and the texts around them keep their order. A text where
  // a list belongs adds no entries.
  panel->render({{"cameras", {"Камера A", 7, nullptr, "Камера B"}}, {"microphones", "не список"}});
  EXPECT_EQ(items(w().cameras), QStringList({QString::fromUtf8("Камера A"), QString::fromUtf8("Камера B")}));
  EXPECT_EQ(w().microphones->count(), 0);
  // A notification that is not an object is ignored whole, so the status keeps its starting text.
  panel->render(Json::array());
  panel->render(Json("text"));
  EXPECT_EQ(shown(w().status), "Ручной режим. Сначала подготовьте плашки в нужной сцене");
}

// Every text the tab shows is its own, in order, with the fonts and wraps of
// its place.
TEST_F(ControlPanelTest, EveryVisibleTextIsTheTabsOwn) {
  make_panel();
  ASSERT_EQ(notebook->count(), 2);
  using Row = std::pair<std::string, std::string>;
  // The title belongs to the notebook's tab bar and not to the page, so the walk over the page's
  // children would not find it.
  std::vector<Row> seen{{"tab", notebook->tabText(1).toStdString()}};
  // findChildren returns siblings in the order they were added to their parent, so the comparison
  // pins the order of the widgets and not just their texts.
  for (QWidget* widget : w().tab->findChildren<QWidget*>()) {
    if (auto* label = qobject_cast<QLabel*>(widget)) seen.emplace_back("label", label->text().toStdString());
    if (auto* button = qobject_cast<QPushButton*>(widget)) seen.emplace_back("button", button->text().toStdString());
    if (auto* list = qobject_cast<QComboBox*>(widget)) {
      // Nothing is remembered here, so the camera and microphone lists are empty and add no rows;
      // the three choices come from the night mode list.
      for (const QString& item : items(list)) seen.emplace_back("choice", item.toStdString());
    }
  }
  const std::vector<Row> expected{
      {"tab", "Камера и микрофон"},
      {"label", "Одна камера. Один микрофон."},
      {"label", "После запуска и обновления — Ручной режим.\nАвто включается только вашей кнопкой."},
      {"button", "1. Обновить список источников выбранной сцены"},
      {"label", "Камера в сцене:"},
      {"label", "Микрофон в OBS:"},
      {"button", "2. Подготовить управление (эфир сохранится)"},
      {"label", "Режим ночи:"},
      {"choice", "По настройке игры"},
      {"choice", "Закрытая ночь"},
      {"choice", "Открытая ночь"},
      {"button", "Включить Авто"},
      {"button", "Ручной"},
      {"button", "День / вернуть"},
      {"button", "Ночь"},
      {"button", "Микрофон выкл."},
      {"button", "Микрофон вкл."},
      {"label", "Ручной режим. Сначала подготовьте плашки в нужной сцене"},
      {"label", "Свежесть данных игры ещё не проверена"},
      {"label",
       "Изменение в OBS или потеря связи выключает Авто.\n"
       "Звук/ночь сохраняются до вашей команды. Закрытие окна — сворачивание."},
  };
  EXPECT_EQ(seen, expected);

  struct FontRow {
    QWidget* widget;
    int points;
  };
  // The heading is the first label on the page, as the expected list above has already
  // established.
  auto* heading = w().tab->findChildren<QLabel*>().front();
  for (const FontRow& row : {FontRow{heading, 16}, FontRow{w().status, 10}}) {
    EXPECT_EQ(row.widget->font().family(), QStringLiteral("Segoe UI"));
    EXPECT_EQ(row.widget->font().pointSize(), row.points);
    EXPECT_TRUE(row.widget->font().bold());
  }
  for (QLabel* label : w().tab->findChildren<QLabel*>()) {
    // The cap on the width is checked for wrapping labels alone; the others are single lines.
    if (!label->wordWrap()) continue;
    EXPECT_EQ(label->maximumWidth(), 610) << label->text().toStdString();
  }
  int wrapped = 0;
  for (QLabel* label : w().tab->findChildren<QLabel*>()) wrapped += label->wordWrap() ? 1 : 0;
  // The introduction, the two status lines and the footer. Without the count, the loop above would
  // also pass if no label wrapped at all.
  EXPECT_EQ(wrapped, 4);
}

// Widgets top to bottom with the pixels between them, the rows' buttons side
// by side from the left, the lists across the width.
TEST_F(ControlPanelTest, LayoutKeepsTheSpacingsOfEachPlace) {
  make_panel();
  QWidget* tab = w().tab;
  const auto labels = tab->findChildren<QLabel*>();
  // The indexes below depend on this count. Labels 5 and 6 are the two status lines, which are
  // reached through w() instead.
  ASSERT_EQ(labels.size(), 8);
  QLabel* heading = labels[0];
  QLabel* intro = labels[1];
  QLabel* camera_label = labels[2];
  QLabel* microphone_label = labels[3];
  QLabel* mode_label = labels[4];
  QLabel* footer = labels[7];
  // Maps to the tab's coordinates, so widgets can be compared even when a container stands between
  // them and the tab.
  auto geometry = [tab](QWidget* widget) { return QRect(widget->mapTo(tab, QPoint(0, 0)), widget->size()); };

  // The space expected between the lower edge of one widget and the upper edge of the next, in
  // pixels.
  struct Gap {
    const char* name;
    QWidget* upper;
    QWidget* lower;
    int pixels;
  };
  // A sum is two spacings that meet between neighbours: 4 on the list's side and 10, 8 or 12 on
  // the other, so 14 pixels part the camera list from the microphone label.
  const std::vector<Gap> gaps{
      {"heading to intro", heading, intro, 6},
      {"intro to discover", intro, w().discover, 12},
      {"discover to camera label", w().discover, camera_label, 10},
      {"camera label to list", camera_label, w().cameras, 4},
      {"camera list to microphone label", w().cameras, microphone_label, 4 + 10},
      {"microphone label to list", microphone_label, w().microphones, 4},
      {"microphone list to prepare", w().microphones, w().prepare, 4 + 8},
      {"prepare to mode label", w().prepare, mode_label, 8},
      {"mode label to list", mode_label, w().mode, 4},
      {"mode list to Auto row", w().mode, w().auto_on, 4 + 12},
      {"Auto row to Day row", w().auto_on, w().day, 12},
      {"Day row to status", w().day, w().status, 16},
      {"status to game status", w().status, w().game_status, 16},
      {"game status to footer", w().game_status, footer, 10},
  };
  for (const Gap& gap : gaps) {
    // QRect::bottom() is the last row inside the widget, hence the extra 1: a widget with top 20
    // and height 30 has bottom 49, and one that starts at 56 is 56 - 49 - 1 = 6 pixels below it.
    EXPECT_EQ(geometry(gap.lower).top() - geometry(gap.upper).bottom() - 1, gap.pixels) << gap.name;
  }
  EXPECT_EQ(geometry(heading).top(), 20);

  // Left-anchored widgets start at the inner margin; lists fill the width.
  for (QWidget* widget : std::initializer_list<QWidget*>{heading, intro, w().discover, camera_label, w().prepare,
                                                         w().auto_on, w().day, w().status, w().game_status, footer}) {
    EXPECT_EQ(geometry(widget).left(), 20) << widget->metaObject()->className();
  }
  for (QComboBox* list : {w().cameras, w().microphones, w().mode}) {
    EXPECT_EQ(geometry(list).left(), 20);
    // The margin of 20 is taken off on both sides.
    EXPECT_EQ(geometry(list).width(), tab->width() - 40);
  }
  // Buttons of a row side by side from the left, 8 between them.
  const std::vector<std::vector<QPushButton*>> rows{{w().auto_on, w().manual},
                                                    {w().day, w().night, w().mute, w().unmute}};
  for (const auto& row : rows) {
    // Starts at 1 because each button is measured against its left neighbour; the first button of
    // either row was checked against the margin above.
    for (std::size_t i = 1; i < row.size(); ++i) {
      EXPECT_EQ(geometry(row[i]).top(), geometry(row[0]).top());
      // right() is inclusive just as bottom() is, so the same 1 is taken off.
      EXPECT_EQ(geometry(row[i]).left() - geometry(row[i - 1]).right() - 1, 8) << row[i]->text().toStdString();
    }
  }
  // Wrapped lines wrap at 610 and are tall enough for their wrapped text.
  panel->render({{"text",
                  "Нет связи с OBS. Ручной режим; ночь сохранена. Нет связи с OBS. Ручной режим; ночь "
                  "сохранена. Нет связи с OBS. Ручной режим; ночь сохранена"}});
  // The longer text changes the label's height, and the new geometry can be read after the layout
  // has run again.
  ASSERT_TRUE(testing::settle(notebook.get()));
  // The lower bound catches a label squeezed well below its cap, which would wrap too early; the
  // height check catches a last line cut off.
  for (QLabel* label : {intro, w().status, w().game_status, footer}) {
    EXPECT_LE(label->width(), 610);
    EXPECT_GE(label->width(), 600) << label->text().toStdString();
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
  }
}

// A session that answers a switch to Manual at once with its notification, as
// the control session does through the window's queue.
class AnsweringSession : public RecordingSession {
 public:
  // Records first and then answers from inside the call, so render runs while the panel is still
  // handling the click. This is the tightest timing a panel can meet.
  void manual(const std::string& reason) override {
    RecordingSession::manual(reason);
    if (panel) panel->render({{"text", reason}, {"auto", false}});
  }
  // Null until the test sets it: the panel needs the session to be built, so the session can learn
  // of the panel only afterwards. Until then a switch is recorded without an answer.
  ControlPanel* panel = nullptr;
};

TEST(ControlPanelRoundTrip, ManualButtonShowsManualMode) {
  AnsweringSession session;
  QTabWidget notebook;
  ControlPanel panel(&notebook, session, [] { return std::string("Игра"); });
  session.panel = &panel;
  notebook.show();
  ASSERT_TRUE(testing::settle(&notebook));
  // Puts the line into Auto first, so the text after the click can come only from the session's
  // answer.
  panel.render({{"text", "Авто включено: следуем дню и ночи игры"}, {"auto", true}});
  QTest::mouseClick(panel.widgets().manual, Qt::LeftButton);
  // The first part is the prefix for auto false, and the second is the reason sent by the button
  // and returned as text.
  EXPECT_EQ(panel.widgets().status->text().toStdString(), "Ручной. Ручной режим");
  EXPECT_EQ(session.calls, std::vector<SessionCall>{manual("Ручной режим")});
}

// The panel and its widgets may go in either order without a call into
// something destroyed.
TEST_F(ControlPanelTest, PanelGoneBeforeItsWidgetsSendsNothing) {
  make_panel();
  // The pointers are taken while the panel exists, since w() needs it. The widgets belong to the
  // notebook and outlive the reset.
  QPushButton* day = w().day;
  QComboBox* mode = w().mode;
  panel.reset();
  QTest::mouseClick(day, Qt::LeftButton);
  // Raises the signal directly, without opening the popup. A connection that outlived the panel
  // would run into a destroyed object or record a call.
  emit mode->activated(1);
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(ControlPanelTest, RenderAfterTheWindowIsGoneDoesNothing) {
  make_panel();
  // Deletes the page and its widgets along with the notebook, while the panel object lives on.
  notebook.reset();
  // The keys cover the status line, a list and the game line, so an access to any of these deleted
  // widgets would show up here.
  panel->render(
      {{"text", "OBS подтвердил день"}, {"cameras", {"Камера A"}}, {"gameText", "Свежие данные игры получены"}});
  EXPECT_TRUE(session.calls.empty());
}

}  // namespace
}  // namespace velgora
