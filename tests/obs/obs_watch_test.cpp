// A lost OBS is noticed by the watch with the program's own waits: while
// nothing else is sent, and while another thread keeps exchanging.
#include "obs/obs_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "support/temp_dir.hpp"

namespace velgora {
namespace {

using namespace std::chrono_literals;
using testing::FakeObs;
using testing::Fault;
using testing::FaultAction;
using testing::TempDir;

const char* const WATCH_URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

// Polls `done` about every 20 ms until it holds or `limit` has passed. The predicate is tested
// before the clock, so a condition that is already true succeeds even with a zero limit, and one
// that turns true during the last sleep still counts.
bool lost_within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each value selects one call on the fake in the switch of the test below: closing connections,
// resetting them, falling silent, or going down.
enum class Loss { Close, Reset, Silence, Gone };

struct Case {
  const char* name;
  Loss loss;
  bool busy;  // another thread exchanging all the time, as Auto does
};

class ObsWatchLoss : public ::testing::TestWithParam<Case> {};

TEST_P(ObsWatchLoss, IsNoticedWithinFiveSeconds) {
  TempDir root;
  FakeObs obs;
  ObsAdapter adapter(root.path(), WATCH_URL);
  // Atomic because the callback runs on whichever thread finds the loss, which in the busy cases
  // may be the exchanging one.
  std::atomic<int> told{0};
  adapter.set_on_lost([&] { ++told; });
  adapter.connect(obs.port(), "");
  ObsWatch watch(adapter);
  std::atomic<bool> stop{false};
  std::thread other;
  if (GetParam().busy) {
    other = std::thread([&] {
      while (!stop.load()) {
        // Requests are expected to fail once the loss is set off, and an exception leaving a
        // thread's function would end the whole test program.
        try {
          adapter.request("GetSceneList");
        } catch (...) {
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // Settled and answering: no loss yet.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(adapter.lost());
  switch (GetParam().loss) {
    case Loss::Close:
      obs.close_connections();
      break;
    case Loss::Reset:
      obs.reset_connections();
      break;
    case Loss::Silence:
      obs.set_silent(true);
      break;
    case Loss::Gone:
      obs.go_down();
      break;
  }
  // A non-fatal check, so that a missed loss still reaches the join below; destroying a joinable
  // `std::thread` calls `std::terminate`.
  EXPECT_TRUE(lost_within(5s, [&] { return adapter.lost(); }));
  stop = true;
  if (other.joinable()) other.join();
  watch.close();
  // Read only after the other thread is joined and the watch closed, so a second report from
  // either would be counted too.
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(adapter.connected()) << "the connection stays until the next connect replaces it";
}

// The last argument turns `name` into the test's suffix, as in
// `IsNoticedWithinFiveSeconds/IdleClose`, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Losses, ObsWatchLoss,
                         ::testing::Values(Case{"IdleClose", Loss::Close, false}, Case{"IdleReset", Loss::Reset, false},
                                           Case{"IdleSilence", Loss::Silence, false},
                                           Case{"IdleGone", Loss::Gone, false}, Case{"BusyClose", Loss::Close, true},
                                           Case{"BusyReset", Loss::Reset, true},
                                           Case{"BusySilence", Loss::Silence, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObsLoss, ARefusalIsNoLossAndATimeoutIs) {
  TempDir root;
  FakeObs obs;
  ObsAdapter adapter(root.path(), WATCH_URL, {}, ObsTimings{2000ms, 500ms, 500ms, 300ms});
  adapter.connect(obs.port(), "");
  obs.add_fault(Fault{"GetSceneList", FaultAction::Fail, 600});
  EXPECT_THROW(adapter.request("GetSceneList"), ObsRequestError);
  obs.add_fault(Fault{"GetSceneList", FaultAction::Malformed});
  EXPECT_ANY_THROW(adapter.request("GetSceneList"));
  EXPECT_FALSE(adapter.lost());
  obs.add_fault(Fault{"GetSceneList", FaultAction::Drop});
  // Unlike the two failures above, which still bring back some answer, a dropped request gets
  // none, and that alone marks the connection lost.
  EXPECT_THROW(adapter.request("GetSceneList"), TimeoutError);
  EXPECT_TRUE(adapter.lost());
}

TEST(ObsLoss, OnlyAConnectAfterALossCountsAsAReturn) {
  TempDir root;
  FakeObs obs("pw");
  ObsAdapter adapter(root.path(), WATCH_URL, {}, ObsTimings{2000ms, 500ms, 500ms, 300ms});
  adapter.connect(obs.port(), "pw");
  adapter.connect(obs.port(), "pw");
  EXPECT_EQ(adapter.restarts(), 0u) << "a connect of the operator's while all was well";
  obs.go_down();
  // No watch runs in this test, so this failing request is what makes the adapter notice the loss.
  EXPECT_ANY_THROW(adapter.request("GetSceneList"));
  ASSERT_TRUE(adapter.lost());
  // Failed connects, refused and with a wrong password, leave the loss as it is.
  EXPECT_ANY_THROW(adapter.connect(obs.port(), "pw"));
  obs.come_back();
  // The fake is back up by now, so it is the password that makes this connect fail, not an absent
  // server.
  EXPECT_THROW(adapter.connect(obs.port(), "wrong"), OperationFailed);
  EXPECT_TRUE(adapter.lost());
  EXPECT_EQ(adapter.restarts(), 0u);
  adapter.connect(obs.port(), "pw");
  EXPECT_FALSE(adapter.lost());
  EXPECT_EQ(adapter.restarts(), 1u);
}

TEST(ObsLoss, TheProbeLeavesAnExchangeInFlightAlone) {
  TempDir root;
  FakeObs obs;
  ObsAdapter adapter(root.path(), WATCH_URL);
  adapter.connect(obs.port(), "");
  // Forgets whatever was sent while connecting, so the counts below come from the probes alone.
  obs.clear_requests();
  // The answer takes 1500 ms and the first probe starts after about 300 ms, so the exchange is
  // still open for roughly another 1200 ms.
  obs.add_fault(Fault{"GetSceneList", FaultAction::Delay, 0, 1500ms});
  std::thread other([&] { adapter.request("GetSceneList"); });
  std::this_thread::sleep_for(300ms);
  adapter.probe(2000ms);  // the lock is taken: nothing is sent
  other.join();
  EXPECT_EQ(obs.count("GetVideoSettings"), 0);
  // With the other thread joined the lock is free, so this probe does send its request, and the
  // count goes from 0 to 1.
  adapter.probe(2000ms);
  EXPECT_EQ(obs.count("GetVideoSettings"), 1);
  EXPECT_FALSE(adapter.lost());
}

}  // namespace
}  // namespace velgora
