#pragma once
// A retry strategy for the HTTP requests of a REST connection. Endpoints
// name one of their adaptor's strategies by `id`; every connection has a
// default strategy of its own. Until the request layer installs the full
// kind, a strategy keeps its stored object and is typed where the adaptor
// and the connection read it.
#include <cstdint>
#include <memory>
#include <string>

#include "backend/adaptors/api/kind_registry.hpp"
#include "backend/core/value.hpp"

namespace vx::adaptors::api {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;

  std::string id;  // a new identifier unless given
  std::string name;
  std::int64_t timeout = 60;  // seconds per request

  // A strategy made in code (a connection's default): its object holds the
  // three members above.
  [[nodiscard]] static std::shared_ptr<RetryStrategy> make(std::string id, std::string name, std::int64_t timeout);

  virtual bool read_json(const Value& v, model::ReadContext& ctx);
  [[nodiscard]] virtual Value to_json() const;

  static const model::UnionBase<RetryStrategy>& model_union();

 protected:
  Value kept_;  // the stored object
};

using RetryStrategyPtr = std::shared_ptr<RetryStrategy>;

// The reader registry of retry strategies: one kind, no tag.
[[nodiscard]] KindRegistry<RetryStrategy>& retry_strategy_kinds();

}  // namespace vx::adaptors::api
