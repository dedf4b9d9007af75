// Retries of REST requests against a loopback service that fails on
// demand: statuses, refused and cut connections, late answers, server
// time-out formulas, Retry-After, stops, and the record of the exchange.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/json.hpp"
#include "live_connection.hpp"
#include "support/fixture_service.hpp"

namespace vx::adaptors::api {
namespace {

using test::FixtureAnswer;
using test::FixtureService;

// Gives each test its own loopback service and a connection to it that is already entered, because
// a request without a separate session fails when none was started.
class RetryStrategyTest : public test::LiveConnectionTest {
 protected:
  // The order is fixed: the base is set up first, the connection needs the service's address, and
  // the entry needs the connection.
  void SetUp() override {
    LiveConnectionTest::SetUp();
    connection = connect(service.url(test::FixtureHost::primary, "/"));
    entry = std::make_unique<APIConnection::Entry>(*connection);
  }
  // The entry is ended by hand before the base is torn down; left to the destructor it would
  // outlive that step.
  void TearDown() override {
    entry.reset();
    LiveConnectionTest::TearDown();
  }

  // Sends through the entered connection and this test's log. An empty stop check is the default,
  // so tests without interest in stopping can leave it out.
  HTTPResponse get(const RetryStrategy& s, const std::string& path, const RetryRequestOptions& options = {},
                   const RetryStopCheck& stop_check = {}) {
    return s.request(*connection, *log, stop_check, {.method = "GET", .url = service.url(test::FixtureHost::primary, path)},
                     options);
  }
  // The message of the error that `call` throws, or "" when it throws none.
  template <class E, class F>
  std::string error_of(F&& call) {
    // Only errors of type E are caught; another type passes on to the test and fails it there.
    try {
      call();
    } catch (const E& e) {
      return e.what();
    }
    // Records a failure without ending the test, so the caller goes on to compare an empty
    // message.
    ADD_FAILURE() << "no error";
    return {};
  }

