#pragma once
// The reply of an endpoint test read the way the endpoint's kind reads
// replies in a run, as the small JSON object the test answers under
// `interpreted`: three common keys (`type`, `success`,
// `response_parameters`), then the kind's own (records of an Extract, the
// count of a Source Count, the token and its lifetime of a Token Auth, ...).
//
//   Value interpreted = build_interpreted_results(endpoint, connection, reply, variables, request, payload);
//
// The records of an Extract (and an Extract Attachment Metadata) page are
// kept as far as the body shown beside them goes: while their list,
// written as the shown body is (indented by two), stays within
// RESPONSE_BODY_LIMIT characters. Rows past that are not read, and
// `records_left_out`, after `record_count`, says how many there were.
//
// A reading that fails becomes {"type": kind, "error": message}; the test
// goes on. Every current secret (the connection's credentials, a token the
// reply hands out) is masked as "***REDACTED***" in `token_value`,
// `token_preview` and `response_parameters`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adaptors/api/test_endpoint/messages.hpp"
#include "backend/core/value.hpp"
#include "backend/projects/variables.hpp"

namespace vx::adaptors::api {

class APIConnection;
struct Endpoint;
struct HTTPResponse;

namespace test_endpoint {

// What stands in the answer for a secret.
inline constexpr std::string_view ANSWER_MASK = "***REDACTED***";

// The interpretation, or its error form; never fails. `formatted_payload`
// is what the write preparation formatted (none for other kinds).
[[nodiscard]] Value build_interpreted_results(const Endpoint& endpoint, APIConnection& connection,
                                              const std::shared_ptr<const HTTPResponse>& http_response,
                                              const std::vector<projects::VariablePtr>& variables,
                                              const test_endpoint::TestEndpointRequest& request,
                                              const Value& formatted_payload);

// The same without the guard and without masking: failures pass on.
[[nodiscard]] Value interpret_by_type(const Endpoint& endpoint, APIConnection& connection,
                                      const std::shared_ptr<const HTTPResponse>& http_response,
                                      const std::vector<projects::VariablePtr>& variables,
                                      const test_endpoint::TestEndpointRequest& request,
                                      const Value& formatted_payload);

// A raw row flattened by field dict paths: the keys of every map found at
// the paths, in path order, the first path that supplies a key winning.
// Paths that fail or find no map are skipped. Never fails.
[[nodiscard]] Value flatten_by_field_dict_paths(const Value& row, const std::vector<std::string>& field_dict_paths);

// What the test dialog can show of any value: null, texts, numbers and
// booleans as they are; lists and maps as they are when they can be written
// as JSON; anything else as its representation text. Never fails.
[[nodiscard]] Value to_display_value(const Value& value);

// A token's preview: null for an empty token, else its text form, cut
// after 80 characters (code points) and then ended with "...".
[[nodiscard]] Value token_preview(const Value& token);

// The secrets a test answer must not show: the connection's current
// credentials and the tokens the tested endpoint's reply hands out (the
// token paths of the token kinds), each as text.
[[nodiscard]] std::vector<std::string> answer_secrets(const Endpoint& endpoint, APIConnection& connection,
                                                      const std::shared_ptr<const HTTPResponse>& http_response,
                                                      const std::vector<projects::VariablePtr>& variables);

// `value` with every secret masked as ANSWER_MASK at any depth: inside
// texts and the keys of maps, a whole non-text value whose text is a
// secret, and every non-empty value under a credential key of a map.
[[nodiscard]] Value mask_answer_secrets(const Value& value, const std::vector<std::string>& secrets);

// mask_answer_secrets made once for many values: a body written piece by
// piece masks each of its scalars and keys with the same secrets.
class AnswerMasker {
 public:
  explicit AnswerMasker(const std::vector<std::string>& secrets);

  [[nodiscard]] bool empty() const noexcept { return values_.empty(); }
  // Whether a number's text could be a secret: a secret made only of the
  // characters numbers are written with.
  [[nodiscard]] bool could_mask_numbers() const noexcept { return numeric_secret_; }
  // `by_key`: also every non-empty value under a credential key, for the
  // parameters a reply was read into. A part that shows no secret is the
  // same value, shared, not a copy: a page of records is mostly such parts.
  [[nodiscard]] Value mask(const Value& v, bool by_key = false) const;
  // masked_answer_key with these secrets.
  [[nodiscard]] std::optional<Value> masked_key(const Value& key) const;
  // A text value masked, or none when it shows no secret.
  [[nodiscard]] std::optional<std::string> masked_text(std::string_view text) const;

 private:
  // `v` masked, or none when masking leaves it as it is.
  [[nodiscard]] std::optional<Value> masked(const Value& v, bool by_key) const;

  std::vector<std::string> values_;
  bool numeric_secret_ = false;
};

// A key of a map in an answer with the secrets it holds masked (a service
// may name a field or a header after a credential), or none when it holds
// none.
[[nodiscard]] std::optional<Value> masked_answer_key(const Value& key, const std::vector<std::string>& secrets);

// `key`, or when `map` holds it already, `key` followed by " (2)", " (3)",
// ...: two keys masked to one text both keep their entries.
[[nodiscard]] Value distinct_answer_key(const ValueMap& map, Value key);

}  // namespace test_endpoint
}  // namespace vx::adaptors::api
