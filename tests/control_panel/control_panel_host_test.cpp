// The tab over a real control session against the fake OBS, until the window
// hosts both: clicks become commands on the control thread, and its
// notifications come back through a queue drained on the UI thread, as the
// window's queue will carry them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <mutex>
#include <vector>

#include "control_panel/control_panel.hpp"
#include "controls/control_obs.hpp"
#include "controls/control_session.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "panel_test_support.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

using controls::ControlObs;
using controls::ControlPanel;
using controls::ControlSession;
using testing::FakeObs;
using testing::FakeObsModel;

// Notifications from any thread, handed to the tab on the UI thread.
class Queue {
 public:
  void put(const Json& n) {
    std::lock_guard guard(lock_);
    items_.push_back(n);
  }
  std::vector<Json> take() {
    std::lock_guard guard(lock_);
    // Swaps the whole batch out under the lock; the caller renders it after the lock is released,
    // so put is not held up meanwhile.
    return std::exchange(items_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Json> items_;
};

// Follows the full circle: a click on the tab, a command to the session, a notification into the
// queue, the timer's render into the status label. Waiting for the status that ends a step makes
// sure the next click and the checks on the fake see a finished command.
TEST(ControlPanelHost, AnOperatorPreparesAndRunsANightThroughTheTab) {
  testing::TempDir root;
  FakeObs fake{std::string("pw")};
  // The camera is placed in the scene Main; the microphone is an input with no scene item.
  fake.with_model([](FakeObsModel& m) {
    m.add_input("Камера", "v4l2_input");
    m.add_item("Main", "Камера");
    m.add_input("Микрофон", "pulse_input_capture");
  });
  ObsAdapter adapter(root.path(), "http://127.0.0.1:5000/cap/renderer/bundled/index.html");
  adapter.connect(fake.port(), "pw");
  ControlObs surface(adapter);
  Queue queue;
  // The callback may run on another thread, so it does no more than put. The queue is declared
  // before the session and therefore outlives it.
  ControlSession session(root.path(), surface, [&](const Json& n) { queue.put(n); });

  QTabWidget notebook;
  notebook.addTab(new QWidget(), QString::fromUtf8("Плашки"));
  ControlPanel panel(&notebook, session, [] { return std::string("Main"); });
  QTimer drain;
  // The timer is declared after the panel and the queue and so is destroyed before them: no tick
  // can reach a dead panel.
  QObject::connect(&drain, &QTimer::timeout, [&] {
    for (const Json& n : queue.take()) panel.render(n);
  });
  drain.start(100);
  notebook.setCurrentIndex(1);
  notebook.resize(700, 650);
  notebook.show();
  ASSERT_TRUE(testing::settle(&notebook));
  const auto& w = panel.widgets();
  const auto status_is = [&](const char* text) {
    // Waits by pumping events and not by sleeping, because the drain timer fires from this
    // thread's event loop.
    return testing::pump_events_until([&] { return w.status->text() == QString::fromUtf8(text); },
                                      std::chrono::milliseconds(10000));
  };

  QTest::mouseClick(w.discover, Qt::LeftButton);
  ASSERT_TRUE(status_is("Ручной. Выберите камеру и микрофон. Эфир не изменён"));
  ASSERT_TRUE(testing::choose(w.cameras, QString::fromUtf8("Камера")));
  ASSERT_TRUE(testing::choose(w.microphones, QString::fromUtf8("Микрофон")));
  QTest::mouseClick(w.prepare, Qt::LeftButton);
  ASSERT_TRUE(status_is("Ручной. Управление подготовлено. Режим Ручной; эфир сохранён"));

  QTest::mouseClick(w.night, Qt::LeftButton);
  ASSERT_TRUE(status_is("Ручной. OBS подтвердил ночь"));
  // Asks the fake's model directly, so a status text alone cannot pass the step.
  EXPECT_TRUE(fake.with_model([](FakeObsModel& m) { return m.input("Микрофон")->muted; }));
  QTest::mouseClick(w.day, Qt::LeftButton);
  ASSERT_TRUE(status_is("Ручной. OBS подтвердил день"));
  EXPECT_FALSE(fake.with_model([](FakeObsModel& m) { return m.input("Микрофон")->muted; }));
  EXPECT_EQ(session.config()["camera"], "Камера");
  // Closed while the panel, the queue and the fake still exist.
  session.close();
}

}  // namespace
}  // namespace velgora
