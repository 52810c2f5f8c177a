#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/json_util.hpp"
#include "controls/control_commands.hpp"

class QComboBox;
class QLabel;
class QObject;
class QPushButton;
class QTabWidget;
class QWidget;

namespace velgora::controls {

// The camera and microphone tab: turns the operator's clicks and choices into
// calls of the control session and shows the status it sends back. It only
// presents; everything runs on the UI thread and nothing here waits.
class ControlPanel {
 public:
  static constexpr const char* TITLE = "Камера и микрофон";
  static constexpr const char* SOURCE_CHANGED = "Выбор источника изменён. Подготовьте управление заново";
  static constexpr const char* MODE_CHANGED = "Режим ночи изменён. Включите Авто отдельно";

  // The widgets the operator works with, for the composition and tests.
  struct Widgets {
    QWidget* tab = nullptr;
    QPushButton* discover = nullptr;
    QComboBox* cameras = nullptr;
    QComboBox* microphones = nullptr;
    QPushButton* prepare = nullptr;
    QComboBox* mode = nullptr;
    QPushButton* auto_on = nullptr;
    QPushButton* manual = nullptr;
    QPushButton* day = nullptr;
    QPushButton* night = nullptr;
    QPushButton* mute = nullptr;
    QPushButton* unmute = nullptr;
    QLabel* status = nullptr;
    QLabel* game_status = nullptr;
  };

  // Builds the tab and appends it to `notebook`; `scene` gives the scene
  // chosen on the first tab, possibly empty.
  ControlPanel(QTabWidget* notebook, ControlCommands& session, std::function<std::string()> scene);
  ~ControlPanel();
  ControlPanel(const ControlPanel&) = delete;
  ControlPanel& operator=(const ControlPanel&) = delete;

  // The command value of the chosen night mode; a manual night always names
  // a concrete night, so "game" becomes the latest cue's mode, or "closed".
  std::string night_mode(bool manual = false) const;
  void discover();
  void prepare();
  // Shows a notification of the control session (text, auto, gameText,
  // cameras, microphones); other keys are not shown.
  void render(const Json& notification);

  std::string camera() const;
  std::string microphone() const;
  const Widgets& widgets() const { return widgets_; }

 private:
  void build(QTabWidget* notebook);
  void wire();

  ControlCommands& session_;
  std::function<std::string()> scene_;
  // The context of every signal connection: connections end with the panel,
  // so a widget that outlives it never calls into a destroyed object.
  std::unique_ptr<QObject> context_;
  QPointer<QWidget> tab_;
  Widgets widgets_;
  // The source lists by the notification's keys.
  std::map<std::string, QComboBox*> fields_;
};

}  // namespace velgora::controls
