// A reply whose one record nests objects many thousands deep
// ('[' + '{"a":' * N + '0' + '}' * N + ']'), tried as an endpoint test and
// read through the explorer's query-data. The two say the same of it: the
// record read whole, or a failure named with the request as sent and the
// reply as received beside it. Never a test that succeeds with no records
// (a read that ended early taken as complete), nor a failure that drops
// the request and the reply. The reply's record count is python3's
// (json.loads under a recursion limit above the depth; the reply is one
// list of one record).
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "api/rest_adaptor_files.hpp"
#include "support/fixture_service.hpp"
#include "support/python_prints.hpp"

namespace vx::test {
namespace {

const std::string kSuffix = std::to_string(::getpid());
const std::string kAdaptorName = "Deep replies " + kSuffix;
const std::string kAdaptorId = "deep-replies-" + kSuffix;

std::string nested_reply(std::int64_t depth) {
  std::string body = "[";
  body.reserve(static_cast<std::size_t>(depth) * 6 + 3);
  for (std::int64_t i = 0; i < depth; ++i) body += "{\"a\":";
  body += "0";
  body.append(static_cast<std::size_t>(depth), '}');
  body += "]";
  return body;
}

struct DeepReply {
  const char* name;
  std::int64_t depth;
};

void PrintTo(const DeepReply& c, std::ostream* os) { *os << c.name; }

class EndpointDeepReplies : public JsonApiServer, public ::testing::WithParamInterface<DeepReply> {
 protected:
  FixtureService service;
};

TEST_P(EndpointDeepReplies, AreReadWholeOrFailNamedAlikeInTheTestAndTheExplorer) {
  const DeepReply& c = GetParam();
  const std::string reply = nested_reply(c.depth);
  // What the reply holds, as python3 reads it: one record.
  const std::string counted = python3_prints(
      "import json, sys, threading\n"
      "sys.setrecursionlimit(4 * int(sys.argv[1]) + 1000)\n"
      "threading.stack_size(1 << 30)\n"
      "out = []\n"
      "t = threading.Thread(target=lambda: out.append(len(json.loads(sys.stdin.read()))))\n"
      "t.start(); t.join()\n"
      "print(out[0])\n",
      {std::to_string(c.depth)}, reply);
  ASSERT_EQ(counted, "1\n");

  service.route(FixtureHost::primary, "GET", "/deep", [reply](const FixtureRequest&) { return FixtureAnswer::json(reply); });
  OJson deep = endpoint("Extract", "deep", "GET", "deep");
  deep["record_list_path"] = constant("$");
  const OJson adaptor = api_adaptor(
      kAdaptorName, kAdaptorId,
      {{"auth_schemes", OJson::array({{{"type_name", "None"}, {"id", "none"}}})},
       {"endpoints", OJson::array({endpoint("Test", "ping", "GET", "deep"), deep})},
       {"tables", {{"deep", api_table(kAdaptorId, "deep", {{"a", field("a", "Other")}},
                                      {{"extract", endpoint_action("deep")}})}}}});
  write_adaptor_file(server.data_root(), adaptor);
  start();
  OJson body = rest_connection_body(kAdaptorId, "Deep", {{"api_root", service.url(FixtureHost::primary, "/")}});
  body["auth_scheme_id"] = "none";
  const HttpAnswer saved = post_json("/api/connections/save", body);
  ASSERT_EQ(saved.status, 200) << saved.text;
  const std::string connection = saved.json()["id"];

  const HttpAnswer explored =
      post_json("/api/connections/" + connection + "/query-data", {{"table_name", "deep"}, {"limit", 50}});
  const HttpAnswer tried = post_json("/api/adaptors/test-endpoint",
                                     {{"adaptor", adaptor}, {"connection_id", connection}, {"endpoint_id", "deep"}});
  ASSERT_EQ(tried.status, 200) << tried.text.substr(0, 2000);
  const OJson answer = tried.json();
  const std::string shown = answer.dump().substr(0, 2000);
  const OJson& interpreted = answer["interpreted"];
  const bool read_whole = explored.status == 200 && explored.json().contains("records") &&
                          explored.json()["records"].size() == 1;
  SCOPED_TRACE("query-data answered " + std::to_string(explored.status) + ": " + explored.text.substr(0, 1000));

  // Never a success that read none of the record.
  EXPECT_FALSE(answer["success"] == true && interpreted.is_object() && interpreted.value("record_count", -1) == 0)
      << shown;
  if (read_whole) {
    EXPECT_EQ(answer["success"], true) << shown;
    ASSERT_TRUE(interpreted.is_object()) << shown;
    EXPECT_EQ(interpreted["record_count"], 1) << shown;
    return;
  }
  // The explorer failed to read the record: so does the test, naming why,
  // beside the request it made and the reply it got.
  EXPECT_EQ(answer["success"], false) << shown;
  ASSERT_TRUE(answer["errors"].is_array()) << shown;
  EXPECT_FALSE(answer["errors"].empty()) << shown;
  // The failure it names is the one the explorer names.
  const std::string said = explored.json().value("detail", "");
  bool named_alike = false;
  for (const auto& e : answer["errors"]) {
    named_alike = named_alike || (e.is_string() && said.find(e.get<std::string>()) != std::string::npos);
  }
  EXPECT_TRUE(named_alike) << shown;
  EXPECT_NE(answer["request_url"].get<std::string>().find("/deep"), std::string::npos) << shown;
  EXPECT_EQ(answer["request_method"], "GET") << shown;
  EXPECT_EQ(answer["response_status_code"], 200) << shown;
  EXPECT_TRUE(answer["response_body"].get<std::string>().starts_with("[")) << shown;
}

INSTANTIATE_TEST_SUITE_P(Depths, EndpointDeepReplies,
                         ::testing::Values(DeepReply{"Depth1200", 1200}, DeepReply{"Depth100000", 100000},
                                           DeepReply{"Depth600000", 600000}),
                         [](const ::testing::TestParamInfo<DeepReply>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx::test