  FixtureService service;
  std::shared_ptr<APIConnection> connection;
  // Declared after the connection, so it is also destroyed before it.
  std::unique_ptr<APIConnection::Entry> entry;
};

TEST_F(RetryStrategyTest, RetriedStatusesPauseByTheFactorAndTheLastReplyIsReturned) {
  // With the fake clock the pauses are added up in slept() instead of being waited for.
  const auto clock = fake_clock();
  // The answers are given in order, and the last one repeats: other tests serve several attempts
  // from a single answer.
  service.route("GET", "/flaky", {FixtureAnswer::json("busy", 503), FixtureAnswer::json(R"({"ok": true})")});
  const auto s = strategy(R"("total": 3, "status_forcelist": [503], "backoff_max": 10, "backoff_factor": 1.5)");
  const HTTPResponse r = get(*s, "/flaky");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(json::dump(r.json_obj), R"({"ok": true})");
  EXPECT_EQ(service.journal().size(), 2U);
  // One retry means one pause, the factor itself: 1.5 seconds.
  EXPECT_NEAR(clock->slept(), 1.5, 1e-9);
  const auto held = log->take_held();
  const auto status_lines = lines_with(held, "Status 503 triggered retry 1/3 for request (");
  // Stops the test here if the line is absent, because the next check reads its first element.
  ASSERT_EQ(status_lines.size(), 1U);
  EXPECT_NE(status_lines[0].find("Response was busy, received in "), std::string::npos);
  EXPECT_EQ(lines_with(held, "Sleeping (interruptible) for 1.5 seconds before retrying request (").size(), 1U);
  EXPECT_EQ(lines_with(held, "Attempt 2/3 for request (").size(), 1U);

  // An error status outside the list is the caller's to judge.
  service.route("GET", "/broken", {FixtureAnswer::json("{}", 500)});
  // Only 503 is in the list, so a 500 comes back as an ordinary reply after one attempt and
  // nothing is thrown.
  EXPECT_EQ(get(*s, "/broken").status_code, 500);
}

TEST_F(RetryStrategyTest, UsedUpAttemptsFailWithTheLastError) {
  const auto clock = fake_clock();
  struct Case {
    std::string members;
    std::string url;
    std::string message_start;
    double slept;
  };
  const std::string refused = service.refused_url("/x");
  service.route("GET", "/busy", {FixtureAnswer::json("still busy", 429)});
  // Pauses lie between attempts, so there is one fewer than attempts. Three attempts pause 1.5 + 3
  // = 4.5 seconds; five pause 1.5, 3, 6 and then 10, the cap on 12. The message depends on the
  // total as well: zero attempts have no last error to add, one attempt gives no count, and more
  // give both.
  const std::vector<Case> cases = {
      {R"("total": 0, "status_forcelist": [], "backoff_max": 10, "backoff_factor": 1.5)", refused,
       "Request failed after 0 attempts", 0},
      {R"("total": 1, "status_forcelist": [], "backoff_max": 10, "backoff_factor": 1.5)", refused, "Request failed: ",
       0},
      {R"("total": 3, "status_forcelist": [], "backoff_max": 10, "backoff_factor": 1.5)", refused,
       "Request failed after 3 attempts: ", 4.5},
      {R"("total": 5, "status_forcelist": [429], "backoff_max": 10, "backoff_factor": 1.5)",
       service.url(test::FixtureHost::primary, "/busy"), "Request failed after 5 attempts: HTTP 429: still busy",
       1.5 + 3 + 6 + 10},
      {R"("total": 3, "status_forcelist": [429], "backoff_max": 0, "backoff_factor": 0)",
       service.url(test::FixtureHost::primary, "/busy"), "Request failed after 3 attempts: HTTP 429: still busy", 0},
  };
  // The clock keeps adding across the cases, so each case is measured from the total before it.
  double before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto s = strategy(c.members);
    const std::string message =
        error_of<Error>([&] { (void)s->request(*connection, *log, {}, {.method = "GET", .url = c.url}); });
    EXPECT_EQ(message.rfind(c.message_start, 0), 0U) << message;
    // A match at the start cannot show that nothing follows, so the case without a last error is
    // compared whole.
    if (c.message_start == "Request failed after 0 attempts") {
      EXPECT_EQ(message, c.message_start);
    }
    EXPECT_NEAR(clock->slept() - before, c.slept, 1e-9);
    before = clock->slept();
  }
  const auto held = log->take_held();
  // Only the fourth pause of the five-attempt case reaches the cap, hence a single line.
  EXPECT_EQ(lines_with(held, "Sleeping (interruptible) for 10 seconds").size(), 1U);
  EXPECT_EQ(lines_with(held, "failed with exception: ").size(), 4U);  // refused: 1 + 3 attempts
}

TEST_F(RetryStrategyTest, ServerTimeoutFormula) {
  // Installed for its effect alone: the pauses between attempts then take no real time.
  fake_clock();
  service.route("GET", "/late", {FixtureAnswer::json(R"({"error": "gateway"})", 504)});
  // The formula sees the status and the decoded body, and both have to match for the reply to
  // count as a server time-out.
  const std::string on_504 = R"("is_server_timeout": {"expression_string": "status_code == 504 and json['error'] == 'gateway'"})";
  // Not retried: the formula comes before the status list.
  const auto raise = strategy(R"("total": 3, "status_forcelist": [504], "backoff_max": 10, "backoff_factor": 1, )" +
                              on_504);
  EXPECT_EQ(error_of<ServerTimeoutException>([&] { (void)get(*raise, "/late"); }),
            "Server timeout detected: status=504");
  // One request in the journal shows that 504 in the status list did not bring a second attempt.
  EXPECT_EQ(service.journal().size(), 1U);
  // Retried on every attempt: nothing else failed, so no suffix.
  const auto retry = strategy(R"("total": 2, "status_forcelist": [], "backoff_max": 10, "backoff_factor": 1, )"
                              R"("retry_timeouts": true, )" + on_504);
  EXPECT_EQ(error_of<Error>([&] { (void)get(*retry, "/late"); }), "Request failed after 2 attempts");
  // raise_on_timeout ends it at the first, whatever retry_timeouts says.
  EXPECT_EQ(error_of<ServerTimeoutException>([&] { (void)get(*retry, "/late", {.raise_on_timeout = true}); }),
            "Server timeout detected: status=504");
  const auto held = log->take_held();
  // Only the run with two attempts retries, and its last attempt has nothing left to announce.
  EXPECT_EQ(lines_with(held, "Retrying server timeout (1/2)...").size(), 1U);
  // One line for the strategy that raises, two for the two attempts of the retrying one, and one
  // for the call with raise_on_timeout.
  EXPECT_EQ(lines_with(held, "Server timeout detected for request (").size(), 4U);

  // A formula that fails is logged for each attempt and counts as no.
  const auto broken = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, )"
                               R"("is_server_timeout": {"expression_string": "json['missing'] == 1"})");
  // The body has no "missing" key, so the formula fails. The 504 is then an ordinary status
  // outside the empty list and is returned.
  EXPECT_EQ(get(*broken, "/late").status_code, 504);
  const auto errors = lines_with(log->take_held(), "Error evaluating is_server_timeout expression for request (");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find("KeyError"), std::string::npos) << errors[0];
}

