#include "controls/artwork_cache.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/curl_util.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/file_links.hpp"
#include "common/private_files.hpp"
#include "common/thread_name.hpp"

namespace velgora::controls {

namespace fs = std::filesystem;

namespace {

// Internal failure texts: nothing shows them, the journal gets only the event.
const char* const BUDGET_REACHED = "cache budget reached";
const char* const UNEXPECTED_RESPONSE = "unexpected public asset response";
const char* const INVALID_ASSET = "invalid asset size/signature/hash";
const char* const UNACCEPTABLE_URL = "unacceptable artwork url";
const char* const INVALID_EXISTING = "invalid existing cache";

// Views, not strings: the detached worker may still read them while the
// process's static objects are being destroyed at exit.
constexpr std::string_view ASSET_PREFIX = "/assets/broadcast-covers/";
constexpr std::size_t SEGMENT_LENGTH = 36;
constexpr std::size_t DIGEST_LENGTH = 64;
constexpr std::string_view ASSET_SUFFIX = ".jpg";

using curl_util::ascii_lower;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A reference split the generic way (scheme, authority as written, path,
// query, fragment), without any normalisation, so that the authority can be
// compared with the origin's byte for byte.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> netloc;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && rest.find_first_of("/?#") > colon) {
    parts.scheme = ascii_lower(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    const auto end = rest.find_first_of("/?#", 2);
    parts.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.erase(question);
  }
  parts.path = rest;
  return parts;
}

// The host of an authority in lower case, without user or port; an IPv6
// literal keeps its brackets.
std::string host_of(const std::string& netloc) {
  std::string host = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return ascii_lower(close == std::string::npos ? host : host.substr(0, close + 1));
  }
  return ascii_lower(host.substr(0, host.find(':')));
}

// The same loopback hosts the game service transport allows plain http for.
using curl_util::loopback_host;

// The 64 digits of a cover image path, matched against the whole path.
std::optional<std::string> cover_digest(const std::string& path) {
  const std::size_t length = ASSET_PREFIX.size() + SEGMENT_LENGTH + 1 + DIGEST_LENGTH + ASSET_SUFFIX.size();
  if (path.size() != length || path.compare(0, ASSET_PREFIX.size(), ASSET_PREFIX) != 0) return std::nullopt;
  std::size_t at = ASSET_PREFIX.size();
  for (std::size_t i = 0; i < SEGMENT_LENGTH; ++i, ++at) {
    if (!lower_hex(path[at]) && path[at] != '-') return std::nullopt;
  }
  if (path[at++] != '/') return std::nullopt;
  const std::string digest = path.substr(at, DIGEST_LENGTH);
  for (char c : digest) {
    if (!lower_hex(c)) return std::nullopt;
  }
  if (path.compare(at + DIGEST_LENGTH, ASSET_SUFFIX.size(), ASSET_SUFFIX) != 0) return std::nullopt;
  return digest;
}

struct Accepted {
  std::string digest;
  // Rebuilt from the checked parts only, so the HTTP client never sees
  // anything the checks did not.
  std::string fetch_url;
};

std::optional<Accepted> accept_url(const std::optional<std::string>& url, const std::string& backend) {
  if (!url || backend.empty()) return std::nullopt;
  const UrlParts parts = split_url(*url);
  const UrlParts origin = split_url(backend);
  auto digest = cover_digest(parts.path);
  if (!digest || !parts.netloc || !origin.netloc || parts.netloc->empty()) return std::nullopt;
  if (*parts.netloc != *origin.netloc || parts.scheme != origin.scheme) return std::nullopt;
  if ((parts.query && !parts.query->empty()) || (parts.fragment && !parts.fragment->empty())) return std::nullopt;
  // No user, and no password either: credentials never travel with a cover.
  if (parts.netloc->find('@') != std::string::npos) return std::nullopt;
  if (!(parts.scheme == "https" || (parts.scheme == "http" && loopback_host(host_of(*parts.netloc))))) {
    return std::nullopt;
  }
  return Accepted{*digest, parts.scheme + "://" + *parts.netloc + parts.path};
}

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string media_type(const std::optional<std::string>& value) {
  if (!value) return {};
  std::string type = value->substr(0, value->find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : ascii_lower(type.substr(first, last - first + 1));
}

bool acceptable_response(const curl_util::ReplyHead& head) {
  return head.status == 200 && media_type(head.content_type) == "image/jpeg";
}

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

struct ArtworkCacheState {
  using Journal = ArtworkCache::Journal;
  using Timings = ArtworkCache::Timings;
  using Clock = ArtworkCache::Clock;

  fs::path directory;
  std::string backend;
  Journal journal;
  Timings timings;
  Clock clock;
  fs::path ca_file;

  std::mutex mutex;
  std::condition_variable condition;
  std::optional<std::pair<std::string, std::string>> wanted;
  std::set<std::string> ready;
  std::map<std::string, std::chrono::steady_clock::time_point> retry;
  bool stopped = false;
  bool worker = false;
  std::thread::id worker_id;

  // Set by close; read by the transfer without the lock.
  std::atomic<bool> abort{false};
  // Held around each journal call, so that close can make sure no call is
  // running or will start once it has returned.
  std::mutex journal_mutex;

  void report(const char* event, const std::string& digest) {
    std::lock_guard guard(journal_mutex);
    if (abort.load() || !journal) return;
    try {
      journal(event, digest);
    } catch (...) {
      // The journal is the owner's; its failure must not end the worker.
    }
  }
};

namespace {

// The valid file already stored under `digest`, if there is one. A link, an
// oversized file or one whose content does not match its name is not valid;
// it will be replaced by a fresh download.
bool valid_existing(const fs::path& target, const std::string& digest) {
  std::error_code error;
  const auto status = fs::symlink_status(target, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw IoError("cannot inspect " + target.string() + ": " + error.message());
  }
  if (!fs::exists(status) || fs::is_symlink(status) || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(target, error);
  if (error) throw IoError("cannot inspect " + target.string() + ": " + error.message());
  if (size > ArtworkCache::LIMIT) return false;
  return sha(read_file(target, ArtworkCache::LIMIT)) == digest;
}

// The images in the folder besides `target`; replacing `target` adds none.
std::size_t images_besides(const fs::path& directory, const fs::path& target) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (ends_with(name, ASSET_SUFFIX) && name != target.filename().string()) ++count;
  }
  if (error) throw IoError("cannot list " + directory.string() + ": " + error.message());
  return count;
}

std::string fetch(const ArtworkCacheState& state, const std::string& url) {
  curl_util::BoundedRequest request;
  request.url = url;
  request.headers = {"Accept: image/jpeg"};
  request.ca_file = state.ca_file;
  // Connecting, the handshake, sending and every wait for the reply each get
  // the socket timeout of their own; the deadline bounds the whole download.
  request.step = state.timings.socket_timeout;
  request.deadline = state.timings.download_deadline;
  request.limit = ArtworkCache::LIMIT;
  request.refuse_declared_above_limit = true;
  // Ends the transfer as soon as the cache is closed.
  request.stop = [&state] { return state.abort.load(); };
  // Status and type are known once the body starts: a wrong reply is
  // dropped before any of its body is kept. A redirect is never followed:
  // its status fails the check.
  request.check_head = [](const curl_util::ReplyHead& head) {
    if (!acceptable_response(head)) throw IoError(UNEXPECTED_RESPONSE);
  };

  curl_util::BoundedReply reply = curl_util::bounded_request(request);
  if (reply.stopped) throw Interrupted("artwork download stopped");
  if (reply.stalled) throw TimeoutError("artwork download stalled");
  if (reply.code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("artwork download ran out of time");
  if (reply.too_large || reply.code == CURLE_FILESIZE_EXCEEDED) {
    // A length announced beyond the bound is refused before the body; an
    // error status with a large body is still an unexpected reply.
    if (!acceptable_response(reply.head)) throw IoError(UNEXPECTED_RESPONSE);
    throw IoError(INVALID_ASSET);
  }
  if (reply.code != CURLE_OK) {
    throw IoError(std::string("artwork download failed: ") + curl_easy_strerror(reply.code));
  }
  // A reply without a body never reached the check.
  if (!acceptable_response(reply.head)) throw IoError(UNEXPECTED_RESPONSE);
  return std::move(reply.body);
}

void download_into(const ArtworkCacheState& state, const std::string& url, const std::string& digest) {
  const auto accepted = accept_url(url, state.backend);
  if (!accepted || accepted->digest != digest) throw IoError(UNACCEPTABLE_URL);
  // A cache folder replaced by a link would put pictures outside the
  // storage root, and take pictures from there.
  if (is_link_entry(state.directory)) throw IoError(INVALID_EXISTING);
  const fs::path target = state.directory / (digest + std::string(ASSET_SUFFIX));
  if (valid_existing(target, digest)) return;
  if (images_besides(state.directory, target) >= ArtworkCache::BUDGET) throw IoError(BUDGET_REACHED);

  const std::string content = fetch(state, accepted->fetch_url);
  static const std::string SIGNATURE("\xFF\xD8\xFF", 3);
  if (content.size() > ArtworkCache::LIMIT || content.compare(0, SIGNATURE.size(), SIGNATURE) != 0 ||
      sha(content) != digest) {
    throw IoError(INVALID_ASSET);
  }

  const fs::path temporary = state.directory / (digest + ".tmp");
  std::error_code ignored;
  // A leftover of an interrupted run (or anything planted there) goes first:
  // the temporary is then created afresh and never written through a link.
  fs::remove(temporary, ignored);
  try {
    write_file_through(temporary, target, content);
  } catch (...) {
    fs::remove(temporary, ignored);
    throw;
  }
  fs::remove(temporary, ignored);
}

void run(const std::shared_ptr<ArtworkCacheState>& state) {
  name_this_thread(ArtworkCache::THREAD_NAME);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->stopped) return;
    std::optional<std::pair<std::string, std::string>> job;
    if (state->wanted && !state->ready.count(state->wanted->second)) {
      const auto retry = state->retry.find(state->wanted->second);
      if (retry == state->retry.end() || retry->second <= state->clock()) job = state->wanted;
    }
    if (!job) {
      state->condition.wait_for(lock, state->timings.longest_wait);
      continue;
    }
    lock.unlock();
    bool stored = false;
    try {
      download_into(*state, job->first, job->second);
      stored = true;
    } catch (...) {
      // Every failure means the same here: back off and try again later.
    }
    lock.lock();
    if (stored) {
      state->ready.insert(job->second);
    } else {
      state->retry[job->second] = state->clock() + state->timings.back_off;
    }
    lock.unlock();
    state->report(stored ? "artwork-cached" : "artwork-cache-unavailable", job->second);
    lock.lock();
  }
}

}  // namespace

