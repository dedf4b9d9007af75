/*
 * Checks pull-style streams by calling next() until it gives std::nullopt, the mark of the end.
 * One test drains a vector-backed stream through collect(), the other counts the calls that reach
 * a generator lambda which ends or throws on its third run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/core/errors.hpp"
#include "backend/concurrency/stream.hpp"

namespace {

TEST(Stream, VectorYieldsItsItemsThenNothing) {
  auto stream = vx::from_vector(std::vector<std::string>{"a", "", "c"});
  EXPECT_EQ(vx::collect(*stream), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(Stream, GeneratorIsNotCalledAgainAfterItEnds) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"ends", false}, Case{"fails", true}}) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto stream = vx::from_generator<int>([&]() -> std::optional<int> {
      ++calls;
      if (calls < 3) {
        return calls;
      }
      if (c.fails) {
        throw vx::RuntimeError("generator broke");
      }
      return std::nullopt;
    });
    EXPECT_EQ(stream->next(), 1);
    EXPECT_EQ(stream->next(), 2);
    if (c.fails) {
      EXPECT_THROW((void)stream->next(), vx::RuntimeError);
    } else {
      EXPECT_EQ(stream->next(), std::nullopt);
    }
    // A stream that forgot its end would run the lambda a fourth time here; calls staying at 3
    // shows that nullopt and a throw both finish it.
    EXPECT_EQ(stream->next(), std::nullopt);
    EXPECT_EQ(calls, 3);
  }
}

}  // namespace
