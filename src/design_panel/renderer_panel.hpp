#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "design_presentation/renderer_presentation.hpp"

class QLabel;
class QObject;
class QPushButton;
class QTabWidget;
class QWidget;

namespace velgora::design {

// The design tab: shows design presentation's state and hands the operator's
// three actions to the window's callbacks. It downloads and stores nothing.
class RendererPanel {
 public:
  static constexpr const char* TITLE = "Оформление";
  static constexpr const char* HEADING = "Оформление обновляется отдельно";
  static constexpr const char* ABOUT =
      "Плашки получают небольшой пакет оформления с Velgora.\n"
      "Повторно скачивать всю программу ради дизайна не нужно.";
  static constexpr const char* CURRENT_PREFIX = "Текущее оформление: ";
  static constexpr const char* STATUS_START = "Проверяем обновления…";
  static constexpr const char* CHECK = "Проверить обновления оформления";
  static constexpr const char* APPLY = "Применить в паузе";
  static constexpr const char* ROLLBACK = "Вернуть предыдущее оформление";
  static constexpr const char* NOTE =
      "Во время эфира оформление само не переключается.\n"
      "Без интернета работает сохранённая версия. Подключение к клубу,\n"
      "камера, микрофон и сцена остаются прежними.";
  static constexpr const char* READY_PREFIX = "Готово оформление ";
  static constexpr const char* READY_SUFFIX = ". Примените его в паузе";

  // The widgets, for the composition and tests.
  struct Widgets {
    QWidget* tab = nullptr;
    QLabel* heading = nullptr;
    QLabel* about = nullptr;
    QLabel* current = nullptr;
    QLabel* status = nullptr;
    QPushButton* check = nullptr;
    QPushButton* apply = nullptr;
    QPushButton* rollback = nullptr;
    QLabel* note = nullptr;
  };

  // Builds the tab and appends it to `notebook`. The callbacks run on the UI
  // thread when their button is clicked.
  RendererPanel(QTabWidget* notebook, std::function<void()> check, std::function<void()> apply,
                std::function<void()> rollback);
  ~RendererPanel();
  RendererPanel(const RendererPanel&) = delete;
  RendererPanel& operator=(const RendererPanel&) = delete;

  void render(const PresentationState& state);

  const Widgets& widgets() const { return widgets_; }

 private:
  // The context of every signal connection: connections end with the panel,
  // so a widget that outlives it never calls into a destroyed object.
  std::unique_ptr<QObject> context_;
  QPointer<QWidget> tab_;
  Widgets widgets_;
};

}  // namespace velgora::design
