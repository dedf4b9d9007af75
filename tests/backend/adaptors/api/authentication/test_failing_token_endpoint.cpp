// A token endpoint that fails (answers 500) or hangs past its time-out, for
// every kind that fetches a token (JSON Web Token, Token Auth, OAuth 2.0):
// no data request goes out without a token, the requests fail with the
// fetch's error, the fetches after a failure wait a back-off that doubles
// from 1 s up to 60 s, and a connection test ends with that error. A token
// whose renewal fails keeps serving until it really runs out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../paging_fixture.hpp"
#include "backend/adaptors/api/authentication/abstract.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/proxy.hpp"
#include "backend/util/ssl_certs.hpp"
#include "support/eventually.hpp"
#include "support/services.hpp"
#include "token_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kOffsets = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start"})";

// Token endpoints at the login route whose requests give up after one
// second and are never repeated, one scheme of each kind on them, and a
// Test endpoint; data requests to /items of each way of carrying the token
// whose attempts may take one second ("-quick") or thirty ("-patient").
const std::string kQuickStrategy =
    R"("retry_strategies": [{"id": "quick", "name": "Quick", "total": 1, "status_forcelist": [], )"
    R"("backoff_max": 0, "backoff_factor": 0, "timeout": 1}, )"
    R"({"id": "patient", "name": "Patient", "total": 1, "status_forcelist": [], )"
    R"("backoff_max": 0, "backoff_factor": 0, "timeout": 30}])";
const std::string kQuickSchemes =
    R"({"type_name": "JSON Web Token", "id": "jwt-quick", "token_endpoint_id": "login-jwt-quick"}, )"
    R"({"type_name": "Token", "id": "ta-quick", "token_endpoint_id": "login-ta-quick"}, )"
    R"({"type_name": "OAuth 2.0", "id": "oauth-quick", "access_token_endpoint_id": "login-oauth-quick"})";

std::string quick_endpoints() {
  const std::string credentials = parts_json({{"username", "<username>"}, {"password", "<password>"}});
  const std::string quick = R"("retry_strategy_id": "quick")";
  return endpoint_json("JSON Web Token", "login-jwt-quick", "POST", "login", credentials,
                       R"("token_path": "token", )" + quick) +
         ", " +
         endpoint_json("Token Auth", "login-ta-quick", "POST", "login", credentials,
                       R"("token_path": "token", "expires_in_path": "expires_in", )" + quick) +
         ", " +
         endpoint_json("OAuth 2.0", "login-oauth-quick", "POST", "login",
                       parts_json({{"client_id", "<client_id>"}, {"client_secret", "<client_secret>"}}),
                       R"("access_token_path": )" + text_vof("token") + R"(, "refresh_token_path": )" + text_vof("") +
                           R"(, "expires_in_path": )" + text_vof("expires_in") +
                           R"(, "expires_in_units": "seconds", )" + quick) +
         ", " + endpoint_json("Test", "check", "GET", "items", parts_json({}), quick) + ", " +
         endpoint_json("Basic", "items-quick", "GET", "items", parts_json({}), quick) + ", " +
         endpoint_json("Basic", "items-by-variable-quick", "GET", "items",
                       parts_json({}, {{"Authorization", "Bearer <token>"}}), quick) +
         ", " +
         endpoint_json("Basic", "items-patient", "GET", "items", parts_json({}), R"("retry_strategy_id": "patient")") +
         ", " +
         endpoint_json("Basic", "items-by-variable-patient", "GET", "items",
                       parts_json({}, {{"Authorization", "Bearer <token>"}}), R"("retry_strategy_id": "patient")");
}

struct Kind {
  const char* scheme;
  const char* prefix;  // of the fetch's error
  bool bearer_header;  // the token travels as "Authorization: Bearer"
  const char* items;   // the endpoint that carries the token to /items
};
const std::vector<Kind> kKinds = {
    {"jwt-quick", "Failed to get JWT token: ", true, "items"},
    {"ta-quick", "Failed to get auth token: ", false, "items-by-variable"},
    {"oauth-quick", "Failed to get access token: ", true, "items"},
};

