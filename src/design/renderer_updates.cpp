#include "design/renderer_updates.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "common/curl_util.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/thread_name.hpp"

namespace velgora {

namespace {

const std::string FORBIDDEN_SOURCE = "Недопустимый источник оформления";
const std::string ADDRESS_CHANGED = "Адрес обновления оформления изменился";
const std::string UNAVAILABLE = "Обновление оформления недоступно";
const std::string TOO_LARGE = "Обновление оформления слишком большое";
const std::string STOPPED = "Загрузка оформления остановлена";
const std::string SAME_SERIAL = "Версия оформления изменилась без нового номера";
const std::string PREPARED_CHANGED = "Подготовленная версия оформления изменилась без нового номера";
const std::string PREVIOUS_CHANGED = "Предыдущая версия оформления изменилась без нового номера";

const std::string DESIGN_PATH = "/broadcast/design/";

using curl_util::ascii_lower;

// Plain http only where nothing leaves the machine (development builds and
// tests); the build refuses such an origin for a release package.
bool loopback_http(const std::string& origin) {
  const std::string text = ascii_lower(origin);
  for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const std::string prefix(host);
    if (text.compare(0, prefix.size(), prefix) == 0 && (text.size() == prefix.size() || text[prefix.size()] == ':')) {
      return true;
    }
  }
  return false;
}

// The part after the prefix must name a resource in that folder: no dot
// segments (which the client would resolve to another folder), no query,
// fragment, backslash, space or control character.
bool acceptable_rest(const std::string& rest) {
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return false;
    if (c == '%' && i + 2 < rest.size() && rest[i + 1] == '2' && (rest[i + 2] == 'e' || rest[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += static_cast<char>(c);
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = decoded.find('/', start);
    const std::string segment = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Status and length decide before any of the body is taken.
void check_response(const curl_util::ReplyHead& head, const std::string& url, std::uintmax_t limit) {
  NoRedirect::check(head.status);
  if (head.status >= 200 && head.status <= 299) {
    if (head.status != 200 || !head.effective_url || url != *head.effective_url) throw InvalidValue(UNAVAILABLE);
  } else {
    throw HttpStatusError(static_cast<int>(head.status));
  }
  if (head.content_lengths.empty()) return;
  const std::string& value = head.content_lengths.front();
  // Two different lengths are as invalid as one that is not a number.
  const bool agreed = std::all_of(head.content_lengths.begin(), head.content_lengths.end(),
                                  [&value](const std::string& other) { return other == value; });
  if (!agreed || value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
    throw ParseError("invalid_content_length");
  }
  if (std::stoull(value) > limit) throw InvalidValue(TOO_LARGE);
}

}  // namespace

void NoRedirect::check(long status) {
  if (redirect(status)) throw InvalidValue(ADDRESS_CHANGED);
}

std::string download(const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop,
                     const DownloadOptions& options) {
  const std::string prefix = options.origin + DESIGN_PATH;
  if (url.compare(0, prefix.size(), prefix) != 0 || !acceptable_rest(url.substr(prefix.size()))) {
    throw InvalidValue(FORBIDDEN_SOURCE);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.deadline;
  if (stop.load()) throw Interrupted();

  curl_util::init_once();
  curl_util::BoundedRequest request;
  request.url = url;
  request.headers = {"User-Agent: Velgora-Renderer/1", "Cache-Control: no-cache", "Accept:"};
  request.protocols = loopback_http(options.origin) ? "http" : "https";
  // Redirects are answered by NoRedirect, never followed; no content
  // decoding is offered, so the bytes counted are the bytes sent.
  request.ca_file = options.ca_file;
  // Connecting, the handshake, sending and every wait for the reply each get
  // one step of their own; the deadline covers the whole exchange, the head
  // included.
  request.step = options.step;
  request.deadline = options.deadline;
  request.limit = limit;
  request.read_size = 65536;
  // The stop flag and the deadline end the transfer between reads and while
  // waiting.
  request.stop = [&stop, deadline] { return stop.load() || Clock::now() >= deadline; };
  request.check_head = [&url, limit](const curl_util::ReplyHead& head) { check_response(head, url, limit); };
  request.check_at_head_end = true;

  curl_util::BoundedReply reply = curl_util::bounded_request(request);
  // Never more than the limit is held; the piece past it is refused.
  if (reply.too_large) throw InvalidValue(TOO_LARGE);
  // The library's own clock for the deadline rounds up to the millisecond
  // and may end a hair before ours.
  const bool late = Clock::now() + std::chrono::milliseconds(10) >= deadline;
  if (reply.stopped || stop.load() || (reply.code == CURLE_OPERATION_TIMEDOUT && late)) {
    throw Interrupted(STOPPED);
  }
  if (reply.stalled || reply.code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("design_download_stalled");
  // The library refuses some lengths (a negative one) itself, before the
  // head reaches us; that is the same invalid data.
  if (reply.code == CURLE_WEIRD_SERVER_REPLY && ascii_lower(reply.reason).find("content-length") != std::string::npos) {
    throw ParseError("invalid_content_length");
  }
  if (reply.code != CURLE_OK) {
    throw IoError(std::string("design download failed: ") + curl_easy_strerror(reply.code) + ": " + reply.reason);
  }
  // A reply without a body never reached the check.
  if (!reply.head_checked) check_response(reply.head, url, limit);
  return std::move(reply.body);
}

struct RendererUpdates::State {
  std::shared_ptr<RendererStore> store;
  Notify notify;
  Fetch fetch;
  std::chrono::seconds interval;
  std::string origin;

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool wake = false;
  bool ended = false;
  std::optional<Release> pending;
  // True while `notify` runs; set only while the stop flag is not, under
  // `mutex`, so once close has set the flag no hand-over starts.
  bool handing_over = false;

  UpdateNotice check();
  void run();

  std::optional<Release> pending_release() {
    std::lock_guard lock(mutex);
    return pending;
  }
  UpdateNotice prepared(const Release& release) {
    {
      std::lock_guard lock(mutex);
      pending = release;
    }
    return UpdateNotice{PREPARED, std::nullopt, release};
  }
};

UpdateNotice RendererUpdates::State::check() {
  const std::string address = origin + DESIGN_PATH + "current.json";
  const std::string document = fetch(address, MAX_MANIFEST, stop);
  const Json published = manifest(ManifestBytes{document});
  // With keys, nothing of the manifest counts before its signature has been
  // verified: not its serial, not its archive.
  std::optional<std::string> signature;
  if (!store->keys().empty()) {
    signature = fetch(address + SIGNATURE_SUFFIX, SIGNATURE_SIZE, stop);
    if (stop.load()) throw Interrupted();
    verify_manifest(store->keys(), published, *signature);
  }
  const std::int64_t serial = published.at("serial").get<std::int64_t>();

  const Release current = store->current();
  if (serial <= current.serial) {
    if (serial == current.serial && current.metadata &&
        published.at("bundle").at("sha256") != current.metadata->at("bundle").at("sha256")) {
      throw InvalidValue(SAME_SERIAL);
    }
    return UpdateNotice{UP_TO_DATE, current.revision, std::nullopt};
  }

  if (const auto remembered = pending_release()) {
    if (serial < remembered->serial) {
      // The site went back to an older release: the prepared one is offered
      // again, but only while its cache folder still verifies.
      std::optional<Release> verified;
      try {
        verified = store->cached(*remembered->metadata);
      } catch (const std::exception&) {
      }
      if (verified) return prepared(*verified);
    } else if (serial == remembered->serial && canonical(published) != canonical(*remembered->metadata)) {
      throw InvalidValue(PREPARED_CHANGED);
    }
  }

  if (const auto before = store->previous()) {
    if (before->serial == serial && (!before->metadata || canonical(*before->metadata) != canonical(published))) {
      throw InvalidValue(PREVIOUS_CHANGED);
    }
  }

  std::optional<Release> release;
  try {
    release = store->cached(published);
  } catch (const std::exception&) {
  }
  if (!release) {
    const Json& bundle = published.at("bundle");
    const std::string archive =
        fetch(origin + bundle.at("url").get<std::string>(), bundle.at("bytes").get<std::uintmax_t>(), stop);
    if (stop.load()) throw Interrupted();
    release = store->install(published, archive, signature);
  }
  return prepared(*release);
}

void RendererUpdates::State::run() {
  while (!stop.load()) {
    UpdateNotice notice;
    try {
      notice = check();
    } catch (...) {
      notice = UpdateNotice{FAILED, std::nullopt, std::nullopt};
    }
    {
      std::lock_guard lock(mutex);
      if (stop.load()) break;
      handing_over = true;
    }
    if (notify) {
      try {
        notify(notice);
      } catch (...) {
        // The window's hand-over must not end the checker.
      }
    }
    {
      std::lock_guard lock(mutex);
      handing_over = false;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, interval, [this] { return wake || stop.load(); });
    wake = false;
  }
}

RendererUpdates::RendererUpdates(std::shared_ptr<RendererStore> store, Notify notify, Fetch fetch,
                                 std::chrono::seconds interval, std::string origin)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->notify = std::move(notify);
  state_->interval = interval;
  state_->origin = std::move(origin);
  if (fetch) {
    state_->fetch = std::move(fetch);
  } else {
    // The global set-up on the owner's thread, before the worker's first
    // download.
    curl_util::init_once();
    const std::string site = state_->origin;
    state_->fetch = [site](const std::string& url, std::uintmax_t limit, const std::atomic<bool>& stop) {
      DownloadOptions options;
      options.origin = site;
      return download(url, limit, stop, options);
    };
  }
}

RendererUpdates::~RendererUpdates() { close(); }

UpdateNotice RendererUpdates::check() { return state_->check(); }

void RendererUpdates::run() { state_->run(); }

void RendererUpdates::start() {
  if (started_ || state_->stop.load()) return;
  started_ = true;
  // The thread holds the shared state, never this object: if close gives up
  // waiting, the store and the flags stay alive until the thread ends.
  std::shared_ptr<State> state = state_;
  thread_ = std::thread([state] {
    name_this_thread(THREAD_NAME);
    state->run();
    {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    state->changed.notify_all();
  });
}

void RendererUpdates::request_check() {
  {
    std::lock_guard lock(state_->mutex);
    state_->wake = true;
  }
  state_->changed.notify_all();
}

void RendererUpdates::close() {
  const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
  // The stop flag is set while no hand-over runs, so none follows it; a
  // hand-over that does not return is waited for no longer than the bound.
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, until, [this] { return !state_->handing_over; });
    state_->stop.store(true);
    state_->wake = true;
  }
  state_->changed.notify_all();
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->changed.wait_until(lock, until, [this] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::optional<Release> RendererUpdates::pending() const { return state_->pending_release(); }

}  // namespace velgora
