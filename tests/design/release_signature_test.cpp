// The signature of a design release: its strict text form, the keys a build
// setting names and a verification by each accepted key.
#include "design/release_signature.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "design/renderer_release.hpp"

namespace velgora {
namespace {

Json sample_manifest(int serial = 3) {
  Json files = Json::object();
  for (std::string_view core : CORE) files[std::string(core)] = std::string(64, 'a');
  return Json{
      {"schemaVersion", 1},
      {"contractVersion", 1},
      {"revision", "20261214.3"},
      {"serial", serial},
      {"bundle", {{"url", "/broadcast/design/20261214.3.zip"}, {"bytes", 10}, {"sha256", std::string(64, 'b')}}},
      {"files", files}};
}

std::string refusal(std::string_view text) {
  try {
    read_signature(text);
    return "accepted";
  } catch (const InvalidValue& e) {
    return e.what();
  }
}

struct TextRow {
  const char* name;
  std::string text;
  bool accepted;
};

class SignatureText : public ::testing::TestWithParam<TextRow> {};

// A real signature's text, and what a publication could get wrong with it.
const std::string GOOD = signature_text(ed25519::sign(ed25519::random_seed(), "manifest"));

std::string with(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SignatureText,
    ::testing::Values(TextRow{"good", GOOD, true}, TextRow{"final_line_feed", GOOD + "\n", false},
                      TextRow{"truncated", GOOD.substr(0, 87), false}, TextRow{"empty", "", false},
                      TextRow{"no_padding", GOOD.substr(0, 86) + "AA", false},
                      TextRow{"url_alphabet", with(GOOD, 10, '-'), false},
                      TextRow{"space_inside", with(GOOD, 40, ' '), false},
                      // The 86th character carries 2 bits; any other bit set
                      // would give a second text for the same bytes.
                      TextRow{"unused_bits_set", with(GOOD, 85, GOOD[85] == 'B' ? 'C' : 'B'), false},
                      TextRow{"raw_bytes", std::string(64, 'x'), false}, TextRow{"twice", GOOD + GOOD, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SignatureText, IsReadOnlyInItsOneForm) {
  const TextRow& row = GetParam();
  if (row.accepted) {
    EXPECT_EQ(signature_text(read_signature(row.text)), row.text);
  } else {
    EXPECT_EQ(refusal(row.text), SIGNATURE_REFUSED);
  }
}

TEST(SignatureText, UnusedBitsOfTheLastCharacterAreZeroInEverySignatureWritten) {
  // Guards the row above: the character it changes must be one the writer
  // never puts there, whatever the signature.
  for (int i = 0; i < 20; ++i) {
    const std::string text = signature_text(ed25519::sign(ed25519::random_seed(), std::to_string(i)));
    EXPECT_NO_THROW(read_signature(text));
    EXPECT_NE(std::string("AQgw").find(text[85]), std::string::npos) << text;
  }
}

TEST(DesignKeys, TheBuildSettingsFormIsStrict) {
  const std::string key(64, 'a');
  EXPECT_TRUE(parse_design_keys("").empty());
  EXPECT_EQ(parse_design_keys(key).size(), 1u);
  EXPECT_EQ(parse_design_keys(key + "," + std::string(64, 'b')).size(), 2u);
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), key + ",", "," + key, key + " "}) {
    EXPECT_THROW(parse_design_keys(bad), InvalidValue) << bad;
  }
}

TEST(ManifestSignature, VerifiesForEachAcceptedKeyOnlyOverTheCanonicalManifest) {
  const ed25519::Seed first = ed25519::random_seed(), second = ed25519::random_seed(), other = ed25519::random_seed();
  const DesignKeys keys = {ed25519::public_key(first), ed25519::public_key(second)};
  const Json checked = manifest(sample_manifest());
  EXPECT_NO_THROW(verify_manifest(keys, checked, sign_manifest(first, checked)));
  EXPECT_NO_THROW(verify_manifest(keys, checked, sign_manifest(second, checked)));
  // The signature is over the canonical form, whatever form was signed.
  EXPECT_NO_THROW(verify_manifest(keys, checked, sign_manifest(first, sample_manifest())));

  auto refused = [&](const DesignKeys& accepted, const std::string& text) {
    try {
      verify_manifest(accepted, checked, text);
      return std::string("accepted");
    } catch (const InvalidValue& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(refused(keys, sign_manifest(other, checked)), SIGNATURE_REFUSED);
  EXPECT_EQ(refused(keys, sign_manifest(first, manifest(sample_manifest(4)))), SIGNATURE_REFUSED);
  EXPECT_EQ(refused({}, sign_manifest(first, checked)), SIGNATURE_REFUSED);
  // One bit of the signature flipped.
  ed25519::Signature flipped = read_signature(sign_manifest(first, checked));
  flipped[10] ^= 1;
  EXPECT_EQ(refused(keys, signature_text(flipped)), SIGNATURE_REFUSED);
}

TEST(SecretKeyFile, HoldsTheSeedInHexAndOneLineFeed) {
  const ed25519::Seed seed = ed25519::random_seed();
  const std::string text = secret_key_text(seed);
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(parse_secret_key(text), seed);
  EXPECT_THROW(parse_secret_key(text.substr(0, 64)), InvalidValue);
  EXPECT_THROW(parse_secret_key(text + "\n"), InvalidValue);
}

}  // namespace
}  // namespace velgora
