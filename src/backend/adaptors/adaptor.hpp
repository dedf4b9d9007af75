#pragma once
// An adaptor: one kind of system the workbench connects to (a described REST
// service, SQL databases, folders of CSV files). The base holds what every
// kind shares and the two operations through which connections of the kind
// are described and built. Loaded adaptors live in the process-wide ADAPTORS
// registry; connections find theirs by `id`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/model.hpp"
#include "backend/core/temporal.hpp"
#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors {

class Connection;

enum class AdaptorStatus { in_progress, published, on_hold };

[[nodiscard]] std::string_view to_string(AdaptorStatus status) noexcept;

// The named values a kind's make_connection takes ("id", "name",
// "max_threads", ...), each kind reading the names it declares.
using ConnectionParams = ValueMap;

class Adaptor {
 public:
  Adaptor();
  virtual ~Adaptor() = default;

  std::string name;
  std::string id;  // a new identifier unless given
  std::string description;
  std::optional<std::string> image_url;
  bool multithreading_enabled = false;
  std::int64_t schema_version = 1;
  AdaptorStatus status = AdaptorStatus::in_progress;
  DateTime created_at;
  DateTime updated_at;

  // "API Adaptor", "Database Adaptor" or "CSV Adaptor".
  [[nodiscard]] virtual std::string_view type_name() const = 0;
  // The keys of the inputs the connection form asks for.
  [[nodiscard]] virtual std::vector<std::string> connection_inputs() const = 0;
  // A new, unopened connection of the kind, bound to this adaptor.
  [[nodiscard]] virtual std::shared_ptr<Connection> make_connection(const ConnectionParams& params) const = 0;

  // The kind's declared form (adaptor_schema.hpp builds it).
  [[nodiscard]] virtual const model::SchemaBase& kind_schema() const = 0;
  [[nodiscard]] Value to_json() const;
  // Fills this adaptor from its JSON form through kind_schema(); throws
  // ModelValidationError with every issue. Kinds that complete themselves
  // once read (links, folders) extend it.
  virtual void read_json(const Value& v);
};

// Any kind of adaptor.
using AdaptorUnion = Adaptor;
using AdaptorPtr = std::shared_ptr<Adaptor>;

}  // namespace vx::adaptors
