// When fetched tokens stop serving: JSON Web Token margins from `exp`,
// OAuth 2.0 lifetimes by unit and their 5-second edge, Token Auth
// lifetimes and margins.
#include "backend/adaptors/api/authentication/token_lifetime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "support/token_routes.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A fixed moment with a whole second, so margins compare exactly.
const AuthTime kNow = AuthTime(std::chrono::seconds(1'800'000'000));

// Gives a moment relative to `kNow` in the form of an `exp` claim, seconds since the epoch as a
// double. Whole seconds of this size are exact in a double, so the comparisons need no tolerance.
double seconds_after_now(std::chrono::seconds s) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>((kNow + s).time_since_epoch()).count());
}

TEST(TokenLifetime, JsonWebTokenRefreshPoints) {
  struct Case {
    std::chrono::seconds exp_in;
    milliseconds renewed_at;  // after kNow
  };
  // The margin jumps at 600 s: with 600 s left it is 300 s, with 599 s only 59.9 s. The shorter
  // token is therefore used longer, 539.1 s against 300 s. For -100 s a tenth is -10 s, and taking
  // that away gives -90 s.
  const std::vector<Case> cases = {
      {3000s, 2700s},    // 5 minutes early
      {600s, 300s},      // exactly 600 s left: 5 minutes early
      {300s, 270s},      // a tenth early
      {599s, 539100ms},  // a tenth of 599 s
      {-100s, -90s},     // already expired: a tenth later, still past
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exp_in.count());
    EXPECT_EQ(jwt_refresh_point(seconds_after_now(c.exp_in), kNow), kNow + c.renewed_at);
  }
}

TEST(TokenLifetime, JsonWebTokenExpIsReadWithoutVerifying) {
  // The tokens are signed with different keys, one of them empty, and no key is handed to
  // `jwt_exp_claim`.
  EXPECT_EQ(jwt_exp_claim(mint_hs256(R"({"sub": "a", "exp": 1800000300})", "any key")), 1800000300.0);
  EXPECT_EQ(jwt_exp_claim(mint_hs256(R"({"exp": 1800000300.5})", "")), 1800000300.5);
  // No dots, two parts, no `exp`, an `exp` that is text, and a middle part that is not base64: all
  // end in the same `ValueError`, so a caller has one type to catch.
  for (const std::string& token : {std::string("opaque-token"), std::string("a.b"), mint_hs256(R"({"sub": "a"})", "k"),
                                  mint_hs256(R"({"exp": "soon"})", "k"), std::string("x.!!!.y")}) {
    EXPECT_THROW((void)jwt_exp_claim(token), ValueError) << token;
  }
}

TEST(TokenLifetime, OAuth2LifetimesByUnit) {
  struct Case {
    std::string expires_in;  // JSON
    std::string unit;
    std::optional<milliseconds> lifetime;
  };
  // Zero, null and empty text give no lifetime at all instead of one of zero length. The
  // difference matters in `oauth2_expired`, where a token without an expiry counts as still good.
  const std::vector<Case> cases = {
      {"3600", "seconds", 3600s},      {"1", "hours", 3600s},           {"2", "minutes", 120s},
      {"90.5", "seconds", 90500ms},    {"0", "seconds", std::nullopt},  {"null", "hours", std::nullopt},
      {R"("")", "seconds", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in + " " + c.unit);
    const auto lifetime = oauth2_lifetime(json::parse(c.expires_in), c.unit);
    // Has to stop the test on a mismatch, because `*lifetime` is read below whenever the case
    // expects a value.
    ASSERT_EQ(lifetime.has_value(), c.lifetime.has_value());
    if (c.lifetime) {
      EXPECT_EQ(*lifetime, std::chrono::microseconds(*c.lifetime));
    }
  }
  try {
    (void)oauth2_lifetime(Value(3600), "days");
    ADD_FAILURE() << "read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown expiry unit: days");
  }
  // Non-empty text is refused even when it holds digits, unlike in `token_auth_whole_lifetime`,
  // which accepts "3600".
  EXPECT_THROW((void)oauth2_lifetime(Value("3600"), "seconds"), TypeError);
}

TEST(TokenLifetime, OAuth2ExpiresFiveSecondsEarly) {
  const AuthTime ten = kNow;
  struct Case {
    std::optional<AuthTime> expires_at;
    bool has_token;
    AuthTime now;
    bool expired;
  };
  // The edge is inclusive: 6 s before the expiry the token still serves, at 5 s it does not.
  // Without an expiry, having a token decides; with one, the time alone does, so a missing token
  // 60 s ahead is not reported as expired.
  const std::vector<Case> cases = {
      {std::nullopt, false, kNow, true}, {std::nullopt, true, kNow, false}, {ten, true, ten - 6s, false},
      {ten, true, ten - 5s, true},       {ten, false, ten - 60s, false},    {ten, true, ten + 1s, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(oauth2_expired(cases[i].expires_at, cases[i].has_token, cases[i].now), cases[i].expired) << i;
  }
}

TEST(TokenLifetime, TokenAuthLifetimesAndMargins) {
  struct Case {
    std::string lifetime;  // JSON
    std::string unit;
    std::optional<milliseconds> runs_out;  // after kNow; none: refused
  };
  // From 600 s up 300 s come off, below that a tenth: 2 hours are 7200 s and give 6900 s. A
  // fractional number is cut before the margin is taken, so 90.9 becomes 90 and gives 81 s. Text
  // may have spaces around it but must be a whole number, hence the refusal of "3600.5".
  const std::vector<Case> cases = {
      {"3600", "seconds", 3300s}, {"599", "", 539100ms},           {"600", "seconds", 300s},
      {"300", "", 270s},          {"2", "hours", 6900s},           {"0", "seconds", 0s},
      {R"("3600")", "", 3300s},   {R"(" 60 ")", "", 54s},          {"90.9", "", 81s},
      {R"("3600.5")", "", std::nullopt}, {"[1]", "", std::nullopt}, {R"("ten")", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime + " " + c.unit);
    const Value lifetime = json::parse(c.lifetime);
    if (!c.runs_out) {
      EXPECT_THROW((void)token_auth_whole_lifetime(lifetime), ValueError);
      continue;
    }
    EXPECT_EQ(token_auth_expiry(token_auth_whole_lifetime(lifetime), c.unit, kNow, nullptr), kNow + *c.runs_out);
  }
  // Another unit counts as seconds, with a warning.
  auto log = Logging::holding(LogLevel::DEBUG);
  // 100 weeks are taken as 100 s, less a tenth. `oauth2_lifetime` throws on a unit it does not
  // know.
  EXPECT_EQ(token_auth_expiry(100, "weeks", kNow, log.get()), kNow + 90s);
  const auto lines = log->take_held();
  // One warning and nothing else; the check also guards the reads of `lines[0]`.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].message, "Unknown expiry unit: weeks, defaulting to seconds");
  EXPECT_EQ(lines[0].level, LogLevel::WARNING);
}

}  // namespace
}  // namespace vx::test
