// Camera and microphone control against a real OBS 30, which reports scene
// and input UUIDs: what prepare creates, what snapshot reads and set changes,
// the club artwork's life in the scene, and the text every hand change in OBS
// gives. Each step is checked through an independent connection.
//
// OBS 30 here answers RemoveInput and RemoveScene with success but does not
// carry them out at once, so every case works in a fresh scene with fresh
// input names (a random tag) and never relies on removal.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <thread>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "controls/control_obs.hpp"
#include "fakes/obs/raw_obs_client.hpp"
#include "obs/obs_adapter.hpp"
#include "obs/obs_test_util.hpp"
#include "obs_real/obs30_conf.hpp"

namespace velgora::controls {
namespace {

using velgora::testing::ObsServer;
using velgora::testing::RawObsClient;
using velgora::testing::TempDir;

const char* const URL = "http://127.0.0.1:5000/cap/renderer/bundled/index.html";

const char* const NOT_THE_CARDS = "Выберите источник камеры, а не плашки";
const char* const CHOOSE_EXISTING = "Выберите существующие камеру и микрофон";
const char* const SCREEN_NOT_OURS_KEPT = "Заставка не принадлежит программе. Эфир сохранён";
const char* const FILTER_NOT_OURS_KEPT = "Ночной фильтр изменён оператором. Эфир сохранён";
const char* const ITEM_NOT_ONCE = "Выбранный источник исчез или повторяется в сцене. Режим Ручной";
const char* const SCENE_REPLACED = "Подготовленная сцена заменена в OBS. Режим Ручной";
const char* const INPUT_REPLACED = "Камера или микрофон заменены в OBS. Подготовьте управление заново";
const char* const SCREEN_MISSING = "В OBS отсутствует наш ночной экран. Нажмите «Подготовить управление» ещё раз";
const char* const SCREEN_NOT_OURS = "Заставка не принадлежит программе. Режим Ручной";
const char* const FILTER_CHANGED = "Ночной фильтр изменён в OBS. Режим Ручной";
const char* const SCREEN_SIZE = "Размер заставки не совпадает с кадром. Автоматика не включена";
const char* const SCREEN_MOVED = "Заставка смещена или обрезана. Автоматика не включена";
const char* const SCREEN_NOT_ABOVE = "Поставьте наш ночной экран выше камеры и плашек в OBS";
const char* const ARTWORK_NOT_TOP = "Поставьте нашу заставку клуба выше ночного экрана в OBS";
const char* const NOT_ALLOWED = "Управление этим свойством не разрешено";
const char* const ARTWORK_NOT_OURS = "Источник заставки не принадлежит программе";
const char* const ARTWORK_SEVERAL = "В сцене несколько наших заставок клуба. Режим Ручной";
const char* const ARTWORK_REMOVED = "Заставка клуба удалена из сцены. Подготовьте управление снова";
const char* const ARTWORK_CHANGED = "Заставка клуба изменена оператором. Режим Ручной";
const char* const ARTWORK_MOVED = "Положение заставки клуба изменено. Подготовьте оформление в OBS";

// A baseline JPEG of 16x9 grey pixels, small enough to keep here; OBS decodes
// it, which the artwork test sees in the item's source size.
const unsigned char JPEG[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12,
    0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d,
    0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51,
    0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff,
    0xc0, 0x00, 0x0b, 0x08, 0x00, 0x09, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x06, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x42, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x9b,
    0x49, 0x22, 0x02, 0x49, 0x0f, 0xd2, 0x48, 0x80, 0x92, 0x4f, 0xff, 0xd9};

// The image above with a comment segment after its start marker: a
// different file (and digest) that decodes to the same picture.
std::string jpeg(const std::string& comment) {
  const std::string image(reinterpret_cast<const char*>(JPEG), sizeof JPEG);
  const std::size_t length = comment.size() + 2;
  return image.substr(0, 2) + "\xFF\xFE" + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + comment +
         image.substr(2);
}

// Transform members and the values they must hold.
using Expected = std::vector<std::pair<const char*, double>>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One pixel's red, green and blue.
struct Rgb {
  int r, g, b;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

bool near(const Rgb& a, const Rgb& b, int tolerance = 6) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// What OBS renders of a source, small: a 24-bit BMP that GetSourceScreenshot
// returns as a data URL, read pixel by pixel from the top left.
class Shot {
 public:
  Shot(RawObsClient& raw, const std::string& source) {
    const Json answer =
        raw.must("GetSourceScreenshot",
                 {{"sourceName", source}, {"imageFormat", "bmp"}, {"imageWidth", 64}, {"imageHeight", 36}});
    const std::string url = answer.at("imageData");
    const std::string text = url.substr(url.find(',') + 1);
    bytes_.resize(text.size() / 4 * 3 + 3);
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes_.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 54 || bytes_[0] != 'B' || bytes_[1] != 'M') throw std::runtime_error("not a BMP screenshot");
    offset_ = u32(10);
    width_ = static_cast<int>(u32(18));
    height_ = static_cast<int>(u32(22));
    if (u16(28) != 24) throw std::runtime_error("screenshot is not 24-bit");
  }

  // (x, y) on a 64x36 grid over the 1920x1080 frame.
  Rgb at(int x, int y) const {
    const std::size_t stride = (static_cast<std::size_t>(width_) * 3 + 3) / 4 * 4;
    // Bottom row first.
    const std::size_t at =
        offset_ + static_cast<std::size_t>(height_ - 1 - y) * stride + static_cast<std::size_t>(x) * 3;
    const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(bytes_.at(i))); };
    return Rgb{byte(at + 2), byte(at + 1), byte(at)};
  }

 private:
  std::uint32_t u32(std::size_t i) const {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes_.at(i + static_cast<std::size_t>(k)));
    return v;
  }
  std::uint32_t u16(std::size_t i) const {
    return static_cast<unsigned char>(bytes_.at(i)) | (static_cast<unsigned char>(bytes_.at(i + 1)) << 8);
  }

  std::string bytes_;
  std::size_t offset_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Where a case starts from.