struct Failure {
  const char* name;
  int status;                        // 0: the endpoint hangs
  std::chrono::milliseconds delay;
  const char* reason;                // in the error after the kind's prefix
};
const std::vector<Failure> kFailures = {
    {"answers 500", 500, 0ms, "Error making endpoint request: "},
    {"hangs past its time-out", 0, 3000ms, "for 1.0 s: Timeout was reached"},
};

// A thread the test started, joined however the test ends: a test that
// stops at a failed assertion or an exception while it still runs would
// otherwise end the whole program (a joinable thread's destructor
// terminates).
struct JoinedOnExit {
  std::thread& thread;
  ~JoinedOnExit() {
    if (thread.joinable()) thread.join();
  }
};

class FailingTokenEndpoint : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    adaptor = token_adaptor(quick_endpoints(), kQuickSchemes, "", kQuickStrategy);
  }

  // The requests the service received at `prefix`, and how many of them
  // carried no Authorization header.
  std::size_t received(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : service.journal()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::size_t received_without_token(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : service.journal()) n += r.target.starts_with(prefix) && r.header("Authorization").empty();
    return n;
  }

  void fail_logins(const Failure& f) {
    login->set_failure(f.status == 0 ? std::nullopt : std::optional<int>(f.status));
    login->set_delay(f.delay);
  }

  // `check` for every kind and every failure of the token endpoint, each
  // on connections of its own, the login route failing so.
  void for_each_failure(const std::function<void(const Kind&, const Failure&)>& check) {
    for (const Kind& kind : kKinds) {
      for (const Failure& f : kFailures) {
        SCOPED_TRACE(std::string(kind.scheme) + ", " + f.name);
        adaptors::CONNECTIONS.clear();
        fail_logins(f);
        check(kind, f);
      }
    }
  }

  std::shared_ptr<APIAdaptor> adaptor;
};

TEST_F(FailingTokenEndpoint, APagedReadFailsWithTheFetchErrorAndSendsNoDataRequest) {
  for_each_failure([&](const Kind& kind, const Failure& f) {
    const std::size_t logins = login_requests();
    const std::size_t rows_before = received("/rows");
    test_support::PagedTable table(
        service, {.rows = 1000, .path = std::string("/rows-") + kind.scheme + "-" + std::to_string(f.status)});
    auto endpoint = table.endpoint(kOffsets);
    // Each page waits for a token at most the second its attempt may take.
    const auto quick = RetryStrategy::no_retry(1);
    endpoint->retry_strategy = quick.get();
    auto connection = token_connection(*adaptor, kind.scheme);
    APIConnection::Entry entry(*connection);
    // Two reads of ten pages each, four requests at a time; the second
    // comes within the back-off of the first one's failed fetch.
    for (int read = 0; read < 2; ++read) {
      SCOPED_TRACE(read);
      auto pages = paginated_requests(page_reader(*endpoint, *connection), {.max_threads = 4, .logger = log.get()});
      try {
        while (pages->next()) {
        }
        ADD_FAILURE() << "the read ended without an error";
      } catch (const TokenFetchError& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with(kind.prefix)) << message;
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
      }
    }
    EXPECT_EQ(login_requests(), logins + 1);
    EXPECT_EQ(received_without_token("/rows"), 0u);
    EXPECT_EQ(received("/rows"), rows_before);
  });
}