ArtworkCache::ArtworkCache(const fs::path& root, std::string backend, Journal journal)
    : ArtworkCache(root, std::move(backend), std::move(journal), Options{}) {}

ArtworkCache::ArtworkCache(const fs::path& root, std::string backend, Journal journal, Options options)
    : state_(std::make_shared<ArtworkCacheState>()) {
  while (!backend.empty() && backend.back() == '/') backend.pop_back();
  state_->directory = root / "artwork-cache";
  state_->backend = std::move(backend);
  state_->journal = std::move(journal);
  state_->timings = options.timings;
  state_->clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); });
  state_->ca_file = std::move(options.ca_file);
  // libcurl's global set-up (and OpenSSL's with it) is made here on the
  // owner's thread, never first on the detached worker, whose allocations
  // nothing would order before the process's cleanup at exit.
  curl_util::init_once();
  // The storage root must already exist; only the cache folder is made here.
  create_private_folder(state_->directory);
}

ArtworkCache::~ArtworkCache() { close(); }

std::optional<std::string> ArtworkCache::request(const std::optional<std::string>& url) {
  const auto accepted = accept_url(url, state_->backend);
  std::lock_guard lock(state_->mutex);
  if (accepted) {
    state_->wanted = std::make_pair(accepted->fetch_url, accepted->digest);
  } else {
    state_->wanted.reset();
  }
  if (accepted && !state_->worker && !state_->stopped) {
    try {
      // Detached: the thread keeps the state alive by itself and never keeps
      // the process alive; close tells it to stop.
      std::thread thread([state = state_] { run(state); });
      state_->worker_id = thread.get_id();
      thread.detach();
      state_->worker = true;
    } catch (const std::system_error&) {
      // No thread now; the next request tries again.
    }
  }
  state_->condition.notify_all();
  if (accepted && state_->ready.count(accepted->digest)) return accepted->digest;
  return std::nullopt;
}

void ArtworkCache::close() {
  std::thread::id worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->abort = true;
    worker = state_->worker_id;
  }
  state_->condition.notify_all();
  // Waits only for a journal call already running (never for a download),
  // unless that call is this very close.
  if (worker != std::this_thread::get_id()) {
    std::lock_guard guard(state_->journal_mutex);
  }
}

std::optional<std::string> ArtworkCache::asset_hash(const std::optional<std::string>& url, const std::string& backend) {
  const auto accepted = accept_url(url, backend);
  if (!accepted) return std::nullopt;
  return accepted->digest;
}

void ArtworkCache::download(const std::string& url, const std::string& digest) { download_into(*state_, url, digest); }

const fs::path& ArtworkCache::directory() const { return state_->directory; }

const std::string& ArtworkCache::backend() const { return state_->backend; }

}  // namespace velgora::controls
