// The help-centre error family: fields, texts and what a handler catches.
#include <gtest/gtest.h>

#include <functional>

#include "backend/core/json.hpp"
#include "backend/core/value_map.hpp"
#include "backend/zendesk/exceptions.hpp"

namespace vx::zendesk {
namespace {

// Throws the help-centre errors and checks what a catch site can learn from them. The first test
// catches everything through ZendeskAPIError and reads status, message, text and details; the
// second builds errors directly to see that given values are kept; the third checks which handlers
// match which class. Together they fix the hierarchy that callers' catch clauses depend on.
TEST(HelpCentreErrors, DefaultsAndTexts) {
  struct Case {
    std::function<void()> raise;
    long status;
    std::string message;
    std::string text;
  };
  // The text is built from status and message: 503 with "Maintenance" gives "Zendesk API error
  // (503): Maintenance". An explicitly empty message stays empty and does not fall back to
  // "Validation failed", so that text ends in a space.
  const std::vector<Case> cases = {
      {[] { throw ZendeskAuthenticationError(); }, 401, "Authentication failed",
       "Zendesk API error (401): Authentication failed"},
      {[] { throw ZendeskNotFoundError(); }, 404, "Resource not found", "Zendesk API error (404): Resource not found"},
      {[] { throw ZendeskRateLimitError(2.5); }, 429, "Rate limit exceeded",
       "Zendesk API error (429): Rate limit exceeded"},
      {[] { throw ZendeskValidationError(); }, 422, "Validation failed", "Zendesk API error (422): Validation failed"},
      {[] { throw ZendeskNotFoundError("Article 7 is gone"); }, 404, "Article 7 is gone",
       "Zendesk API error (404): Article 7 is gone"},
      {[] { throw ZendeskValidationError(""); }, 422, "", "Zendesk API error (422): "},
      {[] { throw ZendeskAPIError(503, "Maintenance"); }, 503, "Maintenance", "Zendesk API error (503): Maintenance"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const ZendeskAPIError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), c.text);
      // Without details the member is an empty map, not null, so as_map() can be called on it.
      EXPECT_TRUE(e.details().is_map());
      EXPECT_EQ(e.details().as_map().size(), 0u);
    }
  }
}

TEST(HelpCentreErrors, KeepDetailsAndRetryAfterAsGiven) {
  Value details = json::parse(R"({"title": [{"error": "BlankValue"}]})");
  ZendeskValidationError with(("Bad"), details);
  EXPECT_EQ(json::dump(with.details()), R"({"title": [{"error": "BlankValue"}]})");
  ZendeskAPIError empty(400, "x", Value::map());
  EXPECT_TRUE(empty.details().is_map());
  EXPECT_EQ(empty.details().as_map().size(), 0u);
  // A wait as long as 1e9 is stored unchanged; the class sets no upper bound.
  ZendeskRateLimitError limited(1e9, "Slow down");
  EXPECT_EQ(limited.retry_after(), 1e9);
  EXPECT_EQ(std::string(limited.what()), "Zendesk API error (429): Slow down");
}

TEST(HelpCentreErrors, HandlersTakeTheirClassAndItsSubclasses) {
  // The order matters: the loop further down picks indices 0, 2 and 3 to leave out the not-found
  // error at index 1.
  const std::vector<std::function<void()>> subclasses = {
      [] { throw ZendeskAuthenticationError(); }, [] { throw ZendeskNotFoundError(); },
      [] { throw ZendeskRateLimitError(1.0); }, [] { throw ZendeskValidationError(); }};
  for (const auto& raise : subclasses) {
    EXPECT_THROW(raise(), ZendeskAPIError);
    EXPECT_THROW(raise(), ZendeskError);
    EXPECT_THROW(raise(), vx::Error);
  }
  EXPECT_THROW(throw ZendeskAPIError(500, "x"), ZendeskError);
  // A not-found handler takes nothing else.
  for (std::size_t i : {0u, 2u, 3u}) {
    bool caught_as_not_found = false;
    // The narrower handler stands first, as clauses are tried in order; after ZendeskAPIError it
    // could never be reached.
    try {
      subclasses[i]();
    } catch (const ZendeskNotFoundError&) {
      caught_as_not_found = true;
    } catch (const ZendeskAPIError&) {
    }
    EXPECT_FALSE(caught_as_not_found);
  }
  // Transport failures stand outside the family.
  bool in_family = false;
  // The ZendeskError clause comes first so that it would win if the transport error belonged to
  // the family. The error must then match vx::OSError, or it escapes and fails the test.
  try {
    throw HelpCentreTransportError("refused");
  } catch (const ZendeskError&) {
    in_family = true;
  } catch (const vx::OSError&) {
  }
  EXPECT_FALSE(in_family);
}

}  // namespace
}  // namespace vx::zendesk
