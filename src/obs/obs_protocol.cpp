/*
 * Turns requests into JSON texts and received texts into checked answers, without touching the
 * network. The caller draws an id with new_request_id, sends the text from encode_request, then
 * passes each decoded message to match_answer until one carries that id. answer_data turns that
 * answer into its data or an ObsRequestError, and relies on match_answer having checked the
 * status.
 */
#include "obs/obs_protocol.hpp"

#include <algorithm>

#include "common/digest.hpp"
#include "common/random.hpp"

namespace velgora {

ObsTimeout::ObsTimeout() : TimeoutError("OBS не ответил") {}

ObsMessage decode_message(std::string_view text) {
  Json value = parse_json(text);
  if (!value.is_object()) throw ParseError("OBS message is not an object");
  ObsMessage message;
  message.op = static_cast<int>(integer_member(value, "op"));
  const Json& d = member(value, "d");
  if (!d.is_object()) throw ParseError("OBS message data is not an object");
  message.d = d;
  return message;
}

std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge) {
  const std::string secret = base64(sha_bytes(std::string(password) + std::string(salt)));
  return base64(sha_bytes(secret + std::string(challenge)));
}

std::string encode_identify(const Json& hello_d, std::string_view password) {
  // An event mask of 0 asks OBS to send no events, so a waiting request has fewer other messages
  // to skip.
  Json d = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  auto auth = hello_d.find("authentication");
  if (auth != hello_d.end() && auth->is_object() && !auth->empty()) {
    d["authentication"] = obs_authentication(password, string_member(*auth, "salt"), string_member(*auth, "challenge"));
  }
  return dump_utf8(Json{{"op", obs_op::IDENTIFY}, {"d", d}});
}

std::string encode_request(const std::string& kind, const std::string& request_id, const Json& fields) {
  // Null fields are sent as an empty object, so requestData is present in every request.
  Json data = fields.is_null() ? Json::object() : fields;
  return dump_utf8(
      Json{{"op", obs_op::REQUEST}, {"d", {{"requestType", kind}, {"requestId", request_id}, {"requestData", data}}}});
}

std::string new_request_id() {
  // A UUID text has 36 characters; without its 4 hyphens 32 remain.
  std::string id = uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::optional<Json> match_answer(const ObsMessage& message, const std::string& request_id) {
  if (message.op != obs_op::REQUEST_RESPONSE) return std::nullopt;
  auto id = message.d.find("requestId");
  if (id == message.d.end() || !id->is_string() || id->get<std::string>() != request_id) return std::nullopt;
  const Json& status = member(message.d, "requestStatus");
  if (!member(status, "result").is_boolean()) throw ParseError("requestStatus.result is not a boolean");
  return message.d;
}

std::optional<std::string> request_resource(const Json& fields) {
  if (!fields.is_object()) return std::nullopt;
  // The order decides which name the error shows: the fields of CreateInput hold both sceneName
  // and inputName, and the input is reported.
  for (const char* key : {"inputName", "sourceName", "sceneName"}) {
    auto it = fields.find(key);
    if (it != fields.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string rejection_text(const std::string& kind, long long code, const std::optional<std::string>& resource) {
  std::string text = "OBS отклонил " + kind + ": " + std::to_string(code);
  if (resource) text += " — источник «" + *resource + "»";
  return text;
}

Json answer_data(const std::string& kind, const Json& fields, const Json& answer_d) {
  const Json& status = member(answer_d, "requestStatus");
  // get<bool> would throw a JSON library error on another type; match_answer has already ruled
  // that out.
  if (!member(status, "result").get<bool>()) {
    const auto code = integer_member(status, "code");
    const auto resource = request_resource(fields);
    throw ObsRequestError(rejection_text(kind, code, resource), kind, static_cast<int>(code), resource.value_or(""));
  }
  auto data = answer_d.find("responseData");
  // Commands that return nothing may omit responseData; their callers get an empty object, not
  // null.
  if (data == answer_d.end() || data->is_null()) return Json::object();
  if (!data->is_object()) throw ParseError("responseData is not an object");
  return *data;
}

}  // namespace velgora