TEST_F(RetryStrategyTest, ClientTimeoutsFollowRetryTimeoutsAndRaiseOnTimeout) {
  fake_clock();
  FixtureAnswer late = FixtureAnswer::json("{}");
  // Well past the 1 s time-out of the strategies here but far below the connection's own 60 s, so
  // the same answer is late for one and in time for the other.
  late.header_delay = std::chrono::milliseconds(3500);
  service.route("GET", "/slow", {late});
  struct Case {
    bool retry_timeouts;
    bool raise_on_timeout;
    std::size_t attempts;
    bool timeout_error;  // else the general error after the last attempt
  };
  // Without retry_timeouts the first time-out is thrown as it is; raise_on_timeout has the same
  // effect even when retries are on; with retries alone both attempts are used and the general
  // error follows.
  const std::vector<Case> cases = {{false, false, 1, true}, {true, true, 1, true}, {true, false, 2, false}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.retry_timeouts << c.raise_on_timeout);
    // The literal is wrapped in std::string because two character pointers cannot be added.
    const auto s = strategy(std::string(R"("total": 2, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, )"
                                        R"("timeout": 1, "retry_timeouts": )") +
                            (c.retry_timeouts ? "true" : "false"));
    if (c.timeout_error) {
      // The type of the error is what counts: error_of records a failure by itself when nothing is
      // thrown, so the message is not read.
      EXPECT_NO_FATAL_FAILURE(
          (void)error_of<HttpTimeoutError>([&] { (void)get(*s, "/slow", {.raise_on_timeout = c.raise_on_timeout}); }));
    } else {
      const auto message = error_of<Error>([&] { (void)get(*s, "/slow"); });
      EXPECT_EQ(message.rfind("Request failed after 2 attempts: No data from 127.0.0.1:", 0), 0U) << message;
    }
    // The journal covers the whole test, so the expected number grows: 1, 2, then 4 after the case
    // with two attempts.
    sent += c.attempts;
    EXPECT_EQ(service.journal().size(), sent);
  }
  const auto held = log->take_held();
  EXPECT_EQ(lines_with(held, "timed out. Retrying...").size(), 2U);
  // The shorter text also matches the lines that announce a retry, so the four are one line for
  // each request sent so far.
  EXPECT_EQ(lines_with(held, "timed out.").size(), 4U);

  // The bytes of a request body do not stand in for the reply's.
  service.route("POST", "/slow", {late});
  // Sending a body moves bytes too, but the time-out is about the reply: with no data coming back
  // the request still fails after its second.
  const auto once = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, "timeout": 1)");
  const auto posted = error_of<HttpTimeoutError>([&] {
    (void)once->request(*connection, *log, {},
                        {.method = "POST", .url = service.url(test::FixtureHost::primary, "/slow"),
                         .json = json::parse(R"({"records": [{"name": "a body of some length"}]})")});
  });
  EXPECT_EQ(posted.rfind("No data from 127.0.0.1:", 0), 0U) << posted;
  sent += 1;
  EXPECT_EQ(service.journal().size(), sent);

  // disable_retries: one attempt with the connection's own time-out (60 s),
  // so the late answer arrives.
  const auto patient = strategy(R"("total": 3, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, "timeout": 1)");
  EXPECT_EQ(get(*patient, "/slow", {.disable_retries = true}).status_code, 200);
}

