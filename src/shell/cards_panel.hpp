#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QTabWidget;
class QWidget;

namespace velgora {

// The cards tab: the OBS port and password, the scene, the game's status
// lines and the buttons of the OBS actions. It only presents: each click and
// choice goes to the window's callbacks, and the window says what the lines
// show. Everything runs on the UI thread.
class CardsPanel {
 public:
  static constexpr const char* TITLE = "Плашки";

  // The widgets the operator works with, for the window and tests.
  struct Widgets {
    // The window's notebook, which the tab is the first page of.
    QTabWidget* notebook = nullptr;
    QWidget* tab = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* password = nullptr;
    QLabel* obs_text = nullptr;
    QComboBox* scenes = nullptr;
    QLabel* game_text = nullptr;
    QLabel* pairing_hint = nullptr;
    QPushButton* connect = nullptr;
    QPushButton* prepare = nullptr;
    QPushButton* show = nullptr;
    QPushButton* hide = nullptr;
    QPushButton* repair = nullptr;
    QPushButton* quit = nullptr;
  };

  // What the operator's clicks and choices do.
  struct Actions {
    // The connect button, and Return in the port or the password field.
    std::function<void()> connect;
    // Every choice the operator makes in the scene list, the same scene again
    // included; the window's own changes to the list do not count.
    std::function<void()> scene_chosen;
    std::function<void()> prepare;
    std::function<void()> show;
    std::function<void()> hide;
    std::function<void()> repair;
    std::function<void()> quit;
  };

  // Builds the tab and appends it to `notebook`.
  CardsPanel(QTabWidget* notebook, Actions actions);
  ~CardsPanel();
  CardsPanel(const CardsPanel&) = delete;
  CardsPanel& operator=(const CardsPanel&) = delete;

  // The port and the password as typed.
  std::string port() const;
  std::string password() const;
  void clear_password();
  // The chosen scene, empty when none is.
  std::string scene() const;
  // Replaces the scene list by `names`, with `chosen` chosen when it is among
  // them and no scene chosen otherwise.
  void set_scenes(const std::vector<std::string>& names, const std::optional<std::string>& chosen = std::nullopt);
  // The OBS status line.
  std::string obs_text() const;
  void set_obs_text(const std::string& value);
  // The game's status line and the pairing hint under it.
  void show_game(const std::string& status, const std::string& hint);

  const Widgets& widgets() const { return widgets_; }

 private:
  void build(QTabWidget* notebook);
  void wire(Actions actions);

  // The context of every signal connection: connections end with the panel,
  // so a widget that outlives it never calls into a destroyed object.
  std::unique_ptr<QObject> context_;
  QPointer<QWidget> tab_;
  Widgets widgets_;
};

}  // namespace velgora