enum class Stage {
  Bare,     // a scene with a camera and a microphone; the adapter connected
  Cards,    // the cards prepared in that scene
  Control,  // control prepared there
  Artwork,  // and the club artwork configured (hidden, on top)
};

// One scene of our own in the running OBS, with a camera (a colour source)
// and a microphone (a media source, which has audio), and the program's
// adapter and control surface over a fresh storage root.
struct World {
  // `folder`: the storage root's place inside the temporary folder.
  World(const ObsServer& server, RawObsClient& raw_client, Stage stage, const std::string& folder = "")
      : raw(raw_client), folder(folder) {
    tag = uuid4().substr(0, 8);
    scene = "Сцена " + tag;
    camera = "Камера " + tag;
    microphone = "Микрофон " + tag;
    raw.must("CreateScene", {{"sceneName", scene}});
    raw.must("CreateInput", {{"sceneName", scene},
                             {"inputName", camera},
                             {"inputKind", "color_source_v3"},
                             {"inputSettings", {{"color", 4278255360u}, {"width", 640}, {"height", 360}}},
                             {"sceneItemEnabled", true}});
    raw.must("CreateInput", {{"sceneName", scene},
                             {"inputName", microphone},
                             {"inputKind", "ffmpeg_source"},
                             {"inputSettings", Json::object()},
                             {"sceneItemEnabled", true}});
    std::filesystem::create_directories(home());
    adapter = std::make_unique<ObsAdapter>(home(), URL);
    adapter->connect(server.port, server.password);
    control = std::make_unique<ControlObs>(*adapter);
    if (stage >= Stage::Cards) adapter->prepare(scene);
    if (stage >= Stage::Control) control->prepare(scene, camera, microphone);
    if (stage >= Stage::Artwork) control->prepare_artwork(artwork_file("first"));
  }

  std::filesystem::path home() const { return folder.empty() ? root.path() : root.path() / folder; }
  std::string owner8() const { return adapter->owner().substr(0, 8); }
  std::string cards() const { return adapter->input_name(); }
  std::string cover() const { return "Velgora — ночь " + owner8(); }
  std::string filter() const { return "Velgora — ч/б " + owner8(); }
  std::string artwork() const { return "Velgora — заставка " + owner8(); }

  // Writes a verified artwork file into the cache folder; returns its path.
  std::string artwork_file(const std::string& comment) const {
    const std::string bytes = jpeg(comment);
    const std::string name = "artwork-cache/" + sha(bytes) + ".jpg";
    return root.write(folder.empty() ? name : folder + "/" + name, bytes).string();
  }

  Json item(const std::string& source) const {
    const auto found = raw.scene_item(scene, source);
    if (!found) throw std::runtime_error("no item of " + source + " in " + scene);
    return *found;
  }
  Json item_id(const std::string& source) const { return item(source).at("sceneItemId"); }
  bool visible(const std::string& source) const { return item(source).at("sceneItemEnabled").get<bool>(); }
  Json transform(const std::string& source) const {
    return raw.must("GetSceneItemTransform", {{"sceneName", scene}, {"sceneItemId", item_id(source)}})
        .at("sceneItemTransform");
  }
  void place(const std::string& source, const Json& transform) const {
    raw.must("SetSceneItemTransform",
             {{"sceneName", scene}, {"sceneItemId", item_id(source)}, {"sceneItemTransform", transform}});
  }
  void show(const std::string& source, bool enabled) const {
    raw.must("SetSceneItemEnabled",
             {{"sceneName", scene}, {"sceneItemId", item_id(source)}, {"sceneItemEnabled", enabled}});
  }
  void move_to(const std::string& source, int index) const {
    raw.must("SetSceneItemIndex", {{"sceneName", scene}, {"sceneItemId", item_id(source)}, {"sceneItemIndex", index}});
  }
  int top() const {
    return static_cast<int>(raw.must("GetSceneItemList", {{"sceneName", scene}})["sceneItems"].size()) - 1;
  }
  void settle(const std::string& input, const Json& settings) const {
    raw.must("SetInputSettings", {{"inputName", input}, {"inputSettings", settings}, {"overlay", true}});
  }
  void rename(const std::string& input, const std::string& to) const {
    raw.must("SetInputName", {{"inputName", input}, {"newInputName", to}});
  }
  // Takes the source out of the scene, keeping it in another scene of ours:
  // OBS drops an input that no scene holds any more, a while later.
  void take_out(const std::string& source) const {
    const std::string elsewhere = "Другая " + tag;
    raw.call("CreateScene", {{"sceneName", elsewhere}});
    raw.must("CreateSceneItem", {{"sceneName", elsewhere}, {"sourceName", source}, {"sceneItemEnabled", false}});
    raw.must("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", item_id(source)}});
  }
  Json filters() const { return raw.must("GetSourceFilterList", {{"sourceName", scene}}).at("filters"); }
  std::string input_uuid(const std::string& input) const {
    const Json inputs = raw.must("GetInputList")["inputs"];
    for (const Json& entry : inputs) {
      if (entry["inputName"] == input) return entry["inputUuid"];
    }
    throw std::runtime_error("no input " + input);
  }

  // Everything of this world that OBS shows: the inputs that carry the tag or
  // one of our names (kind, UUID, settings, mute where there is audio), and
  // every scene carrying the tag with its items (state, order, placement) and
  // filters. The sizes an item reports of its source are left out: an image
  // source loads its file in its own time.
  Json picture() const {
    Json out = {{"inputs", Json::object()}, {"scenes", Json::object()}};
    const Json inputs = raw.must("GetInputList")["inputs"];
    for (const Json& entry : inputs) {
      const std::string name = entry["inputName"];
      if (!has(name, tag) && name != cards() && name != cover() && name != artwork()) continue;
      Json input = {{"uuid", entry["inputUuid"]},
                    {"kind", entry["inputKind"]},
                    {"settings", raw.input_settings(name)["inputSettings"]}};
      const auto mute = raw.call("GetInputMute", {{"inputName", name}});
      if (mute.ok) input["muted"] = mute.data["inputMuted"];
      out["inputs"][name] = input;
    }
    const Json scenes = raw.must("GetSceneList")["scenes"];
    for (const Json& entry : scenes) {
      const std::string name = entry["sceneName"];
      if (!has(name, tag)) continue;
      Json items = raw.must("GetSceneItemList", {{"sceneName", name}})["sceneItems"];
      for (Json& row : items) {
        for (const char* size : {"sourceWidth", "sourceHeight", "width", "height"}) {
          row["sceneItemTransform"].erase(size);
        }
      }
      out["scenes"][name] = {{"uuid", entry["sceneUuid"]},
                             {"items", items},
                             {"filters", raw.must("GetSourceFilterList", {{"sourceName", name}})["filters"]}};
    }
    return out;
  }

  RawObsClient& raw;
  const std::string folder;
  TempDir root;
  std::string tag, scene, camera, microphone;
  std::unique_ptr<ObsAdapter> adapter;
  std::unique_ptr<ControlObs> control;
};