// A reply that is never silent for the strategy's time-out (a byte every
// second, a minute in all) still ends at the client's deadline for the
// whole exchange, read from the installation's setting when the client is
// made; a deadline time-out is retried like any other time-out.
TEST_F(RetryStrategyTest, AnExchangeThatNeverGoesQuietEndsAtItsDeadline) {
  // Sixty bytes that still form valid JSON, an empty list with blanks inside, so only the time
  // taken can make this exchange fail.
  FixtureAnswer trickle = FixtureAnswer::json("[" + std::string(58, ' ') + "]");
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(1000);
  service.route("GET", "/trickle", {trickle});
  // Set before the connection is made and entered, and cleared right after, so later clients do
  // not pick it up. This one keeps its two seconds, as the messages below show.
  set_environment("VX_MAX_REST_REQUEST_SECONDS", "2");
  auto bounded = connect(service.url());
  APIConnection::Entry entered(*bounded);
  set_environment("VX_MAX_REST_REQUEST_SECONDS", std::nullopt);
  const std::string url = service.url(test::FixtureHost::primary, "/trickle");
  const std::string host = url.substr(std::string("http://").size(), url.find('/', 7) - 7);
  const std::string expired =
      "Request to " + host + " did not finish within its deadline of 2 s (VX_MAX_REST_REQUEST_SECONDS).";

  // Thirty seconds of allowed silence is far more than the one second between bytes, so this
  // time-out cannot be what ends the request.
  const auto once = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, "timeout": 30)");
  try {
    (void)once->request(*bounded, *log, {}, {.url = url});
    ADD_FAILURE() << "no error";
  } catch (const HttpTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), expired);
    // Caught by hand rather than through error_of, because the phase is needed as well as the
    // message. It tells the deadline from the other time-outs.
    EXPECT_EQ(e.phase(), TimeoutPhase::deadline);
  }
  EXPECT_EQ(service.journal().size(), 1U);

  fake_clock();
  const auto retried = strategy(R"("total": 2, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0, )"
                                R"("timeout": 30, "retry_timeouts": true)");
  const auto message = error_of<Error>([&] { (void)retried->request(*bounded, *log, {}, {.url = url}); });
  EXPECT_EQ(message, "Request failed after 2 attempts: " + expired);
  // One request from the first strategy and two from the retrying one.
  EXPECT_EQ(service.journal().size(), 3U);
}

TEST_F(RetryStrategyTest, ADroppedBodyIsRetried) {
  fake_clock();
  FixtureAnswer cut = FixtureAnswer::of_size(10000);
  // The answer is made for 10000 bytes but the connection ends after 100, so the body breaks off
  // in the middle.
  cut.cut_after = 100;
  service.route("GET", "/cut", {cut, FixtureAnswer::json("[1]")});
  const auto s = strategy(R"("total": 2, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0)");
  EXPECT_EQ(json::dump(get(*s, "/cut").json_obj), "[1]");
  EXPECT_EQ(lines_with(log->take_held(), "TypeError while decoding response (likely connection dropped): ").size(), 1U);
  const auto once = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0)");
  // A path of its own, because the first one has moved on to its good answer.
  service.route("GET", "/cut-again", {cut});
  const auto message = error_of<Error>([&] { (void)get(*once, "/cut-again"); });
  // With a single attempt the error carries no attempt count, only the cause.
  EXPECT_EQ(message.rfind("Request failed: Connection dropped: ", 0), 0U) << message;
}

