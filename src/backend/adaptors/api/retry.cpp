#include "backend/adaptors/api/retry.hpp"

#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/exceptions.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/utils.hpp"

namespace vx::adaptors::api {

std::shared_ptr<RetryStrategy> RetryStrategy::make(std::string id, std::string name, std::int64_t timeout) {
  auto s = std::make_shared<RetryStrategy>();
  s->id = std::move(id);
  s->name = std::move(name);
  s->timeout = timeout;
  return s;
}

std::shared_ptr<RetryStrategy> RetryStrategy::no_retry(std::int64_t timeout) {
  return make("no-retry", "No Retry Strategy", timeout);
}

const model::SchemaBase& RetryStrategy::model_schema() {
  using R = RetryStrategy;
  static const auto& schema = model::Schema<R>::define("RetryStrategy")
                                  .field("id", &R::id)
                                  .required()
                                  .field("name", &R::name)
                                  .required()
                                  .field("total", &R::total)
                                  .required()
                                  .field("status_forcelist", &R::status_forcelist)
                                  .required()
                                  .field("backoff_max", &R::backoff_max)
                                  .required()
                                  .field("backoff_factor", &R::backoff_factor)
                                  .required()
                                  .field("timeout", &R::timeout)
                                  .field("retry_timeouts", &R::retry_timeouts)
                                  .field("is_server_timeout", &R::is_server_timeout)
                                  .field("schema_version", &R::schema_version);
  return schema;
}

bool RetryStrategy::read_json(const Value& v, model::ReadContext& ctx) {
  return model_schema().read_into(this, v, ctx);
}

Value RetryStrategy::to_json() const { return model_schema().write(this); }

HTTPResponse RetryStrategy::request(APIConnection&, Logging&, const RetryStopCheck&, RequestArguments,
                                    const RetryRequestOptions&) const {
  throw NotImplementedError("Sending requests is not available yet.");
}

void RetryStrategy::interruptible_sleep(double, const RetryStopCheck&) {}

double RetryStrategy::backoff_time(std::int64_t) const { return 0.0; }

std::string RetryStrategy::backoff_text(std::int64_t) const { return "0.0"; }

void RetryStrategy::update(std::string, std::int64_t, std::vector<std::int64_t>, std::int64_t, double, std::int64_t,
                           bool, const formula::ExpressionRecord*) {}

void RetryStrategy::set_clock_for_tests(std::shared_ptr<RetryClock>) {}

std::optional<double> retry_after_seconds(std::string_view, std::chrono::system_clock::time_point) {
  return std::nullopt;
}

KindRegistry<RetryStrategy>& retry_strategy_kinds() {
  static auto* registry = new KindRegistry<RetryStrategy>(
      "RetryStrategy", "", {"RetryStrategy"}, [](const std::string&) { return std::make_shared<RetryStrategy>(); });
  return *registry;
}

const model::UnionBase<RetryStrategy>& RetryStrategy::model_union() { return retry_strategy_kinds(); }

}  // namespace vx::adaptors::api