TEST_F(FailingTokenEndpoint, TheFetchAfterAFailureWaitsABackOffDoublingFromOneSecondToSixty) {
  const std::vector<std::chrono::seconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    login->set_failure(500);
    const std::size_t logins = login_requests();
    // Requests that may not wait for a token: each one fails at once.
    auto connection = token_connection(*adaptor, kind.scheme, "", 0ms);
    auto& applier = dynamic_cast<TokenApplier&>(*connection->authentication);
    APIConnection::Entry entry(*connection);
    for (std::size_t i = 0; i < backoffs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
      EXPECT_EQ(login_requests(), logins + i + 1);
      EXPECT_EQ(applier.fetch_backoff(), backoffs[i]);
      // Just before the back-off runs out no fetch goes out; at its end one does.
      advance(backoffs[i] - 1ms);
      EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
      EXPECT_EQ(login_requests(), logins + i + 1);
      advance(1ms);
    }
    // A fetch that brings a token ends the back-off.
    login->set_failure(std::nullopt);
    login->set_expires_in("3600");
    connection->authentication->apply();
    EXPECT_EQ(login_requests(), logins + backoffs.size() + 1);
    EXPECT_EQ(applier.fetch_backoff(), 0s);
    EXPECT_EQ(headers_of(*connection),
              kind.bearer_header ? "Authorization: Bearer " + login->issued().back() + "\n" : std::string());
  }
}

// Requests that need a token while the back-off after a failed fetch runs
// wait for the next fetch, within their own time-out (30 s here), and share
// it: when the pause ends exactly one fetch goes out, and every request goes
// with the token it brings, none without one.
TEST_F(FailingTokenEndpoint, RequestsDuringTheBackOffWaitForTheOneFetchAfterIt) {
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_expires_in("3600");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    login->set_failure(500);
    const std::size_t logins = login_requests();
    const std::size_t sent = items_authorizations().size();
    // Only the requests' own time-out lets them wait.
    auto connection = token_connection(*adaptor, kind.scheme, "", 0ms);
    auto& applier = dynamic_cast<TokenApplier&>(*connection->authentication);
    APIConnection::Entry entry(*connection);
    std::vector<std::string> outcomes(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      threads.emplace_back(
          [&, i] { outcomes[i] = send_outcome(*connection, std::string(kind.items) + "-patient"); });
    }
    EXPECT_TRUE(eventually([&] { return applier.fetch_backoff() == 1s; }, 10s));
    login->set_failure(std::nullopt);
    advance(1s);
    for (auto& t : threads) t.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(6, "200"));
    EXPECT_EQ(login_requests(), logins + 2);
    const auto authorizations = items_authorizations();
    ASSERT_EQ(authorizations.size(), sent + 6);
    for (std::size_t i = sent; i < authorizations.size(); ++i) {
      EXPECT_EQ(authorizations[i], "Bearer " + login->issued().back());
    }
  }
}

// A request waits for the next fetch no longer than an attempt of it may
// take (1 s here): then it fails with the last fetch's error, saying when
// the next fetch goes, and is never sent.
TEST_F(FailingTokenEndpoint, AWaitForTheNextFetchEndsAtTheRequestsTimeOutWithTheFetchError) {
  for_each_failure([&](const Kind& kind, const Failure& f) {
    const std::size_t logins = login_requests();
    const std::size_t items = received("/items");
    auto connection = token_connection(*adaptor, kind.scheme, "", 0ms);
    APIConnection::Entry entry(*connection);
    const auto started = std::chrono::steady_clock::now();
    try {
      (void)send(*connection, std::string(kind.items) + "-quick");
      ADD_FAILURE() << "sent without a token";
    } catch (const TokenFetchError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(kind.prefix)) << message;
      EXPECT_NE(message.find(f.reason), std::string::npos) << message;
      EXPECT_NE(message.find(" (the last token fetch's failure; the next fetch goes at "), std::string::npos)
          << message;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(login_requests(), logins + 1);
    EXPECT_EQ(received("/items"), items);
  });
}