TEST_F(RetryStrategyTest, RetryAfterLengthensThePauseUpToAMinute) {
  const auto clock = fake_clock();
  service.route("GET", "/two", {FixtureAnswer::retry_after(429, "2"), FixtureAnswer::json("[]")});
  service.route("GET", "/hour", {FixtureAnswer::retry_after(503, "3600"), FixtureAnswer::json("[]")});
  // A backoff_max of 0 sets no cap, so the strategy's own pause would be 0.5 seconds, shorter than
  // what both answers ask for.
  const auto s = strategy(R"("total": 2, "status_forcelist": [429, 503], "backoff_max": 0, "backoff_factor": 0.5)");
  EXPECT_EQ(get(*s, "/two").status_code, 200);
  // The longer of the two pauses is taken, not their sum: 2 seconds, not 2.5.
  EXPECT_NEAR(clock->slept(), 2.0, 1e-9);
  EXPECT_EQ(get(*s, "/hour").status_code, 200);
  // The 3600 seconds asked for are cut to 60, and the clock still holds the 2 from before: 62.
  EXPECT_NEAR(clock->slept(), 62.0, 1e-9);
  EXPECT_EQ(lines_with(log->take_held(), "Sleeping (interruptible) for 60.0 seconds").size(), 1U);

  // A fixed present makes the results for dates exact: 22:13:50 lies 30 seconds ahead, while
  // 22:00:00 is 800 seconds past and gives 0 rather than a negative pause. Text that is neither a
  // number nor a date gives no value.
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(retry_after_seconds(" 7 ", now), 7.0);
  EXPECT_EQ(retry_after_seconds("Tue, 14 Nov 2023 22:13:50 GMT", now), 30.0);
  EXPECT_EQ(retry_after_seconds("Tue, 14 Nov 2023 22:00:00 GMT", now), 0.0);
  EXPECT_EQ(retry_after_seconds("soon", now), std::nullopt);
}

TEST_F(RetryStrategyTest, StopChecks) {
  const auto clock = fake_clock();
  service.route("GET", "/busy", {FixtureAnswer::json("{}", 503)});
  // Thirty seconds without a cap make the first pause long enough that a stop must come from the
  // check and not from the pause running out.
  const auto s = strategy(R"("total": 4, "status_forcelist": [503], "backoff_max": 0, "backoff_factor": 30)");

  // True after the first failed attempt: no pause at all.
  EXPECT_EQ(error_of<RequestStopped>([&] { (void)get(*s, "/busy", {}, [] { return true; }); }),
            "Custom stop check triggered retry cancellation");
  EXPECT_EQ(clock->slept(), 0.0);
  EXPECT_EQ(lines_with(log->take_held(), "Stop check triggered. Stopping retries for request (").size(), 1U);

  // During a pause: the check runs before every 50 ms of it, so a stop asked
  // for (by throwing or by a true result) ends the pause at the next slice.
  for (const bool throws : {true, false}) {
    // The slice count runs on from one round to the next, so each round measures from its own
    // start.
    const int slices_before = clock->slices();
    // Asks for a stop once three slices of the pause have passed.
    auto check = [&]() -> bool {
      // Answers no until three slices have passed, so the check made before the pause starts does
      // not stop it either.
      if (clock->slices() - slices_before < 3) return false;
      if (throws) throw ExecutionCancelled();
      return true;
    };
    if (throws) {
      // What the check throws reaches the caller as it is, and is neither retried nor turned into
      // RequestStopped.
      EXPECT_THROW((void)get(*s, "/busy", {}, check), ExecutionCancelled);
    } else {
      EXPECT_THROW((void)get(*s, "/busy", {}, check), RequestStopped);
    }
    // Exactly three: the stop is seen by the check before the fourth slice, after 150 ms of a 30 s
    // pause.
    EXPECT_EQ(clock->slices() - slices_before, 3);
  }

  // A stop while the reply is awaited ends the transfer, not only the pause.
  RetryStrategy::set_clock_for_tests(nullptr);
  FixtureAnswer late = FixtureAnswer::json("{}");
  // Far longer than the stopper waits, so the stop falls while the reply is still outstanding.
  late.header_delay = std::chrono::seconds(20);
  service.route("GET", "/late", {late});
  // Atomic because the stopper thread writes it while the request reads it through the check.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  EXPECT_THROW((void)get(*s, "/late", {}, [&] { return stop.load(); }), RequestStopped);
  // Must be reached before the scope ends, since destroying a thread that was not joined
  // terminates the program. EXPECT_THROW does not leave the test, so it is reached even when the
  // check fails.
  stopper.join();
}

