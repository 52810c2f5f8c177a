/*
 * Design files are kept in memory by revision, and requests are answered from there, never from
 * disk. Registration checks the names, gathers the bytes within a size limit and hands them to one
 * shared store step; publishing replaces the overlay state beside them. One mutex guards the
 * revisions, the active revision and the state, so a reply is chosen from a consistent view. The
 * active revision only decides which URL is handed out: a request names its own revision in the
 * path, so a page already open keeps its design after a switch.
 */
#include "overlay_server/server_content.hpp"

#include <set>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "design/renderer_release.hpp"

namespace velgora {

namespace fs = std::filesystem;

namespace {

// Returns an empty string when the names are acceptable, otherwise a short reason. `names` is
// filled either way, and as a set it collapses duplicates. An empty list is not an absent one: it
// fails as "missing" instead of falling back to the core files.
std::string check_names(const std::optional<std::vector<std::string>>& files, std::set<std::string>& names) {
  if (files) {
    names.insert(files->begin(), files->end());
  } else {
    for (auto name : CORE) names.emplace(name);
  }
  for (auto name : CORE) {
    if (!names.count(std::string(name))) return "missing";
  }
  for (const auto& name : names) {
    if (!is_core(name) && !matches_asset(name)) return "outside";
  }
  return {};
}

}  // namespace

// 24 random bytes become 32 base64url characters. `state_bytes_` is made from `state_`, so it must
// stay declared after it.
ServerContent::ServerContent(std::string revision)
    : capability_(base64_url(secure_random_bytes(24))),
      revision_(std::move(revision)),
      state_(std::make_shared<const OrderedJson>(initial_state())),
      state_bytes_(std::make_shared<const std::string>(dump_utf8(*state_))) {}

OrderedJson ServerContent::initial_state() {
  OrderedJson state = OrderedJson::object();
  state["version"] = 0;
  state["phase"] = "unknown";
  state["stale"] = true;
  state["players"] = OrderedJson::array();
  return state;
}

// Takes no lock and does not check that the revision is registered, which lets `url` call it while
// holding the mutex.
std::string ServerContent::url_for(const std::string& revision) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + capability_ + "/" + revision + "/index.html?cardsOnly=1";
}

std::string ServerContent::url() const {
  std::lock_guard guard(lock_);
  return url_for(revision_);
}

std::string ServerContent::register_design(const fs::path& assets, const std::string& revision,
                                           const std::optional<std::vector<std::string>>& files) {
  std::set<std::string> names;
  if (!check_names(files, names).empty()) throw InvalidValue("Недопустимый состав оформления");

  auto content = std::make_shared<Files>();
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    fs::path path = assets / fs::path(name);
    std::uintmax_t size = 0;
    try {
      size = fs::file_size(path);
    } catch (const fs::filesystem_error& e) {
      throw IoError(std::string("design file unreadable: ") + e.what());
    }
    // With a limit of 100, 60 bytes already read and a size of 30, the total becomes 90 and the
    // read may take 100 - 60 = 40. If 35 bytes arrive, the total is corrected to 95.
    total += size;
    if (total > MAX_EXPANDED) throw InvalidValue("Оформление слишком большое");
    // The file may have grown since its size was taken; the bound still holds.
    std::string bytes = read_file(path, MAX_EXPANDED - (total - size));
    total = total - size + bytes.size();
    content->emplace(name, std::make_shared<const std::string>(std::move(bytes)));
  }

  store_content(revision, std::move(content));
  return url_for(revision);
}

std::string ServerContent::register_files(const std::map<std::string, std::string>& files,
                                          const std::string& revision) {
  std::vector<std::string> listed;
  for (const auto& [name, bytes] : files) listed.push_back(name);
  std::set<std::string> names;
  if (!check_names(listed, names).empty()) throw InvalidValue("Недопустимый состав оформления");
  auto content = std::make_shared<Files>();
  std::uintmax_t total = 0;
  for (const auto& name : names) {
    const std::string& bytes = files.at(name);
    total += bytes.size();
    if (total > MAX_EXPANDED) throw InvalidValue("Оформление слишком большое");
    content->emplace(name, std::make_shared<const std::string>(bytes));
  }
  store_content(revision, std::move(content));
  return url_for(revision);
}