TEST_F(FailingTokenEndpoint, AStopEndsTheWaitForTheNextFetch) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    login->set_failure(500);
    login->set_delay(0ms);
    const std::size_t logins = login_requests();
    auto connection = token_connection(*adaptor, kind.scheme, "", std::chrono::hours(1));
    auto& applier = dynamic_cast<TokenApplier&>(*connection->authentication);
    APIConnection::Entry entry(*connection);
    std::atomic<bool> stop{false};
    std::string outcome;
    std::thread waiting([&] {
      try {
        connection->authentication->apply([&] { return stop.load(); });
        outcome = "sent";
      } catch (const RequestStopped&) {
        outcome = "stopped";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    });
    const JoinedOnExit joined{waiting};
    EXPECT_TRUE(eventually([&] { return applier.fetch_backoff() == 1s; }, 10s));
    stop = true;
    waiting.join();
    EXPECT_EQ(outcome, "stopped");
    EXPECT_EQ(login_requests(), logins + 1);
  }
}

// A token endpoint that refuses the client says the same however long a
// request waits: the request that ran the fetch, and every one during its
// back-off, fail with its error without waiting for the next fetch. (Their
// stop check turns true once the fetch has failed, so a request that
// waited would end stopped instead.)
TEST_F(FailingTokenEndpoint, ARefusedFetchFailsTheRequestsWithoutAWait) {
  for (const Kind& kind : kKinds) {
    for (const int status : {400, 401, 403}) {
      SCOPED_TRACE(std::string(kind.scheme) + ", " + std::to_string(status));
      adaptors::CONNECTIONS.clear();
      login->set_failure(status);
      login->set_delay(0ms);
      const std::size_t logins = login_requests();
      auto connection = token_connection(*adaptor, kind.scheme, "", std::chrono::hours(1));
      auto& applier = dynamic_cast<TokenApplier&>(*connection->authentication);
      APIConnection::Entry entry(*connection);
      const auto failed = [&] { return applier.fetch_backoff() > 0s; };
      for (const char* when : {"fetching", "during the back-off"}) {
        SCOPED_TRACE(when);
        try {
          connection->authentication->apply(failed);
          ADD_FAILURE() << "applied without a token";
        } catch (const TokenFetchError& e) {
          const std::string message = e.what();
          EXPECT_TRUE(message.starts_with(kind.prefix)) << message;
          EXPECT_NE(message.find("login refused"), std::string::npos) << message;
        }
      }
      EXPECT_EQ(login_requests(), logins + 1);
    }
  }
}

TEST_F(FailingTokenEndpoint, AConnectionTestEndsWithTheFetchError) {
  for_each_failure([&](const Kind& kind, const Failure& f) {
    const std::size_t logins = login_requests();
    const std::size_t items = received("/items");
    auto connection = token_connection(*adaptor, kind.scheme);
    EXPECT_FALSE(connection->test_connection());
    EXPECT_EQ(connection->valid, false);
    ASSERT_TRUE(connection->errors);
    ASSERT_EQ(connection->errors->size(), 1u);
    const std::string& message = connection->errors->front();
    EXPECT_TRUE(message.starts_with(kind.prefix)) << message;
    EXPECT_NE(message.find(f.reason), std::string::npos) << message;
    EXPECT_EQ(login_requests(), logins + 1);
    EXPECT_EQ(received("/items"), items);
  });
}

// The moment a token of `kind`, fetched at `fetched_at`, really runs out: a
// JSON Web Token's `exp`; the answer's lifetime of 30 s for the others.
AuthTime runs_out(const Kind& kind, const std::string& token, AuthTime fetched_at) {
  if (!std::string_view(kind.scheme).starts_with("jwt")) return fetched_at + 30s;
  const Value exp = *json::parse(jwt_payload(token)).as_map().find("exp");
  const double seconds = exp.is_int() ? static_cast<double>(exp.as_int()) : exp.as_float();
  return AuthTime(std::chrono::duration_cast<AuthTime::duration>(std::chrono::duration<double>(seconds)));
}

