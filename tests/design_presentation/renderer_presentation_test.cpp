// Design presentation against the real overlay server on loopback, the fake
// OBS (real obs-websocket 5 on 127.0.0.1, with faults) and a real design store
// in a temporary folder, with releases made by `bundle` from the built-in page.
#include "design_presentation/renderer_presentation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "design/renderer_store.hpp"
#include "fakes/obs/fake_obs.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_test_util.hpp"
#include "overlay_server/public_server.hpp"
#include "support/obs_timings.hpp"
#include "support/raw_http.hpp"
#include "support/release_maker.hpp"
#include "support/temp_dir.hpp"

namespace velgora::design {
namespace {

namespace fs = std::filesystem;
using testing::FakeObs;
using testing::FakeObsModel;
using testing::Fault;
using testing::FaultAction;
using testing::Hook;
using testing::HookTime;
using testing::Made;
using testing::quick;
using testing::TempDir;

// The notice text passed to receive() with a release; while the release is merely offered, the
// state must repeat it unchanged.
const char* const PREPARED = "Подготовлено новое оформление";
const char* const BUILTIN = "Встроенное";

// What OBS and the server showed when the store wrote its selection.
struct AtSelection {
  // The address in the Browser Source, the address the server gives out, and the number of
  // SetInputSettings requests so far. Together they show which steps of a switch came before the
  // write.
  std::string obs_url;
  std::string served;
  int swaps = 0;
};

// One store, server, OBS adapter and presentation over the built-in page (a
// copy with an extra asset that only a registration with files would serve).
class Rig {
 public:
  // Copies the built-in page first, since the copy creates the folder the extra asset is then
  // written into. The store reports its steps to observe() by name.
  Rig() {
    fs::copy(VELGORA_BUILTIN_DESIGN, builtin_folder, fs::copy_options::recursive);
    sources.write("builtin/assets/extra.png", "not a core file");
    store =
        std::make_unique<RendererStore>(root.path(), builtin_folder, [this](std::string_view step) { observe(step); });
  }

  // The presentation holds references to the store, server and adapter, so it goes first. The
  // server may be null when a test ends before start().
  ~Rig() {
    presentation.reset();
    adapter.reset();
    if (server) server->close();
  }

  // A release of the built-in page whose style sheet and one asset carry the
  // revision, so each revision's bytes are its own.
  Made make(const std::string& revision, std::int64_t serial) {
    // The revision is appended to the style sheet and written into an asset, so two revisions
    // differ in content and therefore in digest, which is what their addresses are built from.
    const fs::path folder =
        testing::builtin_with(builtin_folder, sources.path() / revision, "\n/* " + revision + " */\n");
    sources.write(revision + "/assets/r.png", "picture of " + revision);
    return testing::make_release(folder, revision, serial);
  }
  // Puts the release in the store's cache without selecting it: the current design stays as it was
  // until something activates the release.
  Release install(const std::string& revision, std::int64_t serial) {
    const Made made = make(revision, serial);
    return store->install(made.manifest, made.archive);
  }

  // The server starts on the store's current design, as the window does.
  void start() {
    // A test that wants another design served at start must activate it before this call. The
    // built-in design has no metadata, so its file list stays empty and the server falls back to
    // the core files. A release passes the names from its manifest, which is how its assets get
    // served.
    const Release current = store->current();
    std::optional<std::vector<std::string>> files;
    if (current.metadata) {
      files.emplace();
      for (const auto& [name, sum] : current.metadata->at("files").items()) files->push_back(name);
    }
    server = std::make_unique<PublicServer>(current.directory, current.digest, files);
    adapter = std::make_unique<ObsAdapter>(root.path(), server->url(), std::function<bool()>{}, quick());
    // The lambda reads the flag at each call, so a test can change idle after start() and the next
    // receive() sees it.
    presentation = std::make_unique<RendererPresentation>(*store, *server, *adapter, [this] { return idle.load(); });
  }

