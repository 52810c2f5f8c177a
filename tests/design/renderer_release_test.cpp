/*
 * Runs tables of texts through the revision, digest and asset matchers, then checks the MIME
 * lookup and the manifest address. The three tables share one parameterized fixture, because each
 * row carries the matcher it wants called. Rows sit on both sides of each limit, so a pattern that
 * grows looser or tighter by one character fails by name. The MIME tests tie the lookup to the
 * names a release may hold, so an admitted file cannot end up without a type.
 */
#include <gtest/gtest.h>

#include <string>

#include "design/renderer_release.hpp"

namespace velgora {
namespace {

struct PatternCase {
  // A plain function pointer, so one fixture serves three matchers with the same signature.
  bool (*matcher)(std::string_view);
  std::string text;
  bool matches;
};

// Builds a name around the length limit. With 80 extra letters the part before ".png" has 81
// characters and is accepted; with 81 extra it has 82 and is refused.
std::string asset_with_middle(std::size_t extra) { return "assets/a" + std::string(extra, 'b') + ".png"; }

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, MatchesOnlyTheWholeText) {
  const auto& c = GetParam();
  EXPECT_EQ(c.matcher(c.text), c.matches) << c.text;
}

// Eight digits, a dot, then one to six digits that do not start with zero. 99999999.10 passes, so
// the first part is not checked as a calendar date. The row ending in a line feed fails where a
// matcher lets its end anchor stop before one.
INSTANTIATE_TEST_SUITE_P(Revision, PatternTest,
                         ::testing::Values(PatternCase{matches_revision, "20261007.1", true},
                                           PatternCase{matches_revision, "20261007.999999", true},
                                           PatternCase{matches_revision, "99999999.10", true},
                                           PatternCase{matches_revision, "20261007.0", false},
                                           PatternCase{matches_revision, "20261007.01", false},
                                           PatternCase{matches_revision, "2026107.1", false},
                                           PatternCase{matches_revision, "20261007.1234567", false},
                                           PatternCase{matches_revision, "20261007.1\n", false},
                                           PatternCase{matches_revision, " 20261007.1", false},
                                           PatternCase{matches_revision, "20261007x1", false}));

// Exactly 64 lowercase hex digits: 63 and 65 fail on length, while "A" and "g" fail on alphabet at
// the right length.
INSTANTIATE_TEST_SUITE_P(
    Digest, PatternTest,
    ::testing::Values(PatternCase{matches_digest, std::string(64, 'a'), true},
                      PatternCase{matches_digest, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                  true},
                      PatternCase{matches_digest, std::string(64, 'A'), false},
                      PatternCase{matches_digest, std::string(63, 'a'), false},
                      PatternCase{matches_digest, std::string(65, 'a'), false},
                      PatternCase{matches_digest, std::string(64, 'a') + "\n", false},
                      PatternCase{matches_digest, std::string(63, 'a') + "g", false}));

INSTANTIATE_TEST_SUITE_P(
    Asset, PatternTest,
    ::testing::Values(
        PatternCase{matches_asset, "assets/logo.png", true},
        PatternCase{matches_asset, "assets/0-font_v1.2.woff2", true}, PatternCase{matches_asset, "assets/a.jpg", true},
        PatternCase{matches_asset, "assets/a.webp", true}, PatternCase{matches_asset, "assets/a.svg", true},
        PatternCase{matches_asset, "assets/Logo.png", false}, PatternCase{matches_asset, "assets/logo.jpeg", false},
        PatternCase{matches_asset, "assets/logo.PNG", false}, PatternCase{matches_asset, "assets/sub/logo.png", false},
        PatternCase{matches_asset, "assets/.logo.png", false}, PatternCase{matches_asset, "assets/../index.png", false},
        PatternCase{matches_asset, "index.html", false}, PatternCase{matches_asset, "assets/logo.png\n", false},
        PatternCase{matches_asset, asset_with_middle(80), true},
        PatternCase{matches_asset, asset_with_middle(81), false}));

// Covers the core names and one sample of each asset extension the Asset table accepts.
TEST(Mime, EveryAdmittedNameHasAType) {
  for (auto name : CORE) EXPECT_TRUE(mime_type(name).has_value()) << name;
  for (const char* name : {"assets/a.woff2", "assets/a.png", "assets/a.jpg", "assets/a.webp", "assets/a.svg"}) {
    // Stops the test if a sample is no longer an admitted name, since its type would then prove
    // nothing.
    ASSERT_TRUE(matches_asset(name));
    EXPECT_TRUE(mime_type(name).has_value()) << name;
  }
}

TEST(Mime, TypesByLastExtensionCaseSensitive) {
  EXPECT_EQ(mime_type("index.html").value(), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("card-model.mjs").value(), "application/javascript");
  EXPECT_EQ(mime_type("assets/a.b.jpg").value(), "image/jpeg");
  EXPECT_FALSE(mime_type("index.HTML").has_value());
  EXPECT_FALSE(mime_type("README").has_value());
}

// The origin must not end in a slash, because the path appended to it begins with one.
TEST(Contract, ManifestUrlIsUnderTheOrigin) {
  EXPECT_EQ(manifest_url(), origin() + "/broadcast/design/current.json");
  EXPECT_NE(origin().back(), '/');
  // https, or plain http on a loopback host in a development build.
  EXPECT_TRUE(origin().rfind("https://", 0) == 0 || origin().rfind("http://127.0.0.1", 0) == 0 ||
              origin().rfind("http://localhost", 0) == 0 || origin().rfind("http://[::1]", 0) == 0)
      << origin();
}

}  // namespace
}  // namespace velgora