// Sets the test's clock back to a whole second behind the real one, where
// the login route's tokens are minted, after a case moved it on.
void restart_clock(std::mutex& mutex, AuthTime& now) {
  std::lock_guard lock(mutex);
  now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1s;
}

TEST_F(FailingTokenEndpoint, AFailedRenewalKeepsTheHeldTokenUntilItRunsOut) {
  // Every kind renews a 30-second token a few seconds early (a tenth of the
  // time left, or 5 s for OAuth 2.0); the token endpoint is down when the
  // first request after that comes, 2 s before the token runs out.
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_exp_in(30s);
  login->set_expires_in("30");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    login->set_failure(std::nullopt);
    auto connection = token_connection(*adaptor, kind.scheme);
    APIConnection::Entry entry(*connection);
    const std::size_t logins = login_requests();
    const std::size_t sent = items_authorizations().size();
    ASSERT_EQ(send(*connection, kind.items), 200);
    const std::string held = login->issued().back();
    const AuthTime end = runs_out(kind, held, clock());

    login->set_failure(500);
    advance(std::chrono::duration_cast<std::chrono::microseconds>(end - 2s - clock()));
    // The renewal is tried and fails; the request goes with the held token.
    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(login_requests(), logins + 2);
    // While the back-off runs no renewal is tried, and the token serves.
    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(login_requests(), logins + 2);
    // After the back-off (1 s) the renewal is tried again, and fails again.
    advance(1500ms);
    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(login_requests(), logins + 3);
    auto authorizations = items_authorizations();
    authorizations.erase(authorizations.begin(), authorizations.begin() + static_cast<std::ptrdiff_t>(sent));
    EXPECT_EQ(authorizations, std::vector<std::string>(4, "Bearer " + held));

    // Past its end, with the back-off (2 s) still running, a request waits
    // for the next fetch until its time-out (1 s), then fails with the
    // fetch's error and is not sent.
    advance(1s);
    try {
      (void)send(*connection, std::string(kind.items) + "-quick");
      ADD_FAILURE() << "sent after the token ran out";
    } catch (const TokenFetchError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with(std::string(kind.prefix) + "Error making endpoint request: ")) << message;
      EXPECT_NE(message.find("login refused"), std::string::npos) << message;
    }
    EXPECT_EQ(items_authorizations().size(), sent + 4);
    EXPECT_EQ(login_requests(), logins + 3);

    // When the endpoint is back, the fetch after the back-off brings a new
    // token.
    login->set_failure(std::nullopt);
    advance(1s);
    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(login_requests(), logins + 4);
    EXPECT_NE(login->issued().back(), held);
    EXPECT_EQ(items_authorizations().back(), "Bearer " + login->issued().back());
  }
}

TEST_F(FailingTokenEndpoint, RequestsGoWithTheHeldTokenWhileAnotherRenewsIt) {
  // The renewal is answered after 3 s, and well: meanwhile the other
  // requests neither wait nor go without a token; afterwards the new token
  // replaces the held one.
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_exp_in(30s);
  login->set_expires_in("30");
  // The schemes of the default retry strategy, which waits out the delay.
  const std::vector<Kind> kinds = {{"jwt", "", true, "items"}, {"ta", "", false, "items-by-variable"},
                                   {"oauth", "", true, "items"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    login->set_delay(0ms);
    auto connection = token_connection(*adaptor, kind.scheme);
    APIConnection::Entry entry(*connection);
    const std::size_t logins = login_requests();
    ASSERT_EQ(send(*connection, kind.items), 200);
    const std::string held = login->issued().back();
    advance(std::chrono::duration_cast<std::chrono::microseconds>(runs_out(kind, held, clock()) - 2s - clock()));

    login->set_delay(3000ms);
    std::string renewing_outcome;
    std::thread renewing([&] { renewing_outcome = send_outcome(*connection, kind.items); });
    const JoinedOnExit joined{renewing};
    EXPECT_TRUE(eventually([&] { return login_requests() == logins + 2; }));
    const std::size_t sent = items_authorizations().size();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send_outcome(*connection, kind.items), "200");
    renewing.join();
    EXPECT_EQ(renewing_outcome, "200");
    auto authorizations = items_authorizations();
    ASSERT_EQ(authorizations.size(), sent + 4);
    EXPECT_EQ(std::vector<std::string>(authorizations.begin() + static_cast<std::ptrdiff_t>(sent),
                                       authorizations.begin() + static_cast<std::ptrdiff_t>(sent) + 3),
              std::vector<std::string>(3, "Bearer " + held));
    ASSERT_NE(login->issued().back(), held);
    EXPECT_EQ(authorizations.back(), "Bearer " + login->issued().back());
    EXPECT_EQ(send(*connection, kind.items), 200);
    EXPECT_EQ(items_authorizations().back(), "Bearer " + login->issued().back());
    EXPECT_EQ(login_requests(), logins + 2);
  }
}

