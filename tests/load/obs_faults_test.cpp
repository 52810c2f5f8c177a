// The running program while OBS floods it with messages or ends the
// connection in the middle of an exchange: the worker never wedges. The action
// that meets the fault ends in time, with the window's text when it fails; the
// next action works, after a reconnect when the connection is gone; and the
// program still stops within its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fakes/game/fake_game_service.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "game/graphics_session.hpp"
#include "obs/obs_adapter.hpp"
#include "running_program.hpp"
#include "shell_core/window_rules.hpp"

namespace velgora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeGameService;
using testing::FakeObs;
using testing::Fault;
using testing::FaultAction;
using testing::RunningProgram;

const std::string GAME = "load-obs-game";
const std::string TOKEN = "load-obs-token";
const std::string SCENE = "Main";
const std::string MICROPHONE = "Микрофон";

enum class Action { Prepare, Show, Control };

struct ObsFault {
  const char* name;
  std::function<void(FakeObs&)> begin;  // right before the action
  Action action;
  bool fails;            // the action meets the fault and fails
  bool connection_lost;  // afterwards only a reconnect helps
  milliseconds within;   // the action's outcome arrives within this
};

void PrintTo(const ObsFault& fault, std::ostream* out) { *out << fault.name; }

std::function<void()> action_of(Action action, ObsAdapter& obs) {
  switch (action) {
    case Action::Prepare:
      return [&obs] { obs.prepare(SCENE); };
    case Action::Show:
      return [&obs] { obs.show(true); };
    case Action::Control:
      return [&obs] { obs.control_request("GetInputMute", Json{{"inputName", MICROPHONE}}); };
  }
  return {};
}

std::function<void(FakeObs&)> flood(milliseconds every, milliseconds duration, std::size_t size = 0) {
  return [=](FakeObs& obs) { obs.flood(every, duration, size); };
}

std::function<void(FakeObs&)> fault(FaultAction action, std::string type = "", milliseconds delay = 0ms,
                                    milliseconds duration = 0ms) {
  return [=](FakeObs& obs) { obs.add_fault(Fault{type, action, 0, delay, duration}); };
}

class ObsWorkerFault : public ::testing::TestWithParam<ObsFault> {};

TEST_P(ObsWorkerFault, TheWorkerNeverWedges) {
  const ObsFault& row = GetParam();
  FakeGameService service;
  service.start();
  service.allow_token(TOKEN, GAME);
  service.set_document(GAME, testing::game_document(GAME, 1), true);
  FakeObs obs;
  obs.with_model([](auto& model) { model.add_input(MICROPHONE, "pulse_input_capture"); });

  RunningProgram program(testing::ProgramSetup{service.origin()}, GAME, TOKEN);
  ASSERT_TRUE(program.drain_until([&] { return program.count_game_text(GraphicsSession::CONNECTED_TEXT) > 0; }, 10s));
  ObsAdapter& adapter = program.parts().obs();
  auto connect = [&] { adapter.connect(obs.port(), ""); };
  auto expect_works = [&](const char* what, const std::function<void()>& action) {
    const auto outcome = program.act(action, 10s);
    EXPECT_TRUE(outcome.done) << what << ": " << outcome.failure.value_or("no outcome in time");
    EXPECT_LT(outcome.took, 5s) << what;
  };
  expect_works("connect", connect);
  expect_works("prepare", action_of(Action::Prepare, adapter));

  row.begin(obs);
  // Whatever OBS sends meanwhile piles up for the action to read through.
  program.drain_for(400ms);
  const auto met = program.act(action_of(row.action, adapter), row.within + 5s);
  EXPECT_LT(met.took, row.within);
  if (row.fails) {
    EXPECT_FALSE(met.done);
    EXPECT_EQ(met.failure.value_or("no outcome in time"), OBS_UNAVAILABLE_TEXT);
  } else {
    EXPECT_TRUE(met.done) << met.failure.value_or("no outcome in time");
  }

  if (row.connection_lost) {
    // Until the operator connects again, every action fails at once with
    // the window's text.
    const auto next = program.act(action_of(Action::Prepare, adapter), 5s);
    EXPECT_EQ(next.failure.value_or("no outcome in time"), OBS_UNAVAILABLE_TEXT);
    EXPECT_LT(next.took, 2s);
    expect_works("reconnect", connect);
  }
  // A failed preparation leaves nothing prepared: the operator prepares again.
  expect_works("prepare again", action_of(Action::Prepare, adapter));
  expect_works("show", action_of(Action::Show, adapter));
  expect_works("control request", action_of(Action::Control, adapter));
  EXPECT_TRUE(obs.with_model([](auto& model) {
    for (const auto& item : model.scene(SCENE)->items) {
      if (item.enabled) return true;
    }
    return false;
  })) << "the cards are on in OBS";

  EXPECT_LT(program.shut_down(), 8s);
  EXPECT_LT(program.longest_drain(), 100ms) << "over " << program.drains() << " drains";
  RecordProperty("longest_drain_us", std::to_string(program.longest_drain().count()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ObsWorkerFault,
    ::testing::Values(
        // Hundreds of small events a second, while requests are answered.
        ObsFault{"event_flood_during_prepare", flood(2ms, 1500ms), Action::Prepare, false, false, 5s},
        ObsFault{"event_flood_during_a_control_request", flood(2ms, 1500ms), Action::Control, false, false, 5s},
        // Two events of a megabyte each. (Under ThreadSanitizer reading one
        // takes about half a second, 35 times as long as in a normal build,
        // so on a busy machine a longer burst runs the exchange out of time.)
        ObsFault{"large_events_during_show", flood(10ms, 15ms, 1u << 20), Action::Show, false, false, 6s},
        // One event larger than any message the program takes.
        ObsFault{"event_above_the_message_bound", flood(1s, 100ms, 20u << 20), Action::Prepare, true, true, 6s},
        // Events in place of the answer, until the exchange gives up.
        ObsFault{"events_instead_of_the_answer", fault(FaultAction::Flood, "", 5ms, 4000ms), Action::Prepare, true,
                 false, 8s},
        // Closed after reading a request, before answering.
        ObsFault{"closed_before_answering_prepare", fault(FaultAction::Close), Action::Prepare, true, true, 2s},
        ObsFault{"closed_before_answering_show", fault(FaultAction::Close), Action::Show, true, true, 2s},
        ObsFault{"closed_before_answering_a_control_request", fault(FaultAction::Close, "GetInputMute"),
                 Action::Control, true, true, 2s},
        // Half of the answer's frame, then the end of the connection.
        ObsFault{"half_a_frame_then_closed", fault(FaultAction::HalfFrame), Action::Prepare, true, true, 2s},
        ObsFault{"half_a_frame_of_a_control_answer", fault(FaultAction::HalfFrame, "GetInputMute"), Action::Control,
                 true, true, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velgora