TEST_F(RetryStrategyTest, SessionsAndOversizedBodies) {
  service.route("GET", "/items", {FixtureAnswer::json("[]")});
  const auto s = strategy(R"("total": 3, "status_forcelist": [503], "backoff_max": 0, "backoff_factor": 0)");
  // Connected but not entered, so it has no session. A request then fails by name unless it asks
  // for a session of its own, as the next call does.
  auto closed = connect(service.url());
  EXPECT_EQ(error_of<RuntimeError>([&] {
              (void)s->request(*closed, *log, {}, {.url = service.url(test::FixtureHost::primary, "/items")});
            }),
            "No session was started for the API connection Live.");
  EXPECT_EQ(s->request(*closed, *log, {}, {.url = service.url(test::FixtureHost::primary, "/items")},
                       {.run_in_separate_session = true})
                .status_code,
            200);

  set_environment("VX_MAX_REST_RESPONSE_BYTES", "1000");
  service.route("GET", "/huge", {FixtureAnswer::of_size(5000)});
  // The limit is already set when this session is opened, and it is cleared again after the
  // request so that it does not reach later tests.
  APIConnection::Entry fresh(*closed);
  const std::string url = service.url(test::FixtureHost::primary, "/huge");
  EXPECT_EQ(error_of<ResponseTooLargeError>([&] { (void)s->request(*closed, *log, {}, {.url = url}); }),
            "Response from " + url + " is larger than 1000 bytes.");
  set_environment("VX_MAX_REST_RESPONSE_BYTES", std::nullopt);
  // The journal also holds the request for /items, so only those for /huge are counted.
  std::size_t huge_requests = 0;
  for (const auto& request : service.journal()) huge_requests += request.target == "/huge" ? 1 : 0;
  // One request although the strategy allows three: a body that is too large is not retried.
  EXPECT_EQ(huge_requests, 1U);
}

// The HTTP library takes header lines of up to 100 KiB; a longer one is
// refused as too large, and the error says so.
TEST_F(RetryStrategyTest, AHeaderLineTooLargeSaysSo) {
  FixtureAnswer answer = FixtureAnswer::json("[]");
  // 1 << 20 is 1048576 bytes, about ten times the 102400 named in the message.
  answer.headers.emplace_back("X-Padding", std::string(1 << 20, 'a'));
  service.route("GET", "/padded", {answer});
  const auto s = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0)");
  const std::string url = service.url(test::FixtureHost::primary, "/padded");
  EXPECT_EQ(error_of<ResponseTooLargeError>([&] { (void)get(*s, "/padded"); }),
            "Response from " + url + " has a header line larger than 102400 bytes, more than a response header may "
            "hold.");
}