TEST_F(FailingTokenEndpoint, AfterAReopenAFailedFetchKeepsTheHeldTokenUntilItRunsOut) {
  // Each read opens a new client, which asks for a new token; while the
  // token endpoint fails (answers 500, or hangs past its time-out), the
  // token held, good for 30 s, still serves the reads.
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_exp_in(30s);
  login->set_expires_in("30");
  const std::vector<Kind> kinds = {kKinds[0], kKinds[1]};
  for (const Kind& kind : kinds) {
    for (const Failure& f : kFailures) {
      SCOPED_TRACE(std::string(kind.scheme) + ", " + f.name);
      adaptors::CONNECTIONS.clear();
      restart_clock(clock_mutex, now);
      login->set_failure(std::nullopt);
      login->set_delay(0ms);
      auto connection = token_connection(*adaptor, kind.scheme);
      auto read = [&](const std::string& endpoint_id) {
        APIConnection::Entry entry(*connection);
        return send(*connection, endpoint_id);
      };
      const std::string items = kind.items;
      const std::size_t logins = login_requests();
      const std::size_t sent = items_authorizations().size();
      ASSERT_EQ(read(items), 200);
      const std::string held = login->issued().back();
      const AuthTime end = runs_out(kind, held, clock());

      fail_logins(f);
      advance(2s);
      // The fetch is tried and fails; the read goes with the held token.
      EXPECT_EQ(read(items), 200);
      EXPECT_EQ(login_requests(), logins + 2);
      // While the back-off runs no fetch is tried.
      EXPECT_EQ(read(items), 200);
      EXPECT_EQ(login_requests(), logins + 2);
      // After the back-off (1 s) the fetch is tried again.
      advance(1500ms);
      EXPECT_EQ(read(items), 200);
      EXPECT_EQ(login_requests(), logins + 3);
      auto authorizations = items_authorizations();
      authorizations.erase(authorizations.begin(), authorizations.begin() + static_cast<std::ptrdiff_t>(sent));
      EXPECT_EQ(authorizations, std::vector<std::string>(4, "Bearer " + held));

      // Past its end the read fetches, and when that fails waits for the
      // next fetch until its time-out (1 s); then it fails with the fetch's
      // error and is not sent.
      advance(std::chrono::duration_cast<std::chrono::microseconds>(end - clock()) + 1s);
      try {
        (void)read(items + "-quick");
        ADD_FAILURE() << "sent after the token ran out";
      } catch (const TokenFetchError& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with(kind.prefix)) << message;
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
      }
      EXPECT_EQ(items_authorizations().size(), sent + 4);
      EXPECT_EQ(login_requests(), logins + 4);

      // Back again: the fetch after the back-off (4 s) brings a new token.
      login->set_failure(std::nullopt);
      login->set_delay(0ms);
      EXPECT_TRUE(eventually([&] { return service.in_flight() == 0; }));
      advance(4s);
      EXPECT_EQ(read(items), 200);
      EXPECT_EQ(login_requests(), logins + 5);
      EXPECT_NE(login->issued().back(), held);
      EXPECT_EQ(items_authorizations().back(), "Bearer " + login->issued().back());
    }
  }
}