  void connect() { adapter->connect(obs.port(), ""); }
  // Connects and builds the cards in the scene "Main". From then on OBS has a Browser Source that
  // apply() and rollback() must swap.
  void prepare() {
    connect();
    adapter->prepare("Main");
  }
  // The page fetches a design file.
  void load() { ASSERT_EQ(get(server->url()), 200); }
  // Asks the server over real HTTP. 404 means the revision was never registered; 200 means it was,
  // even if another design is the one being served.
  int get(const std::string& url) const {
    auto [port, target] = testing::split_local_url(url);
    return testing::http_get(port, target).status;
  }
  std::string body(const std::string& url) const {
    auto [port, target] = testing::split_local_url(url);
    return testing::http_get(port, target).body;
  }
  std::string url_of(const Release& release) const { return server->url_for(release.digest); }
  // The folder address of a revision ("…/<digest>/").
  std::string folder_of(const Release& release) const {
    const std::string url = url_of(release);
    // Cuts after the last slash, so ".../abc/index.html" becomes ".../abc/" and a file name can be
    // appended.
    return url.substr(0, url.rfind('/') + 1);
  }
  // The page address OBS holds for our source; empty without one.
  std::string obs_url() {
    // Read before with_model, so the adapter is not called while the fake's model is held.
    const std::string name = adapter->input_name();
    return obs.with_model([&](FakeObsModel& m) {
      auto* input = m.input(name);
      return input && input->settings.contains("url") ? input->settings["url"].get<std::string>() : std::string();
    });
  }
  // Empty means the selection file does not exist, so a test that expects "" proves that nothing
  // was ever written.
  std::string selection() const {
    return fs::exists(store->pointer()) ? testing::slurp(store->pointer()) : std::string();
  }
  // Returns a copy taken under the lock, since the store's step may be reported on another thread.
  // It is empty when no watched selection took place.
  std::optional<AtSelection> at_selection() {
    std::lock_guard guard(log_lock);
    return seen;
  }

  // Members are destroyed in reverse order, so the folders and the fake OBS outlive the objects
  // that use them. builtin_folder is initialized from sources and has to stay below it.
  TempDir root;
  TempDir sources;
  fs::path builtin_folder = sources.path() / "builtin";
  FakeObs obs;
  std::unique_ptr<RendererStore> store;
  std::unique_ptr<PublicServer> server;
  std::unique_ptr<ObsAdapter> adapter;
  std::atomic<bool> idle{true};
  std::unique_ptr<RendererPresentation> presentation;
  // Set while a switch on the worker is watched: the selection step then
  // records what OBS and the server showed at that moment. (An automatic
  // switch writes the selection under the server's lock, so it is not.)
  std::atomic<bool> watch{false};

 private:
  // Steps other than the selection are ignored. The values are gathered before log_lock is taken,
  // so no other lock is requested while that one is held.
  void observe(std::string_view step) {
    if (step != "selection" || !watch.load()) return;
    AtSelection now{obs_url(), server->url(), obs.count("SetInputSettings")};
    std::lock_guard guard(log_lock);
    seen = now;
  }

