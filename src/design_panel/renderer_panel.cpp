/*
 * Builds the design tab once, then updates its labels and buttons from each PresentationState
 * passed to render. Clicks leave through the three constructor callbacks, and no click handler
 * here touches a widget itself. The notebook owns the tab through Qt's parent chain, while the
 * panel owns only the connection context.
 */
#include "design_panel/renderer_panel.hpp"

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "gui_common/widgets.hpp"

namespace velgora::design {

using gui::add_wrapped;
using gui::tab_column;
using gui::text;
using gui::ui_font;

namespace {

// A button at its natural width with `around` pixels above and below it.
QPushButton* add_button(QVBoxLayout* column, const char* value, QWidget* parent, int around) {
  auto* button = new QPushButton(text(value), parent);
  column->addSpacing(around);
  column->addWidget(button, 0, Qt::AlignLeft);
  column->addSpacing(around);
  return button;
}

}  // namespace

RendererPanel::RendererPanel(QTabWidget* notebook, std::function<void()> check, std::function<void()> apply,
                             std::function<void()> rollback)
    : context_(std::make_unique<QObject>()) {
  auto* tab = new QWidget(notebook);
  tab_ = tab;
  widgets_.tab = tab;
  auto* column = tab_column(tab);

  widgets_.heading = new QLabel(text(HEADING), tab);
  widgets_.heading->setFont(ui_font(16, true));
  column->addWidget(widgets_.heading, 0, Qt::AlignLeft);

  column->addSpacing(10);
  widgets_.about = add_wrapped(column, text(ABOUT), tab);
  column->addSpacing(20);
  widgets_.current = add_wrapped(column, text(CURRENT_PREFIX), tab);
  column->addSpacing(14);
  widgets_.status = add_wrapped(column, text(STATUS_START), tab);
  column->addSpacing(14);

  widgets_.check = add_button(column, CHECK, tab, 8);
  widgets_.apply = add_button(column, APPLY, tab, 8);
  // Apply and rollback stay disabled, so their clicks emit nothing, until a render finds a release
  // for them.
  widgets_.apply->setEnabled(false);
  widgets_.rollback = add_button(column, ROLLBACK, tab, 8);
  widgets_.rollback->setEnabled(false);

  column->addSpacing(20);
  widgets_.note = add_wrapped(column, text(NOTE), tab);
  column->addSpacing(20);
  column->addStretch(1);

  QObject* context = context_.get();
  const auto clicked = [context](QPushButton* button, std::function<void()> action) {
    // An empty callback is skipped, since calling an empty std::function throws
    // std::bad_function_call.
    QObject::connect(button, &QPushButton::clicked, context, [action = std::move(action)] {
      if (action) action();
    });
  };
  clicked(widgets_.check, std::move(check));
  clicked(widgets_.apply, std::move(apply));
  clicked(widgets_.rollback, std::move(rollback));

  notebook->addTab(tab, text(TITLE));
}

// Defined where QObject is a complete type, which deleting context_ requires.
RendererPanel::~RendererPanel() = default;

void RendererPanel::render(const PresentationState& state) {
  // The drain may still hold a message for a window already torn down.
  if (!tab_) return;
  // The pointers in widgets_ do not clear themselves as tab_ does, so every use must stay below
  // that check.
  widgets_.current->setText(text(std::string(CURRENT_PREFIX) + state.current));
  // An empty pending revision counts as none. With pending "r8" the status gains a second line,
  // "Готово оформление r8. Примените его в паузе", and apply is enabled.
  const bool ready = state.pending && !state.pending->empty();
  std::string status = state.text;
  if (ready) status += "\n" + std::string(READY_PREFIX) + *state.pending + READY_SUFFIX;
  widgets_.status->setText(text(status));
  widgets_.apply->setEnabled(ready);
  widgets_.rollback->setEnabled(state.previous);
}

}  // namespace velgora::design
