#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json_util.hpp"

namespace velgora {

// The obs-websocket 5 message layer without any socket: encoding what we send,
// decoding what OBS sends, and matching answers to requests by id.

namespace obs_op {
constexpr int HELLO = 0;
constexpr int IDENTIFY = 1;
constexpr int IDENTIFIED = 2;
constexpr int REQUEST = 6;
constexpr int REQUEST_RESPONSE = 7;
}  // namespace obs_op

// The deadline of one exchange passed while OBS sent only other messages.
// A TimeoutError, so boundaries that show only the program's own failure
// kinds show their fixed texts instead.
class ObsTimeout : public TimeoutError {
 public:
  ObsTimeout();
};

struct ObsMessage {
  int op = -1;
  Json d;
};

// Reads one text message as an object with an integer `op` and an object `d`;
// ParseError otherwise.
ObsMessage decode_message(std::string_view text);

// The authentication string: base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge);

// The Identify message that answers `hello_d`; the password is used only when
// Hello asks for authentication.
std::string encode_identify(const Json& hello_d, std::string_view password);

std::string encode_request(const std::string& kind, const std::string& request_id, const Json& fields);

// 32 lower-case hex digits of a fresh version-4 UUID.
std::string new_request_id();

// The `d` of `message` when it answers `request_id`; nothing for any other
// message. A matching answer without a readable status is a ParseError.
std::optional<Json> match_answer(const ObsMessage& message, const std::string& request_id);

// The first of inputName, sourceName, sceneName present and non-empty in `fields`.
std::optional<std::string> request_resource(const Json& fields);

// The reply data of a matched answer, or ObsRequestError for a failed status.
Json answer_data(const std::string& kind, const Json& fields, const Json& answer_d);

std::string rejection_text(const std::string& kind, long long code, const std::optional<std::string>& resource);

}  // namespace velgora