  std::mutex log_lock;
  std::optional<AtSelection> seen;
};

// The expected state of a release that is pending but not switched to: the notice text is kept,
// the current design stays, and the revision is named as available.
PresentationState offered(const std::string& text, const Release& release, const std::string& current = BUILTIN,
                          bool previous = false) {
  return PresentationState{text, current, release.revision, previous};
}

// The automatic switch

TEST(PresentationAutomatic, APreparedReleaseIsLoadedAtOnceWhileNothingCanBeDisturbed) {
  // Idle, no OBS connection and no page loaded: all conditions hold, so receive() makes the whole
  // switch itself and returns the final state.
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  EXPECT_EQ(rig.presentation->state(),
            (PresentationState{RendererPresentation::CHECKING, BUILTIN, std::nullopt, false}));

  const PresentationState state = rig.presentation->receive({PREPARED, n});
  EXPECT_EQ(state, (PresentationState{RendererPresentation::LOADED_AUTOMATICALLY, "20261007.1", std::nullopt, true}));
  EXPECT_EQ(rig.presentation->state(), state);
  EXPECT_EQ(rig.store->current().digest, n.digest);
  // The selection keeps the full manifest of the active release and a marker for the built-in
  // design as the one to go back to. A holdSerial of 0 means that no rollback has taken place.
  EXPECT_EQ(parse_json(rig.selection()),
            (Json{{"active", *n.metadata}, {"holdSerial", 0}, {"previous", {{"builtin", true}}}}));
  EXPECT_EQ(rig.server->url(), rig.url_of(n));
  // The next preparation of the cards points at the new design.
  EXPECT_EQ(rig.adapter->renderer_url(), rig.url_of(n));
  // The switch must not open a connection to OBS of its own.
  EXPECT_EQ(rig.obs.connections_accepted(), 0);
  EXPECT_NE(rig.body(rig.folder_of(n) + "graphic.css").find("/* 20261007.1 */"), std::string::npos);
  EXPECT_EQ(rig.get(rig.folder_of(n) + "assets/r.png"), 200);
  // The source is created after the switch and must start on the new address without a swap.
  rig.prepare();
  EXPECT_EQ(rig.obs_url(), rig.url_of(n));
}

// One condition made false. before_start changes the store, which start() reads; after_start
// changes the running server, the adapter or the idle flag.
struct Window {
  std::string what;
  std::function<void(Rig&, const Release&)> before_start;
  std::function<void(Rig&)> after_start;
  bool previous = false;
};

// In each row the other conditions still hold, so an offer can come only from the one under test.
TEST(PresentationAutomatic, EachConditionFalseInTurnOnlyOffersTheRelease) {
  const std::vector<Window> rows = {
      {"a background action is queued or running", {}, [](Rig& r) { r.idle = false; }},
      {"OBS is connected", {}, [](Rig& r) { r.connect(); }},
      {"the page has loaded a design file", {}, [](Rig& r) { r.load(); }},
      {"the operator rolled back from this serial",
       [](Rig& r, const Release& n) {
         // Activating the release and then going back with the second argument true records its
         // serial, 1, as held. The release also becomes the previous design, which is why this row
         // expects previous to be true.
         r.store->activate(n);
         r.store->activate(r.store->builtin(), true);
       },
       {},
       true},
  };
  for (const Window& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    const Release n = rig.install("20261007.1", 1);
    if (row.before_start) row.before_start(rig, n);
    rig.start();
    if (row.after_start) row.after_start(rig);
    // Taken after the row's setup, because the rollback row has already written a selection by
    // then.
    const std::string selection = rig.selection();
    const std::string served = rig.server->url();

    EXPECT_EQ(rig.presentation->receive({PREPARED, n}), offered(PREPARED, n, BUILTIN, row.previous));
    EXPECT_EQ(rig.selection(), selection);
    EXPECT_EQ(rig.server->url(), served);
    EXPECT_EQ(rig.adapter->renderer_url(), served);
    EXPECT_TRUE(rig.store->current().builtin());
    // Not even registered: the conditions come before the server is asked.
    EXPECT_EQ(rig.get(rig.url_of(n)), 404);
    // The release must stay pending, since a later apply() takes it from there.
    const auto pending = rig.presentation->pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->digest, n.digest);
  }
}

// The page can load between the first tests in receive() and the moment it gets the store's lock,
// so the loaded flag has to be tested again before the switch. This test forces that order.
TEST(PresentationAutomatic, APageLoadedWhileTheStoreWasBusyKeepsTheReleasePendingAndRegistered) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  std::promise<void> asked;
  std::atomic<bool> first{true};
  rig.idle = true;
  // A presentation of its own, whose idle callback signals that receive() has started its tests.
  // The exchange lets the promise be set once; a second set_value would throw.
  RendererPresentation presentation(*rig.store, *rig.server, *rig.adapter, [&] {
    if (first.exchange(false)) asked.set_value();
    return true;
  });
  // Held before receive() starts, so that call is sure to stop at the lock.
  std::unique_lock held(rig.store->lock());
  auto received = std::async(std::launch::async, [&] { return presentation.receive({PREPARED, n}); });
  asked.get_future().wait();
  // receive has passed its first three tests and waits for the store's lock
  // (two flag reads after the idle test); the page loads meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rig.load();
  held.unlock();
  EXPECT_EQ(received.get(), offered(PREPARED, n));
  EXPECT_EQ(rig.selection(), "");
  EXPECT_TRUE(rig.store->current().builtin());
  EXPECT_EQ(rig.server->url(), rig.url_of(rig.store->builtin()));
  // Registration came before the last test and is not undone. The 200 here, against the 404 in the
  // test above, tells a late refusal from an early one.
  EXPECT_EQ(rig.get(rig.url_of(n)), 200);
}

