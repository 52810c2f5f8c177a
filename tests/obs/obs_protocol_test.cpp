/*
 * Pins down the message layer for talking to OBS without opening a connection: strings and JSON
 * values go in, and encoded text, decoded messages or typed exceptions come out. The cases follow
 * an exchange from the identify reply, through building a request with its id, to decoding a
 * message, matching it to that id and extracting its data or failure. Apart from the freshly
 * generated ids, inputs are fixed literals, and the tests share no state, so they can run in any
 * order.
 */
#include "obs/obs_protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velgora {
namespace {

TEST(ObsProtocol, AuthenticationFollowsTheProtocolExampleAndHashesUtf8) {
  const std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
  const std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
  EXPECT_EQ(obs_authentication("supersecretpassword", salt, challenge), "1Cg894QEH+6ULERZ82Ej/tvhbmqhc8+rD8vB+5bpMn7=");
  // The expected digest depends on the password's UTF-8 bytes, so this file must stay saved and
  // compiled as UTF-8.
  EXPECT_EQ(obs_authentication("пароль", salt, challenge), "it4Aw2y2Jz+5KrJz8JMnRWMwgDLHJpF48QrF5ahp1MU=");
}

TEST(ObsProtocol, IdentifyCarriesAuthenticationOnlyWhenHelloAsks) {
  const Json plain = parse_json(encode_identify(Json{{"rpcVersion", 1}}, "typed"));
  // Comparing the whole object also proves that no authentication key slipped in, although a
  // password was supplied.
  EXPECT_EQ(plain, (Json{{"op", 1}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", 0}}}}));
  const Json empty_auth = parse_json(encode_identify(Json{{"authentication", Json::object()}}, "typed"));
  EXPECT_FALSE(empty_auth["d"].contains("authentication"));
  // An empty password does not suppress authentication: once hello holds a salt and challenge, the
  // hash is still sent.
  const Json asked = parse_json(encode_identify(Json{{"authentication", {{"salt", "s"}, {"challenge", "c"}}}}, ""));
  EXPECT_EQ(asked["d"]["authentication"], obs_authentication("", "s", "c"));
}

TEST(ObsProtocol, RequestAlwaysCarriesRequestData) {
  const Json sent = parse_json(encode_request("GetVersion", "abc", Json::object()));
  EXPECT_EQ(
      sent,
      (Json{{"op", 6}, {"d", {{"requestType", "GetVersion"}, {"requestId", "abc"}, {"requestData", Json::object()}}}}));
  EXPECT_TRUE(sent["d"]["requestData"].is_object());
}

TEST(ObsProtocol, RequestIdsAreFreshHexOfVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_request_id();
    // The pattern spans 12+1+3+1+15 = 32 lowercase hex digits without dashes; the fixed 4 is the
    // UUID version and [89ab] the variant.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ObsProtocol, DecodeRejectsWhatIsNotAnOpAndDataObject) {
  for (const char* text : {"", "[]", "{\"op\":7}", "{\"op\":\"7\",\"d\":{}}", "{\"op\":7,\"d\":[]}", "nonsense"}) {
    EXPECT_THROW(decode_message(text), ParseError) << text;
  }
  // Decoding accepts opcodes other than 7; sorting out answers is left to match_answer.
  EXPECT_EQ(decode_message("{\"op\":5,\"d\":{\"x\":1}}").op, 5);
}

TEST(ObsProtocol, MatchingTakesOnlyTheAnswerToTheId) {
  const auto answer = [](int op, const std::string& id) {
    return ObsMessage{op, {{"requestId", id}, {"requestStatus", {{"result", true}, {"code", 100}}}}};
  };
  EXPECT_TRUE(match_answer(answer(7, "mine"), "mine"));
  EXPECT_FALSE(match_answer(answer(7, "older"), "mine"));
  // The id matches here, so only the opcode can cause the refusal.
  EXPECT_FALSE(match_answer(answer(5, "mine"), "mine"));
  EXPECT_FALSE(match_answer(ObsMessage{7, Json::object()}, "mine"));
  // Once opcode and id both match, a missing requestStatus is an error rather than a non-match,
  // whereas a missing id just yields false.
  EXPECT_THROW(match_answer(ObsMessage{7, {{"requestId", "mine"}}}, "mine"), ParseError);
}

struct RejectionCase {
  std::string kind;
  Json fields;
  std::string text;
  std::string resource;
};

class RejectionTest : public ::testing::TestWithParam<RejectionCase> {};

TEST_P(RejectionTest, NamesTheKindCodeAndFirstResource) {
  const auto& c = GetParam();
  const Json reply = {{"requestStatus", {{"result", false}, {"code", 600}}}};
  try {
    answer_data(c.kind, c.fields, reply);
    // Reached only if answer_data returns normally; without it a missing exception would let the
    // test pass.
    FAIL() << "no failure";
  } catch (const ObsRequestError& e) {
    EXPECT_EQ(e.what(), c.text);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.code(), 600);
    EXPECT_EQ(e.resource(), c.resource);
  }
}

// The third case expects F although sceneName is written first and inputName sorts first: blank
// names are skipped, and sourceName outranks sceneName. With no name at all, the resource is empty
// and the message ends after the code.
INSTANTIATE_TEST_SUITE_P(
    Fields, RejectionTest,
    ::testing::Values(RejectionCase{"GetVersion", Json::object(), "OBS отклонил GetVersion: 600", ""},
                      RejectionCase{"GetInputSettings",
                                    {{"inputName", "Камера"}},
                                    "OBS отклонил GetInputSettings: 600 — источник «Камера»",
                                    "Камера"},
                      RejectionCase{"X",
                                    {{"sceneName", "S"}, {"sourceName", "F"}, {"inputName", ""}},
                                    "OBS отклонил X: 600 — источник «F»",
                                    "F"},
                      RejectionCase{"X", {{"sceneName", "S"}}, "OBS отклонил X: 600 — источник «S»", "S"}));

TEST(ObsProtocol, SuccessWithoutResponseDataIsAnEmptyMap) {
  const Json ok = {{"requestStatus", {{"result", true}, {"code", 100}}}};
  EXPECT_EQ(answer_data("SetInputSettings", Json::object(), ok), Json::object());
  Json with = ok;
  with["responseData"] = {{"a", 1}};
  EXPECT_EQ(answer_data("GetVersion", Json::object(), with), (Json{{"a", 1}}));
}

TEST(ObsProtocol, TimeoutIsNotAnOperatorFailure) {
  ObsTimeout timeout;
  EXPECT_STREQ(timeout.what(), "OBS не ответил");
  // Casting up to Failure first makes dynamic_cast check the runtime type, as a handler holding
  // only the base would.
  EXPECT_EQ(dynamic_cast<OperationFailed*>(static_cast<Failure*>(&timeout)), nullptr);
  EXPECT_NE(dynamic_cast<TimeoutError*>(static_cast<Failure*>(&timeout)), nullptr);
}

}  // namespace
}  // namespace velgora