class Obs30Control : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto conf = velgora::testing::obs30_conf();
    if (conf.count("absent")) GTEST_SKIP() << conf.at("absent");
    server = velgora::testing::obs30_server(conf);
    raw = std::make_unique<RawObsClient>(server.port, server.password);
  }

  std::unique_ptr<World> world(Stage stage, const std::string& folder = "") {
    return std::make_unique<World>(server, *raw, stage, folder);
  }

  ObsServer server;
  std::unique_ptr<RawObsClient> raw;
};

enum class Outcome { Passes, Failed, Invalid };

// Runs `operation` and checks that it passes, or fails with exactly `text` as
// an OperationFailed (Failed) or an InvalidValue (Invalid).
void expect_outcome(const std::function<void()>& operation, Outcome outcome, const std::string& text) {
  try {
    operation();
    if (outcome != Outcome::Passes) ADD_FAILURE() << "no failure, expected: " << text;
  } catch (const InvalidValue& e) {
    EXPECT_EQ(outcome, Outcome::Invalid) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const OperationFailed& e) {
    EXPECT_EQ(outcome, Outcome::Failed) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other failure: " << e.what();
  }
}

// What a case does after the hand change; `prepares` when it is a prepare,
// which leaves control unbound when it fails.
struct Operation {
  std::string label;
  std::function<void(World&)> run;
  bool prepares = false;
};

const Operation SNAPSHOT{"snapshot", [](World& w) { w.control->snapshot(); }};
const Operation SHOW_COVER{"show the night screen", [](World& w) { w.control->set("cover", true); }};
const Operation SHOW_ARTWORK{"show the artwork", [](World& w) { w.control->set("artwork", true); }};
const Operation PREPARE{"prepare", [](World& w) { w.control->prepare(w.scene, w.camera, w.microphone); }, true};

struct Row {
  std::string label;
  Stage stage;
  std::function<void(World&)> change;  // the operator's hand in OBS
  Operation operation;
  Outcome outcome;
  std::string text;
};

// Each row in a world of its own, so no row inherits another's damage; the
// refused operation must leave everything as the hand change left it.
void run_rows(const std::vector<Row>& rows, const std::function<std::unique_ptr<World>(Stage)>& make) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label + " / " + row.operation.label);
    const auto w = make(row.stage);
    row.change(*w);
    const Json before = w->picture();
    expect_outcome([&] { row.operation.run(*w); }, row.outcome, row.text);
    EXPECT_EQ(w->picture(), before);
    if (row.operation.prepares && row.outcome != Outcome::Passes) {
      EXPECT_FALSE(w->control->binding());
    }
  }
}

TEST_F(Obs30Control, PrepareBindsByUuidAndCreatesTheNightObjectsNeutral) {
  const auto w = world(Stage::Cards);
  const Json camera_item = w->item(w->camera);
  const Json scenes = raw->must("GetSceneList")["scenes"];
  std::string scene_uuid;
  for (const Json& entry : scenes) {
    if (entry["sceneName"] == w->scene) scene_uuid = entry["sceneUuid"];
  }

  const ControlBinding b = w->control->prepare(w->scene, w->camera, w->microphone);
  EXPECT_EQ(b.inputs, (std::map<std::string, std::string>{{w->camera, w->input_uuid(w->camera)},
                                                          {w->microphone, w->input_uuid(w->microphone)}}));
  EXPECT_FALSE(scene_uuid.empty());
  EXPECT_EQ(b.scene_uuid, scene_uuid);
  EXPECT_EQ(b.scene, w->scene);
  EXPECT_EQ(b.camera, w->camera);
  EXPECT_EQ(b.microphone, w->microphone);
  EXPECT_EQ(b.cover, w->cover());
  EXPECT_EQ(b.filter, w->filter());
  EXPECT_EQ(b.owner, w->adapter->owner());
  EXPECT_EQ(b.cards, w->cards());
  EXPECT_EQ(b.cover_kind, "color_source_v3");
  EXPECT_EQ(w->control->binding(), b);

  const Json cover = raw->input_settings(w->cover());
  EXPECT_EQ(cover["inputKind"], "color_source_v3");
  EXPECT_EQ(
      cover["inputSettings"],
      (Json{{"color", 4278586134u}, {"width", 1920}, {"height", 1080}, {"velgoraControlOwner", w->adapter->owner()}}));
  const Json cover_item = w->item(w->cover());
  EXPECT_EQ(cover_item["sceneItemEnabled"], false);
  const Json placed = w->transform(w->cover());
  for (const auto& [key, value] : Expected{{"positionX", 0.0}, {"positionY", 0.0}, {"scaleX", 1.0}, {"scaleY", 1.0}}) {
    EXPECT_EQ(placed[key].get<double>(), value) << key;
  }
  EXPECT_EQ(placed["boundsType"], "OBS_BOUNDS_NONE");
  // Above the camera and the cards, the order the night needs.
  EXPECT_GT(cover_item["sceneItemIndex"], w->item(w->camera)["sceneItemIndex"]);
  EXPECT_GT(cover_item["sceneItemIndex"], w->item(w->cards())["sceneItemIndex"]);

  const Json filters = w->filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["filterName"], w->filter());
  EXPECT_EQ(filters[0]["filterKind"], "color_filter_v2");
  EXPECT_EQ(filters[0]["filterEnabled"], false);
  EXPECT_EQ(filters[0]["filterSettings"]["saturation"].get<double>(), -1.0);
  EXPECT_EQ(filters[0]["filterSettings"]["velgoraControlOwner"], w->adapter->owner());

  // Nothing on air changed: the camera as it was, the microphone open.
  EXPECT_EQ(w->item(w->camera), camera_item);
  EXPECT_EQ(raw->must("GetInputMute", {{"inputName", w->microphone}})["inputMuted"], false);
  EXPECT_FALSE(w->control->artwork().binding());

  // Again: the same binding and nothing new; and one input as both camera
  // and microphone binds it once.
  const Json before = w->picture();
  EXPECT_EQ(w->control->prepare(w->scene, w->camera, w->microphone), b);
  EXPECT_EQ(w->picture(), before);
  const ControlBinding same = w->control->prepare(w->scene, w->microphone, w->microphone);
  EXPECT_EQ(same.inputs, (std::map<std::string, std::string>{{w->microphone, w->input_uuid(w->microphone)}}));
  EXPECT_EQ(same.camera, w->microphone);
  EXPECT_EQ(w->picture(), before);
  EXPECT_NO_THROW(w->control->snapshot());
}