struct AutomaticFailure {
  std::string what;
  std::function<void(Rig&, const Release&)> setup;
  std::string text;
};

// The release is recorded as pending before the switch is tried. When the switch throws, the offer
// therefore remains and the operator can still apply it later.
TEST(PresentationAutomatic, AFailureLeavesTheReleaseOfferedAndTheDesignAsItWas) {
  const std::vector<AutomaticFailure> rows = {
      {"the server has registered eight revisions",
       [](Rig& r, const Release&) {
         // start() has registered one design and the loop adds MAX_REVISIONS - 1 more, so the
         // table is full and the release would be one too many.
         for (int i = 1; i < static_cast<int>(PublicServer::MAX_REVISIONS); ++i) {
           r.server->register_design(r.builtin_folder, "filler" + std::to_string(i), std::nullopt);
         }
       },
       "Для следующего оформления перезапустите программу в паузе; скачивать её заново не нужно"},
      {"the cached release was damaged",
       [](Rig& r, const Release& n) { write_file_atomic(r.store->cache() / n.digest / "graphic.css", "changed"); },
       "Кэш оформления повреждён"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    const Release n = rig.install("20261007.1", 1);
    rig.start();
    row.setup(rig, n);
    EXPECT_FAILS_WITH(rig.presentation->receive({PREPARED, n}), InvalidValue, row.text);
    EXPECT_EQ(rig.presentation->state(), offered(PREPARED, n));
    EXPECT_EQ(rig.selection(), "");
    EXPECT_EQ(rig.server->url(), rig.url_of(rig.store->builtin()));
    EXPECT_EQ(rig.adapter->renderer_url(), rig.server->url());
  }
}

// The rollback holds serial 1. Idle, OBS and page conditions are the same as at the first arrival,
// so the held serial alone turns the second one into an offer.
TEST(PresentationAutomatic, AReleaseRolledBackFromIsOnlyOfferedWhenItArrivesAgain) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  rig.presentation->receive({PREPARED, n});
  EXPECT_EQ(rig.presentation->rollback(),
            (PresentationState{RendererPresentation::RESTORED, BUILTIN, std::nullopt, true}));
  EXPECT_EQ(rig.server->url(), rig.url_of(rig.store->builtin()));
  EXPECT_EQ(rig.presentation->receive({PREPARED, n}), offered(PREPARED, n, BUILTIN, true));
  EXPECT_TRUE(rig.store->current().builtin());
}

// The store's selection and the design being served can differ after a fallback at start. The
// state must name what viewers would see, not what the selection file says.
TEST(PresentationStart, NamesTheDesignServedWhenTheSelectionCouldNotBeServed) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.store->activate(n);
  // The window fell back to the built-in design at start.
  const Release builtin = rig.store->builtin();
  rig.server = std::make_unique<PublicServer>(builtin.directory, builtin.digest);
  rig.adapter = std::make_unique<ObsAdapter>(rig.root.path(), rig.server->url(), std::function<bool()>{}, quick());
  // The last argument names the design really served. The idle callback is empty, and the later
  // receive() still switches, so an empty one counts as idle.
  rig.presentation =
      std::make_unique<RendererPresentation>(*rig.store, *rig.server, *rig.adapter, std::function<bool()>{}, builtin);
  EXPECT_EQ(rig.presentation->state(),
            (PresentationState{RendererPresentation::CHECKING, BUILTIN, std::nullopt, true}));
  EXPECT_EQ(rig.presentation->active().digest, builtin.digest);

  // Offered again, the selected release is served and named, and the
  // selection, which already names it, stays as it was.
  const std::string selection = rig.selection();
  EXPECT_EQ(rig.presentation->receive({PREPARED, n}),
            (PresentationState{RendererPresentation::LOADED_AUTOMATICALLY, "20261007.1", std::nullopt, true}));
  EXPECT_EQ(rig.server->url(), rig.url_of(n));
  EXPECT_EQ(rig.selection(), selection);
}

// Apply

struct Case {
  // Whether a page has fetched a design file, and whether OBS is connected with the cards
  // prepared.
  bool loaded;
  bool connected;
};