TEST_F(FailingTokenEndpoint, AHangingRenewalOnANewClientHoldsNoOtherReadBackAndNoneGoesPastTheTokensEnd) {
  // Reads that each open the connection for themselves, near the end of a
  // 30-second token: the first one renews, and its token request hangs 3 s
  // before it fails. Meanwhile the other reads go at once with the held
  // token, no second token request goes out, and once the token has run
  // out a read waits for the renewal; when that fails, it and the renewing
  // read wait for the fetch after the back-off and go with the token that
  // one brings: no read carries the held token past its end.
  ProtectedRoute items(service, "/items", {.hs256_secret = login->secret()});
  login->set_exp_in(30s);
  login->set_expires_in("30");
  // The schemes of the default retry strategy, which waits out the delay.
  const std::vector<Kind> kinds = {{"jwt", "Failed to get JWT token: ", true, "items"},
                                   {"ta", "Failed to get auth token: ", false, "items-by-variable"},
                                   {"oauth", "Failed to get access token: ", true, "items"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    restart_clock(clock_mutex, now);
    login->set_failure(std::nullopt);
    login->set_delay(0ms);
    auto connection = token_connection(*adaptor, kind.scheme);
    auto& applier = dynamic_cast<TokenApplier&>(*connection->authentication);
    auto read = [&] {
      APIConnection::Entry entry(*connection);
      return send(*connection, kind.items);
    };
    const std::size_t logins = login_requests();
    ASSERT_EQ(read(), 200);
    const std::string held = login->issued().back();
    const AuthTime end = runs_out(kind, held, clock());
    advance(std::chrono::duration_cast<std::chrono::microseconds>(end - 3s - clock()));

    login->set_failure(500);
    login->set_delay(3000ms);
    // What a read ended with: its status, or its error's message.
    auto outcome = [&]() -> std::string {
      try {
        return std::to_string(read());
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    std::string renewing_outcome;
    std::thread renewing([&] { renewing_outcome = outcome(); });
    const JoinedOnExit joined{renewing};
    EXPECT_TRUE(eventually([&] { return login_requests() == logins + 2; }));
    const std::size_t sent = items_authorizations().size();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(), "200");
    // Both went while the token request still hangs.
    EXPECT_EQ(service.in_flight(), 1);
    const auto authorizations = items_authorizations();
    EXPECT_EQ(std::vector<std::string>(authorizations.begin() + static_cast<std::ptrdiff_t>(sent), authorizations.end()),
              std::vector<std::string>(2, "Bearer " + held));

    advance(std::chrono::duration_cast<std::chrono::microseconds>(end - clock()) + 1s);
    std::string late_outcome;
    std::thread late([&] { late_outcome = outcome(); });
    const JoinedOnExit late_joined{late};
    // The renewal fails; the endpoint is back for the fetch after its
    // back-off (1 s).
    EXPECT_TRUE(eventually([&] { return applier.fetch_backoff() == 1s; }, 10s));
    login->set_failure(std::nullopt);
    login->set_delay(0ms);
    advance(1s);
    late.join();
    renewing.join();
    EXPECT_EQ(late_outcome, "200");
    EXPECT_EQ(renewing_outcome, "200");
    EXPECT_EQ(login_requests(), logins + 3);
    const std::string renewed = login->issued().back();
    ASSERT_NE(renewed, held);
    const auto all = items_authorizations();
    ASSERT_EQ(all.size(), sent + 4);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(sent) + 2, all.end()),
              std::vector<std::string>(2, "Bearer " + renewed));
  }
}