TEST_F(Obs30Control, SnapshotReadsWhatObsShows) {
  const auto w = world(Stage::Artwork);
  const Json program = raw->must("GetSceneList")["currentProgramSceneName"];
  Json expected = {{"muted", false}, {"volume", 1.0},  {"cover", false},     {"artwork", false},
                   {"camera", true}, {"cards", false}, {"grayscale", false}, {"program", program}};
  EXPECT_EQ(w->control->snapshot(), expected);

  raw->must("SetInputMute", {{"inputName", w->microphone}, {"inputMuted", true}});
  raw->must("SetInputVolume", {{"inputName", w->microphone}, {"inputVolumeMul", 0.25}});
  w->show(w->cover(), true);
  w->show(w->artwork(), true);
  w->show(w->camera, false);
  w->show(w->cards(), true);
  raw->must("SetSourceFilterEnabled", {{"sourceName", w->scene}, {"filterName", w->filter()}, {"filterEnabled", true}});
  expected = {{"muted", true},   {"volume", 0.25}, {"cover", true},     {"artwork", true},
              {"camera", false}, {"cards", true},  {"grayscale", true}, {"program", program}};
  EXPECT_EQ(w->control->snapshot(), expected);
  EXPECT_EQ(w->control->snapshot(SnapshotCheck::IdentityOnly), expected);
  EXPECT_TRUE(w->control->artwork_ready());
}

TEST_F(Obs30Control, SetChangesTheFourKeysAndRefusesTheRest) {
  const auto w = world(Stage::Artwork);
  const std::vector<std::pair<std::string, std::function<bool()>>> keys = {
      {"muted",
       [&] {
         return raw->must("GetInputMute", {{"inputName", w->microphone}})["inputMuted"].get<bool>();
       }},
      {"grayscale",
       [&] {
         return raw->must("GetSourceFilter", {{"sourceName", w->scene}, {"filterName", w->filter()}})["filterEnabled"]
             .get<bool>();
       }},
      {"cover", [&] { return w->visible(w->cover()); }},
      {"artwork", [&] { return w->visible(w->artwork()); }},
  };
  for (const auto& [key, read] : keys) {
    for (const bool value : {true, false, true}) {
      SCOPED_TRACE(key + (value ? " on" : " off"));
      w->control->set(key, value);
      EXPECT_EQ(read(), value);
    }
  }

  const Json before = w->picture();
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"volume", true}, {"volume", 0.5}, {"camera", false}, {"cards", false}, {"program", true}}) {
    SCOPED_TRACE(key);
    EXPECT_FAILS_WITH(w->control->set(key, value), InvalidValue, NOT_ALLOWED);
  }
  EXPECT_EQ(w->picture(), before);
}

// Bringing the day back is never blocked by where the operator put our
// objects: hiding works, showing does not; a moved artwork leaves snapshots
// working and only drops out of nights.
TEST_F(Obs30Control, HidingBringsTheDayBackWhateverTheOperatorMoved) {
  const auto w = world(Stage::Artwork);
  w->control->set("cover", true);
  w->control->set("artwork", true);
  w->place(w->artwork(), {{"positionX", 100}});
  w->place(w->cover(), {{"positionX", 0.5}});

  EXPECT_FAILS_WITH(w->control->snapshot(), OperationFailed, SCREEN_MOVED);
  // Bringing the day back reads identities only.
  EXPECT_EQ(w->control->snapshot(SnapshotCheck::IdentityOnly)["cover"], true);
  w->place(w->cover(), {{"positionX", 0}});
  const Json snap = w->control->snapshot();
  EXPECT_EQ(snap["artwork"], true);
  EXPECT_EQ(snap["cover"], true);
  EXPECT_FALSE(w->control->artwork_ready());
  EXPECT_EQ(w->control->artwork_problem(), ARTWORK_MOVED);
  EXPECT_FALSE(w->control->artwork_hash());

  EXPECT_FAILS_WITH(w->control->set("artwork", true), OperationFailed, ARTWORK_MOVED);
  w->control->set("artwork", false);
  EXPECT_FALSE(w->visible(w->artwork()));

  // Put back in place by hand: the next snapshot takes it into nights again.
  w->place(w->artwork(), {{"positionX", 0}});
  w->control->snapshot();
  EXPECT_TRUE(w->control->artwork_ready());
  EXPECT_FALSE(w->control->artwork_problem());

  w->place(w->cover(), {{"positionX", 0.5}});
  w->control->set("cover", false);
  EXPECT_FALSE(w->visible(w->cover()));
  EXPECT_FAILS_WITH(w->control->set("cover", true), OperationFailed, SCREEN_MOVED);
  EXPECT_FALSE(w->visible(w->cover()));
}

