/*
 * Small Qt helpers that convert UTF-8 texts and build the font, tab columns and wrapped labels of
 * the window.
 */
#include "gui_common/widgets.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace velgora::gui {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

QFont ui_font(int points, bool bold) {
  QFont font(QStringLiteral("Segoe UI"), points);
  font.setBold(bold);
  return font;
}

QVBoxLayout* tab_column(QWidget* tab) {
  // Passing the tab to the constructor installs the column as its layout, and the tab then owns
  // it.
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(0);
  return column;
}

QLabel* add_wrapped(QVBoxLayout* column, const QString& value, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setWordWrap(true);
  label->setMaximumWidth(WRAP_WIDTH);
  column->addWidget(label);
  return label;
}

}  // namespace velgora::gui