TEST_F(RetryStrategyTest, TheRecordOfTheExchange) {
  // Answers with what it received, so the reply shows what was really sent. The brackets around
  // the content type make a missing one visible as "[]", and X-Seen is sent twice to see how
  // repeated headers are joined.
  service.route(test::FixtureHost::primary, "POST", "/echo", [](const test::FixtureRequest& request) {
    FixtureAnswer answer = FixtureAnswer::json(R"({"got": )" + json::dump(Value(request.body)) + "}");
    answer.headers = {{"X-Seen", "[" + request.header("Content-Type") + "]"}, {"X-Seen", "twice"},
                      {"Link", R"(</items?page=2>; rel="next", </items?page=9>; rel="last")"}};
    return answer;
  });
  const auto s = strategy(R"("total": 1, "status_forcelist": [], "backoff_max": 0, "backoff_factor": 0)");
  const std::string url = service.url(test::FixtureHost::primary, "/echo");
  Value form = Value::map();
  form.as_map().set(Value("name"), Value("a b&c"));
  // A true value goes into a form as the lower-case text "true", both urlencoded and in the
  // multipart body below.
  form.as_map().set(Value("on"), Value(true));
  Value payload = json::parse(R"({"id": 1, "name": "Zoë"})");
  struct Case {
    RequestArguments arguments;
    std::string content_type;
    std::string body;
    Value request_body;
  };
  // The body on the wire and the recorded one differ: JSON is sent with non-ASCII characters
  // escaped and a form with "+" and "%26", while request_body keeps the value as it was given. Raw
  // content and an empty request send no content type.
  const std::vector<Case> cases = {
      {{.method = "POST", .url = url, .json = payload}, "application/json", R"({"id": 1, "name": "Zo\u00eb"})", payload},
      {{.method = "POST", .url = url, .content = Value("raw text")}, "", "raw text", Value("raw text")},
      {{.method = "POST", .url = url, .data = form}, "application/x-www-form-urlencoded", "name=a+b%26c&on=true", form},
      {{.method = "POST", .url = url}, "", "", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RequestArguments arguments = c.arguments;
    arguments.headers = json::parse(R"({"X-Trace": "t1"})");
    arguments.params = json::parse(R"({"q": "x y", "page": 2})");
    arguments.timeout = 999;  // the strategy's own replaces it
    const HTTPResponse r = s->request(*connection, *log, {}, arguments);
    // The reply keeps both addresses: url with the encoded query, and request_url as the caller
    // gave it, with the parameters recorded apart.
    EXPECT_EQ(r.url, url + "?q=x+y&page=2");
    EXPECT_EQ(r.request_url, url);
    // The header is found whatever the case of its name, and its two values come back joined by a
    // comma.
    EXPECT_EQ(r.headers.get("x-seen"), "[" + c.content_type + "], twice");
    // The expected text is parsed and dumped again so that both sides have the same escaping and
    // spacing.
    EXPECT_EQ(json::dump(r.json_obj), json::dump(json::parse(R"({"got": )" + json::dump(Value(c.body)) + "}")));
    EXPECT_EQ(r.request_body, c.request_body);
    EXPECT_EQ(json::dump(r.request_headers), R"({"X-Trace": "t1"})");
    EXPECT_EQ(json::dump(r.request_params), R"({"q": "x y", "page": 2})");
    EXPECT_EQ(json::dump(Value(std::make_shared<ValueMap>(*r.links))),
              R"({"next": {"url": "/items?page=2", "rel": "next"}, "last": {"url": "/items?page=9", "rel": "last"}})");
  }
  EXPECT_EQ(service.journal().back().target, "/echo?q=x+y&page=2");

  // Files and form fields in one multipart body.
  RequestArguments upload{.method = "POST", .url = url, .data = form};
  upload.files = Value::map();
  // The list is read as file name, content and content type, in that order.
  upload.files.as_map().set(Value("file"), Value::list({Value("a.txt"), Value(Bytes{"hello"}), Value("text/plain")}));
  (void)s->request(*connection, *log, {}, upload);
  // Keyed by name, so the checks do not depend on the order in which the parts were sent.
  std::map<std::string, test::FixturePart> parts;
  const auto journal = service.journal();
  for (const auto& part : journal.back().parts) parts[part.name] = part;
  // Two form fields and one file. Checked first, since looking up an absent name in the map would
  // quietly insert an empty part.
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts["name"].content, "a b&c");
  EXPECT_EQ(parts["on"].content, "true");
  EXPECT_EQ(parts["file"].filename, "a.txt");
  EXPECT_EQ(parts["file"].content_type, "text/plain");
  EXPECT_EQ(parts["file"].content, "hello");

  // Text by the declared charset; JSON from the bytes, UTF-16 included.
  service.route("GET", "/latin", {FixtureAnswer::text("caf\xE9", "text/plain; charset=ISO-8859-1")});
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  // The octal escape stops after three digits, so "\0001" is a zero byte followed by the character
  // 1; with the two-byte mark in front this makes 8 bytes.
  service.route("GET", "/utf16", {FixtureAnswer::text(std::string("\xFF\xFE[\0001\0]\0", 8), "application/json")});
  service.route("GET", "/plain", {FixtureAnswer::text("not json", "text/plain")});
  EXPECT_EQ(get(*s, "/latin").text, "café");
  EXPECT_EQ(json::dump(get(*s, "/utf16").json_obj), "[1]");
  const HTTPResponse plain = get(*s, "/plain");
  // A body that is not JSON is no error: the decoded value is None and the bytes stay available.
  EXPECT_TRUE(plain.json_obj.is_none());
  EXPECT_EQ(plain.content, "not json");
}

