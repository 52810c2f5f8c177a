#pragma once

#include <QFont>
#include <QString>
#include <string>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace velgora::gui {

// Where the window's longer texts wrap, in pixels.
inline constexpr int WRAP_WIDTH = 610;

// Our UTF-8 texts as Qt strings.
QString text(const char* utf8);
QString text(const std::string& utf8);

// The window's font: "Segoe UI" at `points`, bold or not.
QFont ui_font(int points, bool bold);

// The column every tab lays its content out in: 20 pixels from the tab's
// edges, no spacing of its own (each gap is written where it is).
QVBoxLayout* tab_column(QWidget* tab);

// Appends to `column` a label that wraps at WRAP_WIDTH. It takes the
// column's width up to that so its height follows the wrap; an alignment
// would shrink it to a clipped hint.
QLabel* add_wrapped(QVBoxLayout* column, const QString& value, QWidget* parent);

}  // namespace velgora::gui