// What an interrupted prepare leaves (our filter still at saturation 0,
// perhaps on) is refused by every check and finished by the next prepare:
// switched off first, then made grey.
TEST_F(Obs30Control, PrepareFinishesTheFilterAnInterruptedPrepareLeft) {
  const auto w = world(Stage::Control);
  raw->must("SetSourceFilterSettings",
            {{"sourceName", w->scene}, {"filterName", w->filter()}, {"filterSettings", {{"saturation", 0}}}});
  raw->must("SetSourceFilterEnabled", {{"sourceName", w->scene}, {"filterName", w->filter()}, {"filterEnabled", true}});
  EXPECT_FAILS_WITH(w->control->snapshot(), OperationFailed, FILTER_CHANGED);

  w->control->prepare(w->scene, w->camera, w->microphone);
  const Json filters = w->filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["filterEnabled"], false);
  EXPECT_EQ(filters[0]["filterSettings"]["saturation"].get<double>(), -1.0);
  EXPECT_EQ(filters[0]["filterSettings"]["velgoraControlOwner"], w->adapter->owner());
  EXPECT_NO_THROW(w->control->snapshot());
}

// The operator took our night screen away (renamed, so still in the scene):
// the next prepare makes a new one, which must end up under the club
// artwork and above everything else.
TEST_F(Obs30Control, ANightScreenMadeAgainGoesUnderTheArtwork) {
  const auto w = world(Stage::Artwork);
  const std::string old_uuid = w->input_uuid(w->cover());
  w->rename(w->cover(), "Ночь " + w->tag);
  EXPECT_FAILS_WITH(w->control->snapshot(), OperationFailed, SCREEN_MISSING);

  w->control->prepare(w->scene, w->camera, w->microphone);
  EXPECT_NE(w->input_uuid(w->cover()), old_uuid);
  EXPECT_FALSE(w->visible(w->cover()));
  EXPECT_EQ(w->item(w->artwork())["sceneItemIndex"], w->top());
  EXPECT_EQ(w->item(w->cover())["sceneItemIndex"], w->top() - 1);
  EXPECT_TRUE(w->control->artwork_ready());
  EXPECT_NO_THROW(w->control->snapshot());
  w->control->set("cover", true);
  w->control->set("artwork", true);
  EXPECT_TRUE(w->visible(w->cover()));
  EXPECT_TRUE(w->visible(w->artwork()));
}

// A microphone without audio: OBS's own refusal of the mute request comes
// through, before anything is made.
TEST_F(Obs30Control, AMicrophoneWithoutAudioIsRefusedByObsBeforeAnythingIsMade) {
  const auto w = world(Stage::Cards);
  const Json before = w->picture();
  EXPECT_FAILS_WITH(w->control->prepare(w->scene, w->microphone, w->camera), ObsRequestError,
                    "OBS отклонил GetInputMute: 604 — источник «" + w->camera + "»");
  EXPECT_FALSE(w->control->binding());
  EXPECT_EQ(w->picture(), before);
}

// Control moved to a second scene: the night screen is one input, so no
// second one is made there; until the operator adds the existing one to that
// scene, prepare refuses. The filter belongs to each scene.
TEST_F(Obs30Control, ASecondSceneUsesTheNightScreenOnlyOnceTheOperatorAddsIt) {
  const auto w = world(Stage::Control);
  const std::string second = "Вторая " + w->tag;
  raw->must("CreateScene", {{"sceneName", second}});
  for (const std::string& source : {w->camera, w->microphone}) {
    raw->must("CreateSceneItem", {{"sceneName", second}, {"sourceName", source}});
  }
  raw->must("CreateSceneItem", {{"sceneName", second}, {"sourceName", w->cards()}, {"sceneItemEnabled", false}});
  // The adapter knows the scenes of its last connection.
  w->adapter->connect(server.port, server.password);

  EXPECT_FAILS_WITH(w->control->prepare(second, w->camera, w->microphone), OperationFailed, ITEM_NOT_ONCE);
  EXPECT_FALSE(w->control->binding());
  const Json inputs = raw->must("GetInputList")["inputs"];
  EXPECT_EQ(std::count_if(inputs.begin(), inputs.end(), [&](const Json& e) { return e["inputName"] == w->cover(); }),
            1);
  EXPECT_FALSE(raw->scene_item(second, w->cover()));
  const Json filters = raw->must("GetSourceFilterList", {{"sourceName", second}})["filters"];
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["filterName"], w->filter());
  EXPECT_EQ(filters[0]["filterEnabled"], false);
  EXPECT_EQ(filters[0]["filterSettings"]["saturation"].get<double>(), -1.0);

  raw->must("CreateSceneItem", {{"sceneName", second}, {"sourceName", w->cover()}, {"sceneItemEnabled", false}});
  const ControlBinding b = w->control->prepare(second, w->camera, w->microphone);
  EXPECT_EQ(b.scene, second);
  EXPECT_EQ(b.cover, w->cover());
  EXPECT_NO_THROW(w->control->snapshot());
  w->control->set("cover", true);
  EXPECT_EQ((*raw->scene_item(second, w->cover()))["sceneItemEnabled"], true);
  EXPECT_FALSE(w->visible(w->cover()));
}

