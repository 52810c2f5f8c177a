#pragma once

// Driving the tab as the operator does: waiting for a shown window to be laid
// out, and choosing an entry of a read-only list through its popup.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <chrono>

#include "support/qt/qt_wait.hpp"

namespace velgora::testing {

// How long the tab's own steps are waited for.
inline constexpr std::chrono::milliseconds PANEL_WAIT{5000};

// Lets a shown window reach the screen and settle its layout.
inline bool settle(QWidget* window) {
  bool shown = pump_events_until([window] { return window->isVisible(); }, PANEL_WAIT);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return shown;
}

// Opens the list's popup and clicks the entry `choice` in it, as a mouse
// would. True when the popup closed again with that entry chosen.
inline bool choose(QComboBox* list, const QString& choice) {
  const int at = list->findText(choice, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (at < 0) return false;
  list->showPopup();
  QAbstractItemView* view = list->view();
  if (!pump_events_until([view] { return view->isVisible(); }, PANEL_WAIT)) return false;
  // The popup ignores a release that follows its opening too closely (it
  // takes it for the end of the click that opened it).
  const QPoint centre = view->visualRect(list->model()->index(at, list->modelColumn())).center();
  QTest::mouseMove(view->viewport(), centre);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centre);
  return pump_events_until([view] { return !view->isVisible(); }, PANEL_WAIT) && list->currentIndex() == at;
}

}  // namespace velgora::testing