// With OBS connected the source is swapped. Without it, apply() may switch only if no page has
// loaded: a loaded page would keep the old design and could not be told to change.
TEST(PresentationApply, TheFourCasesOfPageAndObs) {
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "loaded " << c.loaded << ", connected " << c.connected);
    Rig rig;
    const Release n = rig.install("20261007.1", 1);
    rig.start();
    // Keeps receive() from switching by itself, so the release is left for apply().
    rig.idle = false;
    const PresentationState before = rig.presentation->receive({PREPARED, n});
    if (c.connected) rig.prepare();
    if (c.loaded) rig.load();
    const std::string old_url = rig.server->url();
    const std::string selection = rig.selection();
    // Drops the requests made by the preparation, so the counts below belong to apply() alone.
    rig.obs.clear_requests();
    rig.watch = true;

    // The refusal comes after the release is registered but before the selection, the served
    // address or the adapter is touched.
    if (c.loaded && !c.connected) {
      EXPECT_FAILS_WITH(rig.presentation->apply(), OperationFailed, RendererPresentation::CONNECT_OBS);
      EXPECT_EQ(rig.presentation->state(), before);
      EXPECT_EQ(rig.selection(), selection);
      EXPECT_EQ(rig.server->url(), old_url);
      EXPECT_EQ(rig.adapter->renderer_url(), old_url);
      // Registered, not served.
      EXPECT_EQ(rig.get(rig.url_of(n)), 200);
      continue;
    }

    EXPECT_EQ(rig.presentation->apply(),
              (PresentationState{RendererPresentation::APPLIED, "20261007.1", std::nullopt, true}));
    EXPECT_EQ(rig.store->current().digest, n.digest);
    EXPECT_EQ(rig.server->url(), rig.url_of(n));
    EXPECT_EQ(rig.adapter->renderer_url(), rig.url_of(n));
    const auto seen = rig.at_selection();
    ASSERT_TRUE(seen);
    // The server still served the old design when the selection was written.
    EXPECT_EQ(seen->served, old_url);
    if (c.connected) {
      // The Browser Source was swapped first.
      EXPECT_EQ(seen->obs_url, rig.url_of(n));
      EXPECT_EQ(seen->swaps, 1);
      EXPECT_EQ(rig.obs_url(), rig.url_of(n));
    } else {
      // Without a connection no request may be sent; the new address reaches OBS with the next
      // preparation.
      EXPECT_TRUE(rig.obs.requests().empty());
      rig.prepare();
      EXPECT_EQ(rig.obs_url(), rig.url_of(n));
    }
  }
}