// Registering a known revision again with equal content succeeds and keeps the stored copy, even
// when all 8 places are taken, because the lookup comes before the count. Different content under
// a known name is refused.
std::string ServerContent::store_content(const std::string& revision, std::shared_ptr<Files> content) {
  std::lock_guard guard(lock_);
  auto existing = routes_.find(revision);
  if (existing == routes_.end()) {
    if (routes_.size() >= MAX_REVISIONS) {
      throw InvalidValue("Для следующего оформления перезапустите программу в паузе; скачивать её заново не нужно");
    }
    routes_.emplace(revision, std::move(content));
    return revision;
  }
  const Files& known = *existing->second;
  bool same = known.size() == content->size();
  // Both maps are sorted by name, so walking them in step compares like with like; the equal sizes
  // keep `b` from running past its end.
  for (auto a = known.cbegin(), b = std::as_const(*content).cbegin(); same && a != known.cend(); ++a, ++b) {
    same = a->first == b->first && *a->second == *b->second;
  }
  if (!same) throw InvalidValue("Открытая версия оформления уже существует");
  return revision;
}

// `commit` must not call back into a method that takes this non-recursive mutex. If it throws, the
// active revision is unchanged.
bool ServerContent::activate_before_load(const std::string& revision, const std::function<void()>& commit) {
  std::lock_guard guard(lock_);
  if (loaded_.load()) return false;
  commit();
  revision_ = revision;
  return true;
}

void ServerContent::activate(const std::string& revision) {
  std::lock_guard guard(lock_);
  if (!routes_.count(revision)) throw InvalidValue("Оформление не подготовлено");
  revision_ = revision;
}

// Writing the JSON out happens before the lock, so requests don't wait for it, and a failure there
// leaves the old state in place.
void ServerContent::publish(OrderedJson state) {
  auto bytes = std::make_shared<const std::string>(dump_utf8(state));
  auto next = std::make_shared<const OrderedJson>(std::move(state));
  std::lock_guard guard(lock_);
  state_ = std::move(next);
  state_bytes_ = std::move(bytes);
}

std::shared_ptr<const OrderedJson> ServerContent::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Reply ServerContent::respond(std::string_view method, std::string_view target, std::optional<std::string_view> host) {
  // Only the address the program gives OBS is served: a page that rebinds
  // its own name to the loopback address learns nothing, not even whether
  // a path exists.
  if (!host || *host != "127.0.0.1:" + std::to_string(port_)) return json_error(403);
  if (method == "POST") return json_error(405);
  if (method != "GET") return not_implemented();

  std::string_view path = target_path(target);
  std::string prefix = "/" + capability_ + "/";
  if (path.substr(0, prefix.size()) != prefix) return json_error(403);
  std::string_view rest = path.substr(prefix.size());
  // For "bundled/index.html" the slash is at 7, giving "bundled" and "index.html"; without a slash
  // the name is empty.
  auto slash = rest.find('/');
  std::string_view revision = rest.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::lock_guard guard(lock_);
  auto found = routes_.find(revision);
  if (found == routes_.end()) return json_error(404);
  // Reading the state leaves `loaded_` alone, so it doesn't prevent a later
  // `activate_before_load`.
  if (name == "state") return Reply{200, "application/json", state_bytes_, true};
  auto file = found->second->find(name);
  if (file == found->second->end()) return json_error(404);
  // Deciding to serve a design file and marking the page loaded are one
  // step, so activate_before_load sees every file served before its test.
  loaded_.store(true);
  return Reply{200, std::string(*mime_type(file->first)), file->second, true};
}

}  // namespace velgora