// What a token request goes out with, changed after a failed fetch: the
// trusted certificates, or the connection's proxy (its password set right
// after a 407). The next request fetches at once, the back-off ended by
// the change though the clock has not moved; the replayed failure before
// the change says it is the earlier one.
struct OutboundChange {
  const char* what;
  bool through_proxy;
};

class FailingTokenEndpointChange : public FailingTokenEndpoint,
                                   public ::testing::WithParamInterface<OutboundChange> {
 protected:
  void TearDown() override {
    adaptors::PROXIES.clear();
    if (auto bundle = ssl_certs::combined_bundle_path()) fs::remove(*bundle);
    fs::remove_all(ssl_certs::custom_certs_dir());
    ssl_certs::reset_for_tests();
    FailingTokenEndpoint::TearDown();
  }
};

void PrintTo(const OutboundChange& c, std::ostream* os) { *os << c.what; }

// "http://USER:PASSWORD@127.0.0.1:PORT" as the proxy "gate" with `password`.
std::shared_ptr<adaptors::Proxy> gate(const std::string& address, const std::string& password) {
  auto proxy = std::make_shared<adaptors::Proxy>();
  proxy->id = "gate";
  proxy->name = "Gate";
  proxy->host = "127.0.0.1";
  proxy->port = std::stoll(address.substr(address.rfind(':') + 1));
  const std::string credentials = address.substr(7, address.find('@') - 7);
  proxy->username = credentials.substr(0, credentials.find(':'));
  proxy->password = password;
  return proxy;
}

// A self-signed authority of no service here, as PEM text.
std::string some_authority() {
  const fs::path dir = fs::temp_directory_path() / ("vx-some-ca-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj '/CN=Some authority' -keyout '" + (dir / "key.pem").string() + "' -out '" +
                          (dir / "cert.pem").string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "cert.pem");
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return pem;
}

TEST_P(FailingTokenEndpointChange, EndsTheBackOff) {
  const OutboundChange& c = GetParam();
  std::string proxy_address;
  std::string proxy_password;
  if (c.through_proxy) {
    VX_REQUIRE_SERVICE("VX_TEST_PROXY", address);
    proxy_address = address;
    proxy_password = address.substr(address.find(':', 7) + 1, address.find('@') - address.find(':', 7) - 1);
  }
  const std::string pem = some_authority();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.scheme);
    adaptors::CONNECTIONS.clear();
    const std::size_t logins = login_requests();
    // Requests that may not wait for a token: each one fails at once.
    auto connection = token_connection(*adaptor, kind.scheme, "", 0ms);
    if (c.through_proxy) {
      adaptors::PROXIES.assign({gate(proxy_address, "not-the-password")});
      connection->proxy_id = "gate";
    } else {
      login->set_failure(500);
    }
    {
      APIConnection::Entry entry(*connection);
      EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
      try {
        connection->authentication->apply();
        ADD_FAILURE() << "applied during the back-off";
      } catch (const TokenFetchError& e) {
        EXPECT_NE(std::string(e.what()).find(" (the last token fetch's failure; the next fetch goes at "),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_EQ(login_requests(), logins + (c.through_proxy ? 0 : 1));

    login->set_failure(std::nullopt);
    login->set_expires_in("3600");
    if (c.through_proxy) {
      adaptors::PROXIES.assign({gate(proxy_address, proxy_password)});
    } else {
      fs::remove_all(ssl_certs::custom_certs_dir());
      (void)ssl_certs::save_certificate(std::string(kind.scheme) + ".pem", pem);
    }
    APIConnection::Entry entry(*connection);
    EXPECT_NO_THROW(connection->authentication->apply());
    EXPECT_EQ(login_requests(), logins + (c.through_proxy ? 1 : 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, FailingTokenEndpointChange,
                         ::testing::Values(OutboundChange{"certificates_uploaded", false},
                                           OutboundChange{"proxy_password_set", true}),
                         [](const ::testing::TestParamInfo<OutboundChange>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
}  // namespace vx::test
