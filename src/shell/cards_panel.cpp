/*
 * Builds the cards tab inside the notebook and turns its signals into calls to the window's
 * callbacks. The constructor first creates the widgets, then connects them, so wire() relies on
 * the pointers that build() stored. Afterwards the window reads what was typed and pushes status
 * texts through small accessors. Qt parenthood owns the widgets, so the tab can go before the
 * panel does; the accessors therefore test a guarded pointer to the tab before touching its
 * children, and then return an empty string or do nothing.
 */
#include "shell/cards_panel.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QProxyStyle>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <utility>

#include "gui_common/widgets.hpp"

namespace velgora {

using gui::add_wrapped;
using gui::tab_column;
using gui::text;
using gui::ui_font;

namespace {

// Masks the password with "•" whatever the platform style would use.
class BulletStyle : public QProxyStyle {
 public:
  // Overrides a single hint and passes the others to the base style, so the field otherwise keeps
  // the application's look.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

// Pixel width for about `chars` digits in the widget's current font, plus 12 pixels of slack. With
// a digit 8 pixels wide, 8 characters give 8 * 8 + 12 = 76. The result is a snapshot: a later font
// change does not resize the field.
int chars_wide(const QWidget* widget, int chars) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12;
}

}  // namespace

CardsPanel::CardsPanel(QTabWidget* notebook, Actions actions) : context_(std::make_unique<QObject>()) {
  build(notebook);
  wire(std::move(actions));
}

// Destroying the context cuts the connections made in wire(). The tab itself stays in the
// notebook, which owns it.
CardsPanel::~CardsPanel() = default;

void CardsPanel::build(QTabWidget* notebook) {
  widgets_.notebook = notebook;
  auto* tab = new QWidget(notebook);
  // The guarded pointer becomes null when the tab is destroyed. The raw child pointers in
  // `widgets_` do not, so they may be used only while this one is set.
  tab_ = tab;
  widgets_.tab = tab;
  auto* column = tab_column(tab);

  auto* heading = new QLabel(text("Плашки в ваш работающий OBS"), tab);
  heading->setFont(ui_font(16, true));
  column->addWidget(heading, 0, Qt::AlignLeft);
  column->addSpacing(6);
  column->addWidget(new QLabel(text("OBS и эфир оставьте открытыми. Камера/микрофон — на отдельной вкладке."), tab), 0,
                    Qt::AlignLeft);
  column->addSpacing(18);

  auto* credentials = new QHBoxLayout();
  credentials->setSpacing(0);
  credentials->addWidget(new QLabel(text("Порт OBS:"), tab));
  credentials->addSpacing(8);
  widgets_.port = new QLineEdit(QStringLiteral("4455"), tab);
  widgets_.port->setFixedWidth(chars_wide(widgets_.port, 8));
  credentials->addWidget(widgets_.port);
  credentials->addSpacing(18);
  credentials->addWidget(new QLabel(text("Пароль WebSocket:"), tab));
  credentials->addSpacing(8);
  widgets_.password = new QLineEdit(tab);
  auto* bullets = new BulletStyle();
  // QWidget::setStyle does not take ownership, so the field is made the style's parent and deletes
  // it along with itself.
  bullets->setParent(widgets_.password);
  widgets_.password->setStyle(bullets);
  widgets_.password->setEchoMode(QLineEdit::Password);
  widgets_.password->setFixedWidth(chars_wide(widgets_.password, 23));
  credentials->addWidget(widgets_.password);
  credentials->addSpacing(8);
  credentials->addStretch(1);
  column->addLayout(credentials);

  column->addSpacing(10);
  widgets_.connect = new QPushButton(text("1. Подключить OBS"), tab);
  column->addWidget(widgets_.connect, 0, Qt::AlignLeft);
  column->addSpacing(10);
  add_wrapped(column,
              text("В OBS: Инструменты → Настройки obs-websocket → включить сервер.\n"
                   "Если он уже настроен, используйте текущие порт и пароль."),
              tab);
  column->addSpacing(10);
  widgets_.obs_text = add_wrapped(column, text("OBS пока не подключён"), tab);
  column->addSpacing(10);
  column->addWidget(new QLabel(text("Сцена, в которую добавить плашки:"), tab), 0, Qt::AlignLeft);
  column->addSpacing(6);
  widgets_.scenes = new QComboBox(tab);
  widgets_.scenes->setEditable(false);
  // The width wanted for 60 characters is capped at the wrap width, so a large font cannot make
  // the list force the tab wider than its wrapped texts. With 8-pixel digits the wish is 60 * 8 +
  // 12 = 492.
  widgets_.scenes->setMinimumWidth(std::min(chars_wide(widgets_.scenes, 60), gui::WRAP_WIDTH));
  column->addWidget(widgets_.scenes);
  column->addSpacing(6);
  widgets_.prepare = new QPushButton(text("2. Добавить / проверить плашки (сначала скрыты)"), tab);
  column->addWidget(widgets_.prepare, 0, Qt::AlignLeft);

  column->addSpacing(18);
  widgets_.game_text = add_wrapped(column, text("Подключение к Velgora…"), tab);
  widgets_.game_text->setFont(ui_font(12, true));
  column->addSpacing(4);
  widgets_.pairing_hint = add_wrapped(column, text("Сохранённая привязка восстанавливается автоматически"), tab);

  column->addSpacing(12);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(0);
  widgets_.show = new QPushButton(text("3. Показать в эфире"), tab);
  widgets_.hide = new QPushButton(text("Скрыть"), tab);
  widgets_.repair = new QPushButton(text("Другая игра / новый код"), tab);
  actions->addWidget(widgets_.show);
  actions->addSpacing(10);
  actions->addWidget(widgets_.hide);
  actions->addSpacing(10);
  actions->addWidget(widgets_.repair);
  actions->addStretch(1);
  column->addLayout(actions);
  column->addSpacing(12);

  add_wrapped(column, text("Закрытие окна сворачивает программу. Авто выключено до вашей команды."), tab);
  column->addSpacing(10);
  widgets_.quit = new QPushButton(text("Завершить программу"), tab);
  column->addWidget(widgets_.quit, 0, Qt::AlignRight);
  column->addSpacing(10);
  // Takes the spare height, so the rows above stay together at the top when the window grows.
  column->addStretch(1);

  notebook->addTab(tab, text(TITLE));
}

// Must run after build(), and takes the callbacks by value so they can be moved into the
// connections. The private context object is the receiver, which ties the connections to the
// panel's life rather than to the widgets'.
void CardsPanel::wire(Actions actions) {
  QObject* context = context_.get();
  // Wraps a callback so that an empty one is ignored; calling an empty std::function would throw.
  // The wrapper takes no parameters, so Qt drops the signal's own arguments, such as the chosen
  // index or the checked flag.
  const auto run = [](std::function<void()> action) {
    return [action = std::move(action)] {
      if (action) action();
    };
  };
  // `activated` is emitted for the operator's choice alone. A signal such as currentIndexChanged
  // would also fire while set_scenes() refills the list and would report a choice nobody made.
  QObject::connect(widgets_.scenes, &QComboBox::activated, context, run(std::move(actions.scene_chosen)));
  // Wrapped once and then copied into three connections. Moving the callback separately for each
  // would leave the later ones empty.
  const auto connect = run(std::move(actions.connect));
  QObject::connect(widgets_.connect, &QPushButton::clicked, context, connect);
  QObject::connect(widgets_.port, &QLineEdit::returnPressed, context, connect);
  QObject::connect(widgets_.password, &QLineEdit::returnPressed, context, connect);
  QObject::connect(widgets_.prepare, &QPushButton::clicked, context, run(std::move(actions.prepare)));
  QObject::connect(widgets_.show, &QPushButton::clicked, context, run(std::move(actions.show)));
  QObject::connect(widgets_.hide, &QPushButton::clicked, context, run(std::move(actions.hide)));
  QObject::connect(widgets_.repair, &QPushButton::clicked, context, run(std::move(actions.repair)));
  QObject::connect(widgets_.quit, &QPushButton::clicked, context, run(std::move(actions.quit)));
}

// The text is returned unchecked, so the caller has to parse it and handle input that is not a
// number.
std::string CardsPanel::port() const { return tab_ ? widgets_.port->text().toStdString() : std::string(); }

std::string CardsPanel::password() const { return tab_ ? widgets_.password->text().toStdString() : std::string(); }

void CardsPanel::clear_password() {
  if (tab_) widgets_.password->clear();
}

std::string CardsPanel::scene() const { return tab_ ? widgets_.scenes->currentText().toStdString() : std::string(); }

// Replaces the whole list, then sets the selection explicitly. For names A and B, choosing B
// selects index 1; choosing C, or nothing, gives -1.
void CardsPanel::set_scenes(const std::vector<std::string>& names, const std::optional<std::string>& chosen) {
  if (!tab_) return;
  widgets_.scenes->clear();
  for (const auto& name : names) widgets_.scenes->addItem(text(name));
  // Needed even when nothing is chosen: a combo box selects its first item by itself once one is
  // added to an empty list. findText returns -1 for an absent name, which clears the selection and
  // makes scene() return an empty string.
  widgets_.scenes->setCurrentIndex(chosen ? widgets_.scenes->findText(text(*chosen)) : -1);
}

std::string CardsPanel::obs_text() const { return tab_ ? widgets_.obs_text->text().toStdString() : std::string(); }

void CardsPanel::set_obs_text(const std::string& value) {
  if (tab_) widgets_.obs_text->setText(text(value));
}

void CardsPanel::show_game(const std::string& status, const std::string& hint) {
  if (!tab_) return;
  widgets_.game_text->setText(text(status));
  widgets_.pairing_hint->setText(text(hint));
}

}  // namespace velgora
