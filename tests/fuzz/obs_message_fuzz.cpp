// One text message from OBS, taken as the adapter takes it: decoded, a Hello
// answered with Identify, an answer matched to a request by id and its data
// read, and the reply readers the control paths use run over that data.
// ParseError (a message we cannot read) and ObsRequestError (OBS refused the
// request) are the expected outcomes; anything else escaping is a finding.

#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "obs/obs_protocol.hpp"
#include "obs/obs_replies.hpp"

using namespace velgora;

namespace {

// The id the seeds and the dictionary use for the request in flight.
const std::string REQUEST_ID = "0123456789abcdef0123456789abcdef";
const std::string KIND = "GetSceneItemList";

void read_replies(const Json& data) {
  try {
    (void)list_of(data, "sceneItems");
  } catch (const ParseError&) {
  }
  try {
    (void)settings_of(data);
  } catch (const ParseError&) {
  }
  (void)setting(data, "url");
  (void)number(data, "inputVolumeMul");
  try {
    (void)item_id(data);
  } catch (const ParseError&) {
  }
  try {
    (void)flag(data, "sceneItemEnabled");
  } catch (const ParseError&) {
  }
  auto items = data.find("sceneItems");
  if (items != data.end() && items->is_array()) (void)find_named(*items, "sourceName", "Camera");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ObsMessage message;
  try {
    message = decode_message(fuzz::as_text(data, size));
  } catch (const ParseError&) {
    return 0;
  }
  FUZZ_CHECK(message.d.is_object());

  if (message.op == obs_op::HELLO) {
    try {
      const ObsMessage identify = decode_message(encode_identify(message.d, "пароль"));
      FUZZ_CHECK(identify.op == obs_op::IDENTIFY);
      FUZZ_CHECK(identify.d.at("rpcVersion") == 1);
    } catch (const ParseError&) {
    }
  }

  std::optional<Json> answer;
  try {
    answer = match_answer(message, REQUEST_ID);
  } catch (const ParseError&) {
    return 0;
  }
  // Only an answer to our own request is taken.
  if (!answer) return 0;
  FUZZ_CHECK(message.op == obs_op::REQUEST_RESPONSE && message.d.at("requestId") == REQUEST_ID);

  const Json fields = {{"sceneName", "Сцена"}};
  try {
    read_replies(answer_data(KIND, fields, *answer));
  } catch (const ObsRequestError& refusal) {
    FUZZ_CHECK(refusal.kind() == KIND);
    FUZZ_CHECK(refusal.resource() == "Сцена");
  } catch (const ParseError&) {
  }
  return 0;
}