TEST(RetryStrategyRecord, BackoffUpdateAndStoredForm) {
  RetryStrategy s;
  s.backoff_factor = 1.5;
  s.backoff_max = 10;
  // The pause doubles from the factor, 1.5, 3, 6, and then 12 and 24 are both cut to 10. The text
  // of a computed pause keeps its decimal, "6.0", while the cap is written as the whole number it
  // was set to.
  const std::vector<std::pair<double, std::string>> pauses = {{1.5, "1.5"}, {3.0, "3.0"}, {6.0, "6.0"}, {10, "10"}, {10, "10"}};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_DOUBLE_EQ(s.backoff_time(static_cast<std::int64_t>(i + 1)), pauses[i].first);
    EXPECT_EQ(s.backoff_text(static_cast<std::int64_t>(i + 1)), pauses[i].second);
  }
  s.backoff_max = 0;
  // With the cap at 0 the doubling is unlimited: the sixth pause is 1.5 * 2**5 = 48.
  EXPECT_DOUBLE_EQ(s.backoff_time(6), 48.0);

  s.is_server_timeout.expression_string = "status_code == 504";
  s.timeout = 5;
  s.retry_timeouts = true;
  // Leaving out the last arguments resets the time-out to 60 and retry_timeouts to false, whatever
  // they were, but keeps the formula. The formula is replaced only when one is passed, as in the
  // second call.
  s.update("Renamed", 4, {502}, 20, 2.0);
  EXPECT_EQ(s.timeout, 60);
  EXPECT_FALSE(s.retry_timeouts);
  EXPECT_EQ(s.is_server_timeout.expression_string, "status_code == 504");
  const formula::ExpressionRecord other{"False", {}};
  s.update("Renamed", 4, {502}, 20, 2.0, 30, true, &other);
  EXPECT_EQ(s.is_server_timeout.expression_string, "False");

  s.id = "r1";
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"id": "r1", "name": "Renamed", "total": 4, "status_forcelist": [502], "backoff_max": 20, )"
            R"("backoff_factor": 2.0, "timeout": 30, "retry_timeouts": true, )"
            R"("is_server_timeout": {"expression_string": "False", "validation_issues": []}, "schema_version": 1})");
  RetryStrategy back;
  model::ReadContext ctx;
  ASSERT_TRUE(back.read_json(s.to_json(), ctx));
  // Compared as text, so a member lost or changed on the way through reading would show.
  EXPECT_EQ(json::dump(back.to_json()), json::dump(s.to_json()));
  RetryStrategy incomplete;
  model::ReadContext missing;
  EXPECT_FALSE(incomplete.read_json(json::parse(R"({"id": "r", "name": "R"})"), missing));
  // Fewer issues than members left out: total, status_forcelist, backoff_max and backoff_factor
  // are required, while the others can be absent, as in most strategies above.
  EXPECT_EQ(missing.issues().size(), 4U);
}

}  // namespace
}  // namespace vx::adaptors::api
