// An OAuth 2.0 token endpoint that fails (answers 500) or hangs past its
// time-out: no data request goes out without a token, the requests fail
// with the fetch's error, the fetches after a failure wait a back-off that
// doubles from 1 s up to 60 s, and a connection test ends with that error.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../paging_fixture.hpp"
#include "backend/adaptors/api/authentication/oauth2.hpp"
#include "backend/adaptors/api/endpoints/extract_paging.hpp"
#include "token_fixture.hpp"

namespace vx::test {
namespace {

using namespace adaptors::api;
using namespace std::chrono_literals;

const char* kOffsets = R"({"name": "o", "per_page_value": 100, "per_page_parameter": "limit",
    "offset_parameter": "start"})";

// A token endpoint at the login route whose requests give up after one
// second and are never repeated, its scheme, and a Test endpoint.
const std::string kQuickStrategy =
    R"("retry_strategies": [{"id": "quick", "name": "Quick", "total": 1, "status_forcelist": [], )"
    R"("backoff_max": 0, "backoff_factor": 0, "timeout": 1}])";
const std::string kQuickScheme =
    R"({"type_name": "OAuth 2.0", "id": "oauth-quick", "access_token_endpoint_id": "login-quick"})";

std::string quick_endpoints() {
  return endpoint_json("OAuth 2.0", "login-quick", "POST", "login",
                       parts_json({{"client_id", "<client_id>"}, {"client_secret", "<client_secret>"}}),
                       R"("access_token_path": )" + text_vof("token") + R"(, "refresh_token_path": )" + text_vof("") +
                           R"(, "expires_in_path": )" +
                           text_vof("expires_in") + R"(, "expires_in_units": "seconds", "retry_strategy_id": "quick")") +
         ", " + endpoint_json("Test", "check", "GET", "items", parts_json({}));
}

class FailingTokenEndpoint : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    adaptor = token_adaptor(quick_endpoints(), kQuickScheme, "", kQuickStrategy);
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

  std::shared_ptr<APIAdaptor> adaptor;
};

struct Failure {
  const char* name;
  int status;                        // 0: the endpoint hangs
  std::chrono::milliseconds delay;
  const char* reason;                // in the error after "Failed to get access token: "
};
const std::vector<Failure> kFailures = {
    {"answers 500", 500, 0ms, "Error making endpoint request: "},
    {"hangs past its time-out", 0, 3000ms, "for 1.0 s: Timeout was reached"},
};

TEST_F(FailingTokenEndpoint, APagedReadFailsWithTheFetchErrorAndSendsNoDataRequest) {
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    adaptors::CONNECTIONS.clear();
    login->set_failure(f.status == 0 ? std::nullopt : std::optional<int>(f.status));
    login->set_delay(f.delay);
    const std::size_t logins = login_requests();
    const std::size_t rows_before = received("/rows");
    test_support::PagedTable table(service, {.rows = 1000, .path = std::string("/rows-") + std::to_string(f.status)});
    auto endpoint = table.endpoint(kOffsets);
    auto connection = token_connection(*adaptor, "oauth-quick");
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
        EXPECT_TRUE(message.starts_with("Failed to get access token: ")) << message;
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
      }
    }
    EXPECT_EQ(login_requests(), logins + 1);
    EXPECT_EQ(received_without_token("/rows"), 0u);
    EXPECT_EQ(received("/rows"), rows_before);
  }
}

TEST_F(FailingTokenEndpoint, TheFetchAfterAFailureWaitsABackOffDoublingFromOneSecondToSixty) {
  login->set_failure(500);
  auto connection = token_connection(*adaptor, "oauth-quick");
  auto& applier = dynamic_cast<OAuth2Applier&>(*connection->authentication);
  APIConnection::Entry entry(*connection);
  const std::vector<std::chrono::seconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
    EXPECT_EQ(login_requests(), i + 1);
    EXPECT_EQ(applier.fetch_backoff(), backoffs[i]);
    // Just before the back-off runs out no fetch goes out; at its end one does.
    advance(backoffs[i] - 1ms);
    EXPECT_THROW(connection->authentication->apply(), TokenFetchError);
    EXPECT_EQ(login_requests(), i + 1);
    advance(1ms);
  }
  // A fetch that brings a token ends the back-off.
  login->set_failure(std::nullopt);
  login->set_expires_in("3600");
  connection->authentication->apply();
  EXPECT_EQ(login_requests(), backoffs.size() + 1);
  EXPECT_EQ(applier.fetch_backoff(), 0s);
  EXPECT_EQ(headers_of(*connection), "Authorization: Bearer " + login->issued().back() + "\n");
}

TEST_F(FailingTokenEndpoint, AConnectionTestEndsWithTheFetchError) {
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.name);
    adaptors::CONNECTIONS.clear();
    login->set_failure(f.status == 0 ? std::nullopt : std::optional<int>(f.status));
    login->set_delay(f.delay);
    const std::size_t logins = login_requests();
    auto connection = token_connection(*adaptor, "oauth-quick");
    EXPECT_FALSE(connection->test_connection());
    EXPECT_EQ(connection->valid, false);
    ASSERT_TRUE(connection->errors);
    ASSERT_EQ(connection->errors->size(), 1u);
    const std::string& message = connection->errors->front();
    EXPECT_TRUE(message.starts_with("Failed to get access token: ")) << message;
    EXPECT_NE(message.find(f.reason), std::string::npos) << message;
    EXPECT_EQ(login_requests(), logins + 1);
    EXPECT_EQ(received("/items"), 0u);
  }
}

}  // namespace
}  // namespace vx::test
