#include "design/renderer_store.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/private_files.hpp"
#include "common/random.hpp"
#include "common/utf8_path.hpp"

namespace fs = std::filesystem;

namespace velgora {

namespace {

const char* const BAD_FOLDER = "Неверный каталог оформления";
const char* const BAD_DESCRIPTION = "Описание кэша оформления повреждено";
const char* const CONTENTS_CHANGED = "Состав кэша оформления изменён";
const char* const BAD_FILE = "Неверный файл оформления";
const char* const DAMAGED = "Кэш оформления повреждён";
const char* const FULL = "Кэш оформления заполнен; рабочая версия сохранена";

const char* const RELEASE_FILE = "release.json";
// The release's published signature, kept beside it.
const char* const SIGNATURE_FILE = "release.sig";
const char* const STAGE_PREFIX = ".stage-";
const char* const INVALID_PREFIX = ".invalid-";
const char* const SELECTION_PREFIX = ".selection-";

bool is_link(const fs::path& path) { return is_link_entry(path); }

// A file of a release by its name inside it.
fs::path member(const fs::path& folder, const std::string& name) {
  return (folder / path_from_utf8(name)).make_preferred();
}

std::string random_name(const char* prefix) { return prefix + base64_url(secure_random_bytes(12)); }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Visits every entry under `folder` with its name relative to it ("/"
// separated); folders are entered, links never.
void walk(const fs::path& folder,
          const std::function<void(const fs::path&, const std::string&, const FolderEntry&)>& visit,
          const std::string& prefix = "") {
  for (const FolderEntry& entry : list_folder(folder)) {
    const fs::path path = folder / entry.name;
    const std::string name = prefix + generic_utf8_text(entry.name);
    visit(path, name, entry);
    if (entry.kind == EntryKind::Folder) walk(path, visit, name + "/");
  }
}

// Whether anything under `folder` (itself included) is a link, found without
// following one; a folder that cannot be read counts as holding one.
bool holds_link(const fs::path& folder) {
  if (is_link(folder)) return true;
  bool found = false;
  try {
    walk(folder, [&](const fs::path&, const std::string&, const FolderEntry& entry) {
      found = found || entry.kind == EntryKind::Link;
    });
  } catch (const IoError&) {
    return true;
  }
  return found;
}

// Removes what `walk` would visit, deepest first.
bool remove_contents(const fs::path& folder) {
  bool removed = true;
  for (const FolderEntry& entry : list_folder(folder)) {
    const fs::path path = folder / entry.name;
    if (entry.kind == EntryKind::Folder) removed = remove_contents(path) && removed;
    removed = remove_entry(path) && removed;
  }
  return removed;
}

// Deletes a folder the store made, unless a link is anywhere in it: links are
// never deleted by recursion, and nothing outside the store is touched.
bool remove_tree(const fs::path& folder) {
  if (holds_link(folder)) return false;
  try {
    return remove_contents(folder) && remove_entry(folder);
  } catch (const IoError&) {
    return false;
  }
}

// The relative names of the regular files under `folder`, links to regular
// files included; folders are entered only when they are not links.
std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  walk(folder, [&](const fs::path& path, const std::string& name, const FolderEntry& entry) {
    std::error_code ignored;
    if (entry.kind == EntryKind::File ||
        (entry.kind == EntryKind::Link && fs::is_regular_file(long_path(path), ignored))) {
      names.insert(name);
    }
  });
  return names;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(long_path(path), error);
  if (error) throw IoError("cannot inspect " + path.string() + ": " + error.message());
  return size;
}

Json record_of(const Release& release) { return release.metadata ? *release.metadata : Json{{"builtin", true}}; }

// A file of a release to hash, with the size it had and the most it may be
// read to.
struct Planned {
  std::string name;
  fs::path path;
  std::uintmax_t bound;
  std::string sum;
  std::uintmax_t size;
};

struct Hashed {
  std::string digest;
  std::string bytes;  // only when kept
  std::exception_ptr error;
};

Hashed hash_one(const Planned& file, bool keep) {
  Hashed out;
  try {
    try {
      if (keep) {
        out.bytes = read_file(file.path, file.bound);
        out.digest = sha(out.bytes);
      } else {
        // Hashed through one buffer: most checks only need the verdict.
        out.digest = sha_file(file.path, file.bound);
      }
    } catch (const IoError&) {
      if (size_of(file.path) > file.bound) throw InvalidValue(DAMAGED);
      throw;
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

// Below this many bytes a second thread costs more than it saves.
constexpr std::uintmax_t SHARED_HASHING_FROM = 1 << 20;

// Hashes every planned file. A release of some size is shared among up to
// four threads (files are independent, and every look at the design tab
// verifies up to three releases); the threads end before this returns.
std::vector<Hashed> hash_all(const std::vector<Planned>& plan, bool keep) {
  std::vector<Hashed> out(plan.size());
  std::uintmax_t bytes = 0;
  for (const Planned& file : plan) bytes += file.size;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < plan.size(); i = next++) out[i] = hash_one(plan[i], keep);
  };
  std::vector<std::thread> helpers;
  if (bytes >= SHARED_HASHING_FROM) {
    const std::size_t wanted = std::min<std::size_t>({std::thread::hardware_concurrency(), 4, plan.size()});
    for (std::size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads, same result
      }
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return out;
}

}  // namespace

RendererStore::RendererStore(const fs::path& storage_root, const fs::path& builtin_folder, StepObserver observer,
                             DesignKeys keys)
    : root_(storage_root / "renderer-updates"),
      cache_(root_ / "releases"),
      pointer_(root_ / "selection.json"),
      observer_(std::move(observer)),
      keys_(std::move(keys)) {
  // Nothing is made through a folder that was replaced by a link; the
  // writes below refuse such a store.
  if (!linked()) create_private_folders(cache_);
  Json digests = Json::object();
  for (std::string_view name : CORE) {
    digests[std::string(name)] = sha(read_file(builtin_folder / std::string(name), MAX_EXPANDED));
  }
  builtin_ = Release{builtin_folder, sha(canonical(digests)), BUILTIN_REVISION, 0, std::nullopt};
}

Json RendererStore::_selection() const {
  try {
    if (size_of(pointer_) > SELECTION_LIMIT) return Json::object();
    Json value = parse_json(read_file(pointer_, SELECTION_LIMIT));
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Release RendererStore::cached(ManifestBytes value) const { return cached(manifest(value)); }

Release RendererStore::cached(const Json& value) const { return check(value, nullptr); }

VerifiedRelease RendererStore::verified(const Json& value) const {
  VerifiedRelease out;
  out.release = check(value, &out.files);
  return out;
}

Release RendererStore::check(const Json& value, std::map<std::string, std::string>* keep, bool signed_only) const {
  const Json checked = manifest(value);
  const std::string digest = sha(canonical(checked));
  const fs::path folder = cache_ / digest;
  if (is_link(folder) || is_link(folder / "assets")) throw InvalidValue(BAD_FOLDER);

  const fs::path description = folder / RELEASE_FILE;
  if (size_of(description) > MAX_MANIFEST) throw InvalidValue(BAD_DESCRIPTION);
  Json stored;
  try {
    stored = parse_json(read_file(description, MAX_MANIFEST));
  } catch (const ParseError&) {
    throw InvalidValue(BAD_DESCRIPTION);
  }
  if (stored != checked) throw InvalidValue(BAD_DESCRIPTION);

  // The signature is checked at every use, not only at download: a cache
  // written by a build without keys, or planted, never counts here.
  const fs::path signature = folder / SIGNATURE_FILE;
  if (!keys_.empty() && signed_only) {
    std::error_code error;
    if (is_link(signature) || !fs::is_regular_file(long_path(signature), error) ||
        size_of(signature) > SIGNATURE_SIZE) {
      throw InvalidValue(SIGNATURE_REFUSED);
    }
    verify_manifest(keys_, checked, read_file(signature, SIGNATURE_SIZE));
  }

  const Json& listed = checked.at("files");
  std::set<std::string> expected = {RELEASE_FILE};
  for (const auto& [name, sum] : listed.items()) expected.insert(name);
  // A kept signature is the store's own file, with keys or without.
  std::set<std::string> found = file_names(folder);
  found.erase(SIGNATURE_FILE);
  if (found != expected) throw InvalidValue(CONTENTS_CHANGED);

  // Sizes and links first, in ascending order of name (the order of a JSON
  // object's members); the first failure there ends the list where checking
  // one file after the other would stop.
  std::vector<Planned> plan;
  std::exception_ptr stop;
  std::uintmax_t total = 0;
  for (const auto& [name, sum] : listed.items()) {
    try {
      const fs::path path = member(folder, name);
      if (is_link(path)) throw InvalidValue(BAD_FILE);
      const std::uintmax_t size = size_of(path);
      total += size;
      if (total > MAX_EXPANDED) throw InvalidValue(DAMAGED);
      // A file that grows past the bound while it is read is damaged too.
      plan.push_back(Planned{name, path, MAX_EXPANDED - (total - size), sum.get<std::string>(), size});
    } catch (...) {
      stop = std::current_exception();
      break;
    }
  }
  std::vector<Hashed> hashed = hash_all(plan, keep != nullptr);
  // The verdicts in the same order: the first failure is the one reported.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (hashed[i].error) std::rethrow_exception(hashed[i].error);
    if (hashed[i].digest != plan[i].sum) throw InvalidValue(DAMAGED);
    if (keep) (*keep)[plan[i].name] = std::move(hashed[i].bytes);
  }
  if (stop) std::rethrow_exception(stop);
  return Release{folder, digest, checked.at("revision").get<std::string>(), checked.at("serial").get<std::int64_t>(),
                 checked};
}

Release RendererStore::_read(const Json& record) const {
  if (record.is_null() || record == Json{{"builtin", true}}) return builtin_;
  return cached(record);
}

Release RendererStore::current() {
  std::lock_guard guard(lock_);
  const Json selection = _selection();
  for (const char* key : {"active", "previous"}) {
    const auto it = selection.find(key);
    if (it == selection.end()) continue;
    try {
      return _read(*it);
    } catch (const std::exception&) {
      // Damaged or gone: the next one is tried.
    }
  }
  return builtin_;
}

std::optional<Release> RendererStore::previous() {
  std::lock_guard guard(lock_);
  const Json selection = _selection();
  const auto it = selection.find("previous");
  if (it == selection.end()) return std::nullopt;
  try {
    Release release = _read(*it);
    if (release.digest == current().digest) return std::nullopt;
    return release;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool RendererStore::automatic_allowed(const Release& release) const {
  const Json selection = _selection();
  const Json hold = selection.value("holdSerial", Json(0));
  if (!hold.is_number_integer()) return false;
  if (hold.is_number_unsigned() && hold.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  return release.serial > hold.get<std::int64_t>();
}

Release RendererStore::install(ManifestBytes value, std::string_view payload,
                               const std::optional<std::string>& signature) {
  return install(manifest(value), payload, signature);
}

Release RendererStore::install(const Json& value, std::string_view payload,
                               const std::optional<std::string>& signature) {
  const Json checked = manifest(value);
  auto files = unpack(checked, payload);
  if (!keys_.empty()) {
    if (!signature) throw InvalidValue(SIGNATURE_REFUSED);
    verify_manifest(keys_, checked, *signature);
  }
  return install_checked(checked, files, signature);
}

std::uintmax_t RendererStore::usage() const {
  // Every regular file (links excluded) counts, leftovers of crashes too,
  // except the small descriptions (release.json, the selection), which are
  // bounded by the manifest limit: four releases of the largest size fit.
  std::uintmax_t total = 0;
  walk(root_, [&](const fs::path& path, const std::string&, const FolderEntry& entry) {
    if (entry.kind != EntryKind::File) return;
    if (entry.name == RELEASE_FILE || path == pointer_) return;
    total += entry.size;
  });
  return total;
}

bool RendererStore::linked() const { return is_link_entry(root_) || is_link_entry(cache_); }

Release RendererStore::install_checked(const Json& checked, const std::map<std::string, std::string>& files,
                                       const std::optional<std::string>& signature) {
  std::lock_guard guard(lock_);
  if (linked()) throw InvalidValue(BAD_FOLDER);
  try {
    Release found = cached(checked);
    pending_ = found.digest;
    return found;
  } catch (const std::exception&) {
    // Not cached, or not intact.
  }
  // What may go goes first, so the budget judges what has to stay.
  collect();
  std::uintmax_t incoming = 0;
  for (const auto& [name, bytes] : files) incoming += bytes.size();
  if (usage() + incoming > BUDGET) throw InvalidValue(FULL);

  const std::string digest = sha(canonical(checked));
  const fs::path destination = cache_ / digest;
  const fs::path staging = cache_ / random_name(STAGE_PREFIX);
  std::error_code error;
  if (!create_private_folder(staging)) throw IoError("cannot create " + staging.string() + ": it exists");
  step("stage");
  try {
    for (const auto& [name, bytes] : files) {
      const fs::path path = member(staging, name);
      if (path.parent_path() != staging) create_private_folders(path.parent_path());
      write_file_through(path.parent_path() / (".part-" + path.filename().string()), path, bytes);
      step("file");
    }
    if (signature) {
      write_file_through(staging / ".part-release.sig", staging / SIGNATURE_FILE, *signature);
      step("signature");
    }
    write_file_through(staging / ".part-release.json", staging / RELEASE_FILE, canonical(checked));
    step("description");
    if (fs::symlink_status(long_path(destination), error).type() != fs::file_type::not_found) {
      const std::string aside = INVALID_PREFIX + digest + "-" + uuid4().substr(0, 8);
      rename_flushed(destination, cache_ / aside);
      step("aside");
    }
    rename_flushed(staging, destination);
    step("place");
    Release release = cached(checked);
    pending_ = release.digest;
    collect(release);
    return release;
  } catch (...) {
    if (fs::symlink_status(long_path(staging), error).type() != fs::file_type::not_found) remove_tree(staging);
    throw;
  }
}

void RendererStore::activate(const Release& release_in, bool rollback) {
  std::lock_guard guard(lock_);
  const Release release = release_in.metadata ? cached(*release_in.metadata) : release_in;
  const Release now = current();
  if (now.digest == release.digest) return;
  if (linked()) throw InvalidValue(BAD_FOLDER);
  const Json selection = _selection();
  std::int64_t hold = 0;
  if (rollback) {
    const Json old = selection.value("holdSerial", Json(0));
    const std::int64_t old_hold =
        old.is_number_integer() && !(old.is_number_unsigned() && old.get<std::uint64_t>() > INT64_MAX)
            ? old.get<std::int64_t>()
            : 0;
    hold = std::max(now.serial, old_hold);
  }
  const Json next = {{"active", record_of(release)}, {"holdSerial", hold}, {"previous", record_of(now)}};
  write_file_through(root_ / random_name(SELECTION_PREFIX), pointer_, canonical(next));
  step("selection");
  collect();
}

void RendererStore::collect(const std::optional<Release>& pending) {
  std::lock_guard guard(lock_);
  if (linked()) return;  // nothing is deleted through a link
  std::set<std::string> keep = {current().digest, builtin_.digest};
  if (auto before = previous()) keep.insert(before->digest);
  if (pending) keep.insert(pending->digest);
  if (pending_) keep.insert(*pending_);

  std::vector<FolderEntry> releases, top;
  try {
    releases = list_folder(cache_);
    top = list_folder(root_);
  } catch (const IoError&) {
    // Nothing to collect from a folder that cannot be read.
  }
  for (const FolderEntry& found : releases) {
    if (found.kind != EntryKind::Folder) continue;  // links are never followed
    const fs::path entry = cache_ / found.name;
    const std::string name = generic_utf8_text(found.name);
    // What a crash left: a staging folder (none is in use while we hold the
    // lock) or a displaced folder.
    if (starts_with(name, STAGE_PREFIX) || starts_with(name, INVALID_PREFIX)) {
      remove_tree(entry);
      continue;
    }
    if (!matches_digest(name) || keep.count(name)) continue;
    try {
      // An intact release without a good signature goes too: this build can
      // never use it (a cache of a build without keys, say), and kept it
      // would hold the budget for good.
      const Json description = parse_json(read_file(entry / RELEASE_FILE, MAX_MANIFEST));
      if (check(description, nullptr, false).digest == name) remove_tree(entry);
    } catch (const std::exception&) {
      // Not verifiable: left in place.
    }
  }
  // Selections whose writing was cut short.
  for (const FolderEntry& found : top) {
    if (found.kind == EntryKind::File && starts_with(generic_utf8_text(found.name), SELECTION_PREFIX)) {
      remove_entry(root_ / found.name);
    }
  }
}

}  // namespace velgora