TEST_F(Obs30Control, EachHandChangeGivesItsText) {
  const auto prepare_with = [](std::function<std::string(World&)> camera,
                               std::function<std::string(World&)> microphone) {
    return Operation{"prepare with other inputs",
                     [camera, microphone](World& w) { w.control->prepare(w.scene, camera(w), microphone(w)); }, true};
  };
  const auto cards = [](World& w) { return w.cards(); };
  const auto camera = [](World& w) { return w.camera; };
  const auto microphone = [](World& w) { return w.microphone; };
  const std::vector<Row> rows = {
      {"camera replaced under its name", Stage::Control,
       [](World& w) {
         w.rename(w.camera, w.camera + " прежняя");
         w.raw.must("CreateInput", {{"sceneName", w.scene},
                                    {"inputName", w.camera},
                                    {"inputKind", "color_source_v3"},
                                    {"inputSettings", Json::object()},
                                    {"sceneItemEnabled", true}});
       },
       SNAPSHOT, Outcome::Failed, INPUT_REPLACED},
      {"microphone renamed away", Stage::Control, [](World& w) { w.rename(w.microphone, w.microphone + " прежний"); },
       SHOW_COVER, Outcome::Failed, INPUT_REPLACED},
      {"scene replaced under its name", Stage::Control,
       [](World& w) {
         w.raw.must("SetSceneName", {{"sceneName", w.scene}, {"newSceneName", w.scene + " прежняя"}});
         w.raw.must("CreateScene", {{"sceneName", w.scene}});
       },
       SNAPSHOT, Outcome::Failed, SCENE_REPLACED},
      {"night screen off by 0.005", Stage::Control,
       [](World& w) {
         w.place(w.cover(), {{"positionX", 0.005}, {"positionY", -0.005}});
       },
       SNAPSHOT, Outcome::Passes, ""},
      {"night screen moved by 0.5", Stage::Control,
       [](World& w) {
         w.place(w.cover(), {{"positionX", 0.5}});
       },
       SNAPSHOT, Outcome::Failed, SCREEN_MOVED},
      {"night screen cropped", Stage::Control,
       [](World& w) {
         w.place(w.cover(), {{"cropTop", 4}});
       },
       SHOW_COVER, Outcome::Failed, SCREEN_MOVED},
      {"night screen's width setting", Stage::Control,
       [](World& w) {
         w.settle(w.cover(), {{"width", 1280}});
       },
       SNAPSHOT, Outcome::Failed, SCREEN_SIZE},
      {"night screen in bounds", Stage::Control,
       [](World& w) {
         w.place(w.cover(), {{"boundsType", "OBS_BOUNDS_STRETCH"}, {"boundsWidth", 1920}, {"boundsHeight", 1080}});
       },
       SNAPSHOT, Outcome::Failed, SCREEN_SIZE},
      {"night screen renamed away", Stage::Control, [](World& w) { w.rename(w.cover(), "Ночь " + w.tag); }, SNAPSHOT,
       Outcome::Failed, SCREEN_MISSING},
      {"night screen's colour", Stage::Control,
       [](World& w) {
         w.settle(w.cover(), {{"color", 4278190080u}});
       },
       SNAPSHOT, Outcome::Failed, SCREEN_NOT_OURS},
      {"night screen's owner", Stage::Control,
       [](World& w) {
         w.settle(w.cover(), {{"velgoraControlOwner", "00000000000000000000000000000000"}});
       },
       SHOW_COVER, Outcome::Failed, SCREEN_NOT_OURS},
      {"filter's saturation -0.5", Stage::Control,
       [](World& w) {
         w.raw.must("SetSourceFilterSettings", {{"sourceName", w.scene},
                                                {"filterName", w.filter()},
                                                {"filterSettings", {{"saturation", -0.5}}},
                                                {"overlay", true}});
       },
       SNAPSHOT, Outcome::Failed, FILTER_CHANGED},
      {"filter renamed away", Stage::Control,
       [](World& w) {
         w.raw.must("SetSourceFilterName",
                    {{"sourceName", w.scene}, {"filterName", w.filter()}, {"newFilterName", "Ч/б " + w.tag}});
       },
       SNAPSHOT, Outcome::Failed, FILTER_CHANGED},
      {"a foreign source under the night screen's name", Stage::Cards,
       [](World& w) {
         w.raw.must("CreateInput", {{"sceneName", w.scene},
                                    {"inputName", w.cover()},
                                    {"inputKind", "color_source_v3"},
                                    {"inputSettings", {{"color", 4278190335u}, {"width", 300}, {"height", 200}}},
                                    {"sceneItemEnabled", true}});
       },
       PREPARE, Outcome::Failed, SCREEN_NOT_OURS_KEPT},
      {"a foreign filter under our filter's name", Stage::Cards,
       [](World& w) {
         w.raw.must("CreateSourceFilter", {{"sourceName", w.scene},
                                           {"filterName", w.filter()},
                                           {"filterKind", "color_filter_v2"},
                                           {"filterSettings", {{"saturation", -0.3}}}});
       },
       PREPARE, Outcome::Failed, FILTER_NOT_OURS_KEPT},
      {"camera moved above the night screen", Stage::Control, [](World& w) { w.move_to(w.camera, w.top()); }, SNAPSHOT,
       Outcome::Failed, SCREEN_NOT_ABOVE},
      {"cards moved above the night screen", Stage::Control, [](World& w) { w.move_to(w.cards(), w.top()); },
       SHOW_COVER, Outcome::Failed, SCREEN_NOT_ABOVE},
      {"camera twice in the scene", Stage::Control,
       [](World& w) {
         const Json id =
             w.raw.must("CreateSceneItem", {{"sceneName", w.scene}, {"sourceName", w.camera}})["sceneItemId"];
         // Below the night screen, so only the doubling is wrong.
         w.raw.must("SetSceneItemIndex", {{"sceneName", w.scene}, {"sceneItemId", id}, {"sceneItemIndex", 0}});
       },
       SNAPSHOT, Outcome::Failed, ITEM_NOT_ONCE},
      {"camera not in the scene", Stage::Cards, [](World& w) { w.take_out(w.camera); }, PREPARE, Outcome::Failed,
       ITEM_NOT_ONCE},
      {"the cards as camera", Stage::Cards, [](World&) {}, prepare_with(cards, microphone), Outcome::Invalid,
       NOT_THE_CARDS},
      {"the cards as microphone", Stage::Cards, [](World&) {}, prepare_with(camera, cards), Outcome::Invalid,
       NOT_THE_CARDS},
      {"an unknown camera", Stage::Cards, [](World&) {},
       prepare_with([](World& w) { return "Нет такой " + w.tag; }, microphone), Outcome::Invalid, CHOOSE_EXISTING},
      {"an unknown microphone", Stage::Cards, [](World&) {},
       prepare_with(camera, [](World& w) { return "Нет такого " + w.tag; }), Outcome::Invalid, CHOOSE_EXISTING},
  };
  run_rows(rows, [this](Stage stage) { return world(stage); });
}

