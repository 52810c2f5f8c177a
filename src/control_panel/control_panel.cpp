/*
 * Builds the camera and microphone tab, turns its clicks into commands for the control session,
 * and writes the session's notifications back into the labels and source lists. The constructor
 * creates the widgets and then connects them. From there control runs one way, from a click
 * through a handler to session_, and the outcome comes back separately through render. A command's
 * effect therefore becomes visible when a notification arrives, not when the handler returns.
 */
#include "control_panel/control_panel.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "gui_common/widgets.hpp"

namespace velgora::controls {

using gui::add_wrapped;
using gui::tab_column;
using gui::text;
using gui::ui_font;

namespace {

// The night mode list, in the order shown, with the value each one sends.
struct ModeChoice {
  const char* text;
  const char* value;
};
// The combo box is filled from this array in order, and night_mode uses the box's index to look
// the value up here again. The first entry is also the fallback when nothing is selected.
constexpr ModeChoice MODES[] = {
    {"По настройке игры", control_mode::GAME},
    {"Закрытая ночь", control_mode::CLOSED},
    {"Открытая ночь", control_mode::OPEN},
};

// Shown as it stands until the first notification with a text arrives; from then on render puts
// one of the two prefixes in front.
constexpr const char* STATUS_START = "Ручной режим. Сначала подготовьте плашки в нужной сцене";
constexpr const char* GAME_STATUS_START = "Свежесть данных игры ещё не проверена";
constexpr const char* AUTO_PREFIX = "Авто. ";
constexpr const char* MANUAL_PREFIX = "Ручной. ";

// A read-only list that starts with `remembered` as its one entry, so a value
// chosen before a restart is shown (and sent) although nothing was discovered.
QComboBox* source_list(const std::string& remembered, QWidget* parent) {
  auto* list = new QComboBox(parent);
  list->setEditable(false);
  // Qt selects the first item added to an empty combo box, so the remembered name is at once the
  // current text. With no remembered name the list has no entry and its current text is empty.
  if (!remembered.empty()) list->addItem(text(remembered));
  return list;
}

// A missing key and a value that is not a string both give empty text, which source_list takes as
// nothing remembered.
std::string text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Replaces the choices of `list` without changing what it shows: a selection
// that is no longer among the choices stays as an entry of its own, and an
// empty selection stays empty.
void replace_choices(QComboBox* list, const Json& choices) {
  // The shown text has to be read before clear(), which drops it together with the entries.
  const QString current = list->currentText();
  QStringList values;
  for (const Json& choice : choices) {
    if (choice.is_string()) values << text(choice.get<std::string>());
  }
  // Refilling moves the current index several times; the blocker holds back the list's signals for
  // all of it, until the function returns.
  const QSignalBlocker quiet(list);
  list->clear();
  list->addItems(values);
  if (current.isEmpty()) {
    // addItems has just selected the first choice of the emptied list. Without this reset a source
    // nobody picked would be shown and sent by prepare.
    list->setCurrentIndex(-1);
    return;
  }
  // With "Cam A" shown and the choices "Cam B" and "Cam C", the search gives -1, "Cam A" is
  // inserted on top and index 0 selects it again. Case matters, so "cam a" would not count as a
  // match.
  int at = list->findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (at < 0) {
    list->insertItem(0, current);
    at = 0;
  }
  list->setCurrentIndex(at);
}

}  // namespace

// build has to run before wire, which connects the widgets build creates. The session is held by
// reference and must outlive the panel.
ControlPanel::ControlPanel(QTabWidget* notebook, ControlCommands& session, std::function<std::string()> scene)
    : session_(session), scene_(std::move(scene)), context_(std::make_unique<QObject>()) {
  build(notebook);
  wire();
}

// Defined here, where QObject is a complete type, as the header only declares it. The widgets
// belong to their Qt parents and are not deleted with the panel.
ControlPanel::~ControlPanel() = default;

void ControlPanel::build(QTabWidget* notebook) {
  const Json config = session_.config();
  const Json remembered = config.is_object() ? config : Json::object();

  auto* tab = new QWidget(notebook);
  // The guarded pointer turns null when Qt deletes the tab, while the raw pointers in widgets_
  // would dangle; render tests this one before it touches them.
  tab_ = tab;
  widgets_.tab = tab;
  auto* column = tab_column(tab);

  auto* heading = new QLabel(text("Одна камера. Один микрофон."), tab);
  heading->setFont(ui_font(16, true));
  column->addWidget(heading, 0, Qt::AlignLeft);
  column->addSpacing(6);
  add_wrapped(column, text("После запуска и обновления — Ручной режим.\nАвто включается только вашей кнопкой."), tab);
  column->addSpacing(12);

  // The numbers on the two buttons give the operator's order: this step asks for the lists, and
  // prepare then sends what is selected in them.
  widgets_.discover = new QPushButton(text("1. Обновить список источников выбранной сцены"), tab);
  column->addWidget(widgets_.discover, 0, Qt::AlignLeft);

  column->addSpacing(10);
  column->addWidget(new QLabel(text("Камера в сцене:"), tab), 0, Qt::AlignLeft);
  column->addSpacing(4);
  widgets_.cameras = source_list(text_member(remembered, control_data::CAMERA), tab);
  column->addWidget(widgets_.cameras);
  column->addSpacing(4);

  column->addSpacing(10);
  column->addWidget(new QLabel(text("Микрофон в OBS:"), tab), 0, Qt::AlignLeft);
  column->addSpacing(4);
  widgets_.microphones = source_list(text_member(remembered, control_data::MICROPHONE), tab);
  column->addWidget(widgets_.microphones);
  column->addSpacing(4);

  column->addSpacing(8);
  widgets_.prepare = new QPushButton(text("2. Подготовить управление (эфир сохранится)"), tab);
  column->addWidget(widgets_.prepare, 0, Qt::AlignLeft);
  column->addSpacing(8);

  column->addWidget(new QLabel(text("Режим ночи:"), tab), 0, Qt::AlignLeft);
  column->addSpacing(4);
  widgets_.mode = new QComboBox(tab);
  widgets_.mode->setEditable(false);
  for (const ModeChoice& choice : MODES) widgets_.mode->addItem(text(choice.text));
  // The mode starts at the game's setting on each build; unlike the two sources, it is not taken
  // from the remembered configuration.
  widgets_.mode->setCurrentIndex(0);
  column->addWidget(widgets_.mode);
  column->addSpacing(4);

  column->addSpacing(12);
  auto* automation = new QHBoxLayout();
  automation->setSpacing(0);
  widgets_.auto_on = new QPushButton(text("Включить Авто"), tab);
  widgets_.manual = new QPushButton(text("Ручной"), tab);
  automation->addWidget(widgets_.auto_on);
  automation->addSpacing(8);
  automation->addWidget(widgets_.manual);
  automation->addSpacing(8);
  automation->addStretch(1);
  column->addLayout(automation);
  column->addSpacing(12);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(0);
  widgets_.day = new QPushButton(text("День / вернуть"), tab);
  widgets_.night = new QPushButton(text("Ночь"), tab);
  widgets_.mute = new QPushButton(text("Микрофон выкл."), tab);
  widgets_.unmute = new QPushButton(text("Микрофон вкл."), tab);
  actions->addWidget(widgets_.day);
  actions->addSpacing(8);
  actions->addWidget(widgets_.night);
  actions->addSpacing(8);
  actions->addWidget(widgets_.mute);
  actions->addSpacing(8);
  actions->addWidget(widgets_.unmute);
  actions->addSpacing(8);
  actions->addStretch(1);
  column->addLayout(actions);

  column->addSpacing(16);
  widgets_.status = add_wrapped(column, text(STATUS_START), tab);
  widgets_.status->setFont(ui_font(10, true));
  column->addSpacing(16);
  widgets_.game_status = add_wrapped(column, text(GAME_STATUS_START), tab);
  column->addSpacing(10);
  add_wrapped(column,
              text("Изменение в OBS или потеря связи выключает Авто.\n"
                   "Звук/ночь сохраняются до вашей команды. Закрытие окна — сворачивание."),
              tab);
  column->addStretch(1);

  // Ties each notification key to the list it fills, so render can treat both alike. It copies the
  // pointers, so both lists must exist by now.
  fields_ = {{control_note::CAMERAS, widgets_.cameras}, {control_note::MICROPHONES, widgets_.microphones}};
  notebook->addTab(tab, text(TITLE));
}

void ControlPanel::wire() {
  QObject* context = context_.get();
  ControlCommands& session = session_;
  auto clicked = [context](QPushButton* button, std::function<void()> action) {
    QObject::connect(button, &QPushButton::clicked, context, std::move(action));
  };
  clicked(widgets_.discover, [this] { discover(); });
  clicked(widgets_.prepare, [this] { prepare(); });
  // Automation gets the chosen value as it is, so "game" may be sent. The night button below
  // passes true instead and sends a concrete mode.
  clicked(widgets_.auto_on, [this] { session_.command(control_action::AUTO, {{control_data::MODE, night_mode()}}); });
  clicked(widgets_.manual, [&session] { session.manual(); });
  clicked(widgets_.day, [&session] { session.command(control_action::DAY, Json::object()); });
  clicked(widgets_.night, [this] {
    session_.command(control_action::NIGHT, {{control_data::MODE, night_mode(true)}});
  });
  clicked(widgets_.mute, [&session] { session.command(control_action::MUTE, {{control_data::MUTED, true}}); });
  // Both microphone buttons send the same action and differ only in the flag.
  clicked(widgets_.unmute, [&session] { session.command(control_action::MUTE, {{control_data::MUTED, false}}); });

  // Only the operator's own choice counts, the same entry chosen again too;
  // the program replacing a list's choices never switches to Manual.
  for (QComboBox* list : {widgets_.cameras, widgets_.microphones}) {
    QObject::connect(list, &QComboBox::activated, context, [&session] { session.manual(SOURCE_CHANGED); });
  }
  QObject::connect(widgets_.mode, &QComboBox::activated, context, [&session] { session.manual(MODE_CHANGED); });
}

std::string ControlPanel::night_mode(bool manual) const {
  const int at = widgets_.mode->currentIndex();
  // An index of -1, meaning no selection, falls back to the first entry.
  const std::string value = at >= 0 && at < static_cast<int>(std::size(MODES)) ? MODES[at].value : MODES[0].value;
  if (!manual || value != control_mode::GAME) return value;
  // With the game's setting chosen, a latest cue of mode "open" gives "open"; no cue, or one with
  // an empty mode, gives "closed". The cue's fresh flag is not read here.
  std::optional<Cue> cue = session_.latest();
  return cue && !cue->mode.empty() ? cue->mode : std::string(control_mode::CLOSED);
}

std::string ControlPanel::camera() const { return widgets_.cameras->currentText().toStdString(); }

std::string ControlPanel::microphone() const { return widgets_.microphones->currentText().toStdString(); }

void ControlPanel::discover() {
  // The scene is asked for at the moment of the click, so a later choice on the other tab counts.
  // Without a callback an empty name is sent.
  session_.command(control_action::DISCOVER, {{control_data::SCENE, scene_ ? scene_() : std::string()}});
}

void ControlPanel::prepare() {
  // The names go out as displayed, so a remembered source can be sent without a discovery first;
  // an empty selection is sent as empty text.
  session_.command(control_action::PREPARE, {{control_data::SCENE, scene_ ? scene_() : std::string()},
                                             {control_data::CAMERA, camera()},
                                             {control_data::MICROPHONE, microphone()}});
}

void ControlPanel::render(const Json& notification) {
  // The drain may still hold a message for a window already torn down.
  if (!tab_ || !notification.is_object()) return;
  // Each part is optional, and one that is missing or of the wrong type leaves its widget
  // unchanged. The auto flag is read only along with a text, so a notification carrying the flag
  // alone does not change the prefix.
  if (auto found = notification.find(control_note::TEXT); found != notification.end() && found->is_string()) {
    auto on = notification.find(control_note::AUTO);
    const bool automatic = on != notification.end() && on->is_boolean() && on->get<bool>();
    widgets_.status->setText(text(std::string(automatic ? AUTO_PREFIX : MANUAL_PREFIX) + found->get<std::string>()));
  }
  if (auto found = notification.find(control_note::GAME_TEXT); found != notification.end() && found->is_string()) {
    widgets_.game_status->setText(text(found->get<std::string>()));
  }
  for (const auto& [key, list] : fields_) {
    auto found = notification.find(key);
    // An empty array still empties the list, except for the current selection, which
    // replace_choices keeps.
    if (found != notification.end() && found->is_array()) replace_choices(list, *found);
  }
}

}  // namespace velgora::controls