// apply() fixes its release at the start. A newer one that arrives during the swap must neither
// replace it nor be lost: 20261007.1 is applied and 20261007.2 is still pending afterwards.
TEST(PresentationApply, TakesTheReleasePendingWhenItStartsAndStateNeverWaitsForTheSwitch) {
  Rig rig;
  // Installed first: the store keeps only the release installed last on
  // offer, and this one only has to arrive.
  const Release m = rig.install("20261007.2", 2);
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  rig.idle = false;
  rig.presentation->receive({PREPARED, n});
  rig.prepare();
  std::optional<PresentationState> during;
  std::chrono::steady_clock::duration took{};
  // While the worker holds the store's lock and waits for OBS, the UI thread
  // renders and a newer release arrives.
  rig.obs.after("SetInputSettings", [&](FakeObsModel&) {
    // The hook runs inside the request apply() is waiting for. If state() or receive() needed the
    // store's lock, they would block here until that request timed out.
    const auto start = std::chrono::steady_clock::now();
    during = rig.presentation->state();
    rig.presentation->receive({PREPARED, m});
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_EQ(rig.presentation->apply(),
            (PresentationState{RendererPresentation::APPLIED, "20261007.1", "20261007.2", true}));
  // The hook ran under the fake's lock, which this takes after it.
  EXPECT_EQ(rig.obs.count("SetInputSettings"), 1);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, offered(PREPARED, n));
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(rig.store->current().digest, n.digest);
  EXPECT_EQ(rig.obs_url(), rig.url_of(n));
}

// The same rule without OBS: a plain thread holds the lock for as long as the test wants, and the
// two calls must still return.
TEST(PresentationApply, StateAndSetTextAnswerWhileAnotherThreadHoldsTheStoresLock) {
  Rig rig;
  rig.install("20261007.1", 1);
  rig.start();
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard held(rig.store->lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto answered = std::async(std::launch::async, [&] {
    rig.presentation->set_text("Не удалось применить обновление; рабочее оформление сохранено");
    return rig.presentation->state();
  });
  // The result is stored and checked after the holder is released and joined. A failing check
  // before that would leave a thread blocked for good.
  const bool ready = answered.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(answered.get().text, "Не удалось применить обновление; рабочее оформление сохранено");
}

struct ObsFault {
  std::string what;
  std::function<void(Rig&)> setup;  // after the notice, before the apply
  std::function<void(Rig&)> fault;
  // Each row checks its own exception type and text; the loop then checks that nothing else moved.
  std::function<void(Rig&)> expect_failure;
};

// OBS is swapped before the selection is written, so a failure at the swap leaves the store, the
// server and the adapter with nothing to undo.
TEST(PresentationApply, WhenObsRefusesOrDoesNotConfirmNothingChanges) {
  const std::vector<ObsFault> rows = {
      {"the cards were not prepared", [](Rig& r) { r.connect(); }, [](Rig&) {},
       [](Rig& r) {
         EXPECT_FAILS_WITH(r.presentation->apply(), OperationFailed, "Сначала подготовьте плашки в выбранной сцене");
       }},
      {"OBS refuses the new address", [](Rig& r) { r.prepare(); },
       [](Rig& r) {
         r.obs.add_fault({"SetInputSettings", FaultAction::Fail, 604});
       },
       [](Rig& r) {
         EXPECT_FAILS_WITH(r.presentation->apply(), ObsRequestError,
                           "OBS отклонил SetInputSettings: 604 — источник «" + r.adapter->input_name() + "»");
       }},
      {"OBS answers but keeps the old address", [](Rig& r) { r.prepare(); },
       [](Rig& r) {
         // The request is answered as a success but the address is not stored, so apply() must not
         // take the answer alone as proof of the swap.
         r.obs.add_fault({"SetInputSettings", FaultAction::Ignored});
       },
       [](Rig& r) {
         EXPECT_FAILS_WITH(r.presentation->apply(), OperationFailed, "OBS не подтвердил новое оформление");
       }},
      {"OBS does not answer", [](Rig& r) { r.prepare(); },
       [](Rig& r) {
         // The fake sends no answer, so the wait runs out; the short timings given to the adapter
         // keep this row quick.
         r.obs.add_fault({"SetInputSettings", FaultAction::Drop});
       },
       [](Rig& r) { EXPECT_THROW(r.presentation->apply(), TimeoutError); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig;
    const Release n = rig.install("20261007.1", 1);
    rig.start();
    rig.idle = false;
    const PresentationState before = rig.presentation->receive({PREPARED, n});
    row.setup(rig);
    const std::string old_url = rig.server->url();
    // Recorded before the fault, so the comparison at the end also covers a source that was never
    // created.
    const std::string shown = rig.obs_url();
    row.fault(rig);
    row.expect_failure(rig);
    EXPECT_EQ(rig.presentation->state(), before);
    EXPECT_EQ(rig.selection(), "");
    EXPECT_EQ(rig.server->url(), old_url);
    EXPECT_EQ(rig.adapter->renderer_url(), old_url);
    EXPECT_EQ(rig.obs_url(), shown);
  }
}

// Whether OBS also refuses when the old address is put back.
struct StoreFault {
  std::string what;
  bool restore_refused;
};

// Here the swap succeeds and the step after it fails, so apply() has to send the old address again
// before it reports the failure.
TEST(PresentationApply, AFailedActivationPutsTheBrowserSourceBack) {
  for (const StoreFault& row : {StoreFault{"the store refuses", false}, StoreFault{"OBS refuses the way back", true}}) {
    SCOPED_TRACE(row.what);
    Rig rig;
    const Release n = rig.install("20261007.1", 1);
    rig.start();
    rig.idle = false;
    const PresentationState before = rig.presentation->receive({PREPARED, n});
    rig.prepare();
    const std::string old_url = rig.server->url();
    // The release's cache is damaged after it was verified and OBS swapped.
    const fs::path sheet = rig.store->cache() / n.digest / "graphic.css";
    // The first check of the release has passed by the time the hook runs. The damage is therefore
    // met by the activation, when OBS already shows the new address.
    rig.obs.after("SetInputSettings", [sheet](FakeObsModel&) { write_file_atomic(sheet, "changed"); });
    if (row.restore_refused) {
      // Counts SetInputSettings requests: the first is the swap and goes through, the second is
      // the way back and is refused with code 500. The error reported is then the one from OBS,
      // not the one from the store.
      rig.obs.add_hook(Hook{"SetInputSettings", 2, HookTime::Before, {}, 500});
      EXPECT_FAILS_WITH(rig.presentation->apply(), ObsRequestError,
                        "OBS отклонил SetInputSettings: 500 — источник «" + rig.adapter->input_name() + "»");
      // OBS kept the new address; the next preparation brings the old one.
      EXPECT_EQ(rig.obs_url(), rig.url_of(n));
    } else {
      EXPECT_FAILS_WITH(rig.presentation->apply(), InvalidValue, "Кэш оформления повреждён");
      EXPECT_EQ(rig.obs_url(), old_url);
      // One request for the swap and one for the way back.
      EXPECT_EQ(rig.obs.count("SetInputSettings"), 2);
    }
    EXPECT_EQ(rig.presentation->state(), before);
    EXPECT_EQ(rig.selection(), "");
    EXPECT_EQ(rig.server->url(), old_url);
    // In both rows the adapter keeps the old address, which is what the next preparation will
    // write.
    EXPECT_EQ(rig.adapter->renderer_url(), old_url);
  }
}

// The release is checked before OBS is asked, so a missing folder costs no swap and leaves nothing
// to put back.
TEST(PresentationApply, AReleaseWhoseCacheFolderWasRemovedIsNotApplied) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  rig.idle = false;
  const PresentationState before = rig.presentation->receive({PREPARED, n});
  rig.prepare();
  fs::remove_all(rig.store->cache() / n.digest);
  rig.obs.clear_requests();
  EXPECT_THROW(rig.presentation->apply(), IoError);
  EXPECT_EQ(rig.obs.count("SetInputSettings"), 0);
  EXPECT_EQ(rig.presentation->state(), before);
  EXPECT_EQ(rig.selection(), "");
}

// Both actions report a missing target with the same text: apply() when no release is pending,
// rollback() when there is no previous design.
TEST(PresentationApply, NothingToApplyOrRollBackTo) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  rig.idle = false;
  EXPECT_FAILS_WITH(rig.presentation->apply(), OperationFailed, RendererPresentation::NOTHING_PREPARED);
  EXPECT_FAILS_WITH(rig.presentation->rollback(), OperationFailed, RendererPresentation::NOTHING_PREPARED);
  rig.presentation->receive({PREPARED, n});
  rig.presentation->apply();
  // After the second apply the previous design is 20261007.1 and not the built-in one, so the
  // rollback depends on a cached release that can be damaged.
  const Release m = rig.install("20261007.2", 2);
  rig.presentation->receive({PREPARED, m});
  EXPECT_EQ(rig.presentation->apply(),
            (PresentationState{RendererPresentation::APPLIED, "20261007.2", std::nullopt, true}));
  // The release to go back to is damaged: the rollback finds nothing, and
  // the rollback button goes out with the next render.
  write_file_atomic(rig.store->cache() / n.digest / "graphic.css", "changed");
  // A recognizable text, to show that a failed rollback leaves the status alone while previous
  // turns false.
  rig.presentation->set_text("x");
  EXPECT_FAILS_WITH(rig.presentation->rollback(), OperationFailed, RendererPresentation::NOTHING_PREPARED);
  EXPECT_EQ(rig.presentation->state(), (PresentationState{"x", "20261007.2", std::nullopt, false}));
  EXPECT_EQ(rig.store->current().digest, m.digest);
}

// Rollback

TEST(PresentationRollback, ToTheBuiltInDesignServesItsFourCoreFilesOnly) {
  // The release is activated before the start, so the server opens with its file list and the
  // built-in design has to be registered during the rollback.
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.store->activate(n);
  rig.start();
  EXPECT_EQ(rig.presentation->state(),
            (PresentationState{RendererPresentation::CHECKING, "20261007.1", std::nullopt, true}));
  rig.prepare();
  rig.load();
  const std::string old_url = rig.server->url();
  rig.watch = true;
  EXPECT_EQ(rig.presentation->rollback(),
            (PresentationState{RendererPresentation::RESTORED, BUILTIN, std::nullopt, true}));
  const Release builtin = rig.store->builtin();
  EXPECT_TRUE(rig.store->current().builtin());
  // The design just left becomes the previous one, so a second rollback would return to it. That
  // is why the state above still reports previous as true.
  EXPECT_EQ(rig.store->previous()->digest, n.digest);
  // The serial of the release rolled back from, which keeps it from being loaded automatically
  // again.
  EXPECT_EQ(rig.store->_selection()["holdSerial"], 1);
  EXPECT_EQ(rig.server->url(), rig.url_of(builtin));
  EXPECT_EQ(rig.obs_url(), rig.url_of(builtin));
  EXPECT_EQ(rig.adapter->renderer_url(), rig.url_of(builtin));
  const auto seen = rig.at_selection();
  ASSERT_TRUE(seen);
  // The same order as in apply(): OBS already has the built-in address while the server still
  // serves the old one.
  EXPECT_EQ(seen->obs_url, rig.url_of(builtin));
  EXPECT_EQ(seen->served, old_url);

  for (std::string_view core : CORE) EXPECT_EQ(rig.get(rig.folder_of(builtin) + std::string(core)), 200) << core;
  // The file exists in the folder but the design was registered without a list, so it is not
  // served.
  EXPECT_EQ(rig.get(rig.folder_of(builtin) + "assets/extra.png"), 404);
  // The release that was left stays registered, so its address still answers.
  EXPECT_EQ(rig.get(rig.folder_of(n) + "assets/r.png"), 200);
}

// The pending release is not the one being left, so the rollback keeps it, and apply() can take it
// right after. Had the rollback been from the pending one, there would be no offer to expect.
TEST(PresentationRollback, LeavesAnotherPendingReleaseOnOffer) {
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.store->activate(n);
  const Release m = rig.install("20261007.2", 2);
  rig.start();
  rig.idle = false;
  rig.presentation->receive({PREPARED, m});
  EXPECT_EQ(rig.presentation->rollback(),
            (PresentationState{RendererPresentation::RESTORED, BUILTIN, "20261007.2", true}));
  EXPECT_EQ(rig.presentation->apply(),
            (PresentationState{RendererPresentation::APPLIED, "20261007.2", std::nullopt, true}));
  EXPECT_EQ(rig.store->current().digest, m.digest);
  EXPECT_TRUE(rig.store->previous()->builtin());
}

// Threads: the UI thread reads, receives and sets texts while the worker
// switches back and forth (checked under ThreadSanitizer).
TEST(PresentationThreads, TheUiThreadAndTheWorkerShareTheFieldsSafely) {
  // No timing is forced here: the value of the test is the overlap of the two threads on the same
  // fields.
  Rig rig;
  const Release n = rig.install("20261007.1", 1);
  rig.start();
  rig.idle = false;
  rig.presentation->receive({PREPARED, n});
  rig.prepare();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    rig.presentation->apply();
    // Each rollback swaps the active and the previous design: built-in, 20261007.1, built-in. The
    // odd count is what makes the test end on the built-in one.
    for (int i = 0; i < 3; ++i) rig.presentation->rollback();
    done = true;
  });
  int rounds = 0;
  while (!done.load()) {
    const PresentationState seen = rig.presentation->state();
    // A reader may see the design before or after a switch, but no third value.
    EXPECT_TRUE(seen.current == BUILTIN || seen.current == "20261007.1");
    // A notice without a release must not withdraw the pending one. The worker may reach apply()
    // after some of these calls and would then fail with nothing prepared.
    rig.presentation->receive({"Оформление актуально", std::nullopt});
    rig.presentation->set_text("Проверяем");
    ++rounds;
  }
  worker.join();
  EXPECT_GT(rounds, 0);
  // Compared after the join, when no switch is running: the presentation, the store and OBS must
  // agree on the last design.
  EXPECT_EQ(rig.presentation->active().digest, rig.store->current().digest);
  EXPECT_TRUE(rig.store->current().builtin());
  EXPECT_EQ(rig.obs_url(), rig.url_of(rig.store->builtin()));
}

}  // namespace
}  // namespace velgora::design