TEST_F(Obs30Control, ArtworkIsCreatedPlacedOnTopAndRepointedInPlace) {
  const auto w = world(Stage::Control);
  const std::string first = w->artwork_file("first");
  const std::string second = w->artwork_file("second");

  EXPECT_TRUE(w->control->prepare_artwork(first));
  const Json created = raw->input_settings(w->artwork());
  EXPECT_EQ(created["inputKind"], "image_source");
  EXPECT_EQ(created["inputSettings"],
            (Json{{"file", first}, {"unload", false}, {"velgoraControlOwner", w->adapter->owner()}}));
  const Json item = w->item(w->artwork());
  EXPECT_EQ(item["sceneItemEnabled"], false);
  EXPECT_EQ(item["sceneItemIndex"], w->top());
  const Json placed = w->transform(w->artwork());
  EXPECT_EQ(placed["boundsType"], "OBS_BOUNDS_SCALE_INNER");
  for (const auto& [key, value] : Expected{{"boundsWidth", 1920.0},
                                           {"boundsHeight", 1080.0},
                                           {"positionX", 0.0},
                                           {"positionY", 0.0},
                                           {"rotation", 0.0}}) {
    EXPECT_EQ(placed[key].get<double>(), value) << key;
  }
  EXPECT_EQ(placed["alignment"], 5);
  EXPECT_EQ(placed["boundsAlignment"], 0);
  EXPECT_TRUE(w->control->artwork_ready());
  EXPECT_EQ(w->control->artwork_hash(), sha(jpeg("first")));
  // OBS decoded the picture: the item reports its 16x9 size.
  Json size;
  for (int i = 0; i < 30; ++i) {
    size = w->transform(w->artwork());
    if (size["sourceWidth"] == 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(size["sourceWidth"], 16);
  EXPECT_EQ(size["sourceHeight"], 9);

  // Put back on top when it was moved down; left alone when it is on top.
  w->move_to(w->artwork(), 0);
  w->control->artwork().restore_top();
  EXPECT_EQ(w->item(w->artwork())["sceneItemIndex"], w->top());
  const Json stacked = w->picture();
  w->control->artwork().restore_top();
  EXPECT_EQ(w->picture(), stacked);
  EXPECT_NO_THROW(w->control->snapshot());

  w->control->artwork().set(true);
  EXPECT_TRUE(w->visible(w->artwork()));
  w->control->artwork().set(false);
  EXPECT_FALSE(w->visible(w->artwork()));

  // The bound file again changes nothing.
  EXPECT_FALSE(w->control->prepare_artwork(first));
  EXPECT_EQ(w->picture(), stacked);

  // Another file while hidden: the same source and item, re-pointed.
  const std::string uuid = w->input_uuid(w->artwork());
  EXPECT_TRUE(w->control->prepare_artwork(second));
  EXPECT_EQ(raw->input_settings(w->artwork())["inputSettings"]["file"], second);
  EXPECT_EQ(w->input_uuid(w->artwork()), uuid);
  EXPECT_EQ(w->item(w->artwork())["sceneItemId"], item["sceneItemId"]);
  EXPECT_EQ(w->item(w->artwork())["sceneItemIndex"], w->top());
  EXPECT_FALSE(w->visible(w->artwork()));
  EXPECT_EQ(w->control->artwork_hash(), sha(jpeg("second")));

  // A visible picture is swapped only when the caller allows it.
  w->control->artwork().set(true);
  const Json shown = w->picture();
  EXPECT_FALSE(w->control->prepare_artwork(first));
  EXPECT_EQ(w->picture(), shown);
  EXPECT_TRUE(w->control->prepare_artwork(first, true));
  EXPECT_EQ(raw->input_settings(w->artwork())["inputSettings"]["file"], first);
  EXPECT_TRUE(w->visible(w->artwork()));
  EXPECT_EQ(w->item(w->artwork())["sceneItemId"], item["sceneItemId"]);
}

// An operator's user folder may carry Cyrillic letters and spaces: the path
// travels to OBS as UTF-8, OBS loads the picture from it and gives the same
// text back, so the artwork stays ours.
TEST_F(Obs30Control, ArtworkUnderAUserFolderWithACyrillicNameLoads) {
  const auto w = world(Stage::Control, "Пользователь Иван/Velgora");
  const std::string file = w->artwork_file("first");
  ASSERT_NE(file.find("Пользователь Иван"), std::string::npos);
  EXPECT_TRUE(w->control->prepare_artwork(file));
  EXPECT_EQ(raw->input_settings(w->artwork())["inputSettings"]["file"], file);
  Json size;
  for (int i = 0; i < 30; ++i) {
    size = w->transform(w->artwork());
    if (size["sourceWidth"] == 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(size["sourceWidth"], 16);
  EXPECT_NO_THROW(w->control->snapshot());
  EXPECT_TRUE(w->control->artwork_ready());
  EXPECT_FALSE(w->control->prepare_artwork(file));
  // Found again by the next prepare.
  w->control->prepare(w->scene, w->camera, w->microphone);
  EXPECT_EQ(w->control->artwork().binding()->file, file);
  EXPECT_TRUE(w->control->artwork_ready());
}

TEST_F(Obs30Control, EachHandChangeOfTheArtworkGivesItsText) {
  const Operation configure{"configure", [](World& w) { w.control->prepare_artwork(w.artwork_file("second")); }};
  const std::vector<Row> rows = {
      {"moved", Stage::Artwork,
       [](World& w) {
         w.place(w.artwork(), {{"positionX", 100}});
       },
       SHOW_ARTWORK, Outcome::Failed, ARTWORK_MOVED},
      {"scaled to the frame's width only", Stage::Artwork,
       [](World& w) {
         w.place(w.artwork(), {{"boundsType", "OBS_BOUNDS_SCALE_TO_WIDTH"}});
       },
       SHOW_ARTWORK, Outcome::Failed, ARTWORK_MOVED},
      {"file changed", Stage::Artwork,
       [](World& w) {
         w.settle(w.artwork(), {{"file", w.artwork_file("operator's")}});
       },
       SHOW_ARTWORK, Outcome::Failed, ARTWORK_CHANGED},
      {"owner changed", Stage::Artwork,
       [](World& w) {
         w.settle(w.artwork(), {{"velgoraControlOwner", "00000000000000000000000000000000"}});
       },
       SHOW_ARTWORK, Outcome::Failed, ARTWORK_CHANGED},
      {"removed from the scene", Stage::Artwork, [](World& w) { w.take_out(w.artwork()); }, SHOW_ARTWORK,
       Outcome::Failed, ARTWORK_REMOVED},
      {"a foreign source under its name", Stage::Control,
       [](World& w) {
         w.raw.must("CreateInput", {{"sceneName", w.scene},
                                    {"inputName", w.artwork()},
                                    {"inputKind", "image_source"},
                                    {"inputSettings", {{"file", w.artwork_file("foreign")}}},
                                    {"sceneItemEnabled", true}});
       },
       configure, Outcome::Failed, ARTWORK_NOT_OURS},
      {"added twice to the scene", Stage::Artwork,
       [](World& w) {
         w.raw.must("CreateSceneItem",
                    {{"sceneName", w.scene}, {"sourceName", w.artwork()}, {"sceneItemEnabled", false}});
       },
       SHOW_ARTWORK, Outcome::Failed, ARTWORK_SEVERAL},
      {"outside the scene at prepare", Stage::Artwork, [](World& w) { w.take_out(w.artwork()); }, PREPARE,
       Outcome::Failed, ARTWORK_REMOVED},
      {"not on top after prepare", Stage::Artwork, [](World& w) { w.move_to(w.artwork(), 0); }, PREPARE,
       Outcome::Failed, ARTWORK_NOT_TOP},
      {"below the night screen", Stage::Artwork,
       [](World& w) { w.move_to(w.artwork(), w.item(w.cover())["sceneItemIndex"].get<int>()); }, SNAPSHOT,
       Outcome::Failed, ARTWORK_NOT_TOP},
  };
  run_rows(rows, [this](Stage stage) { return world(stage); });
}

// What the viewer sees, as OBS renders the scene: the camera (pure green,
// 640x360 in the top left corner) untouched by the prepared objects and by
// our filter at saturation 0; grey under the grayscale filter; the nearly
// black night screen over the whole frame; the club artwork over that.
TEST_F(Obs30Control, TheRenderedPictureIsWhatTheNightPromises) {
  const auto w = world(Stage::Artwork);
  const Rgb green{0, 255, 0}, night{22, 11, 6};
  // Up to a few frames for OBS to show a change.
  const auto shows = [&](int x, int y, const std::function<bool(const Rgb&)>& wanted) {
    Rgb seen{};
    for (int i = 0; i < 20; ++i) {
      seen = Shot(*raw, w->scene).at(x, y);
      if (wanted(seen)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "at (" << x << ", " << y << ") OBS shows " << seen;
    return false;
  };
  const auto is = [](Rgb expected) { return [expected](const Rgb& c) { return near(c, expected); }; };
  const auto grey = [](const Rgb& c) { return c.g > 40 && near(c, Rgb{c.g, c.g, c.g}, 3); };

  EXPECT_TRUE(shows(5, 3, is(green)));
  // The state an interrupted prepare leaves: our filter on at saturation 0.
  raw->must("SetSourceFilterSettings",
            {{"sourceName", w->scene}, {"filterName", w->filter()}, {"filterSettings", {{"saturation", 0}}}});
  raw->must("SetSourceFilterEnabled", {{"sourceName", w->scene}, {"filterName", w->filter()}, {"filterEnabled", true}});
  EXPECT_TRUE(shows(5, 3, is(green)));
  w->control->prepare(w->scene, w->camera, w->microphone);
  EXPECT_TRUE(shows(5, 3, is(green)));

  w->control->set("grayscale", true);
  EXPECT_TRUE(shows(5, 3, grey));
  w->control->set("grayscale", false);
  EXPECT_TRUE(shows(5, 3, is(green)));

  w->control->set("cover", true);
  for (const auto& [x, y] : {std::pair{5, 3}, {32, 18}, {63, 35}}) EXPECT_TRUE(shows(x, y, is(night)));
  // The artwork, a grey ramp from black at its left to light at its right,
  // scaled over the whole frame.
  w->control->set("artwork", true);
  EXPECT_TRUE(shows(60, 18, [](const Rgb& c) { return c.g > 120 && near(c, Rgb{c.g, c.g, c.g}, 3); }));
  w->control->set("artwork", false);
  EXPECT_TRUE(shows(60, 18, is(night)));
  w->control->set("cover", false);
  EXPECT_TRUE(shows(5, 3, is(green)));
}

}  // namespace
}  // namespace velgora::controls
