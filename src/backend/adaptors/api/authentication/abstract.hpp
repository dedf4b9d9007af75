#pragma once
// How a connection of a REST adaptor authenticates: the scheme, stored in
// the adaptor file and shared by every connection of that adaptor, and the
// per-connection applier it makes, which holds the run-time state (a
// fetched token and its expiry) and writes the credentials into the
// connection's request parts and variables before each request.
//
// The six scheme kinds live beside this file (none, basic, bearer,
// json_web_token, oauth2, token_auth); list.hpp reads them by `type_name`.
//
//   auto scheme = adaptor->find_auth_scheme(connection->auth_scheme_id);
//   connection->authentication = scheme->apply_to_connection(*connection, &log, credentials);
//   connection->authentication->apply();   // before every request
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"

namespace vx {
class Logging;
}

namespace vx::model {
class ReadContext;
class SchemaBase;
template <class Base>
class UnionBase;
}  // namespace vx::model

namespace vx::adaptors::api {

class APIAdaptor;
class APIConnection;
class AuthenticationApplier;
struct Endpoint;

// A token endpoint a scheme names by id or identifier, resolved inside the
// adaptor on first need and kept once found. Schemes are shared by every
// connection of their adaptor, so resolving and reading take a lock.
class EndpointLink {
 public:
  // Looks `id` up while nothing is linked yet; an id that names nothing
  // leaves the link empty, to be tried again next time.
  void resolve(const APIAdaptor& adaptor, const std::optional<std::string>& id) const;
  [[nodiscard]] const Endpoint* get() const;

 private:
  mutable std::mutex mutex_;
  mutable const Endpoint* endpoint_ = nullptr;  // the adaptor's own, never owned
};

class AuthenticationScheme : public std::enable_shared_from_this<AuthenticationScheme> {
 public:
  AuthenticationScheme();
  virtual ~AuthenticationScheme();
  AuthenticationScheme(const AuthenticationScheme&) = delete;
  AuthenticationScheme& operator=(const AuthenticationScheme&) = delete;

  // --- stored fields (written in this order, the kind's own between
  // connection_fields and schema_version) ---
  std::string id;  // a fresh identifier for each new scheme
  std::string name = "Auth Scheme";
  // The connection details the kind needs; each kind gives its default and
  // some fix how many there are.
  std::vector<std::string> connection_fields;
  std::int64_t schema_version = 1;

  // The kind, which is also the stored `type_name`.
  [[nodiscard]] virtual std::string_view type_name() const noexcept = 0;

  // The applier of this scheme for `connection`, given the details that
  // `connection_fields` names and the connection holds, in that order.
  // The base makes none; the kinds with credentials make theirs. Sends
  // nothing: token kinds fetch when `apply` first needs a token.
  [[nodiscard]] virtual std::shared_ptr<AuthenticationApplier> apply_to_connection(APIConnection& connection,
                                                                                   Logging* logger,
                                                                                   const ValueMap& credentials) const;
  // Resolves the kind's token endpoints inside `adaptor` while they are
  // unset; the base has none. Safe while requests of other connections run.
  virtual void load_endpoint_references(const APIAdaptor& adaptor) const;

  // --- stored form ---
  // Reads the kind's fields; false when invalid (the issues go to `ctx`).
  virtual bool read_json(const Value& stored, model::ReadContext& ctx) = 0;
  // The kind's fields in their order. A scheme read from a file writes the
  // fields that file gave it (and its id), so an adaptor file is written
  // back as it was read; a scheme made in code writes every field.
  [[nodiscard]] virtual Value to_json() const = 0;

  // Schemes of any kind, read by `type_name` (list.hpp).
  static const model::UnionBase<AuthenticationScheme>& model_union();

 protected:
  // Reading and writing through the kind's schema; `self` is the kind's
  // object.
  bool read_stored(const model::SchemaBase& schema, void* self, const Value& stored, model::ReadContext& ctx);
  [[nodiscard]] Value written(const model::SchemaBase& schema, const void* self) const;

 private:
  bool from_file_ = false;
  std::unordered_set<std::string> stored_keys_;
};

// The stored-form plumbing of one kind `Self`, which declares
// `static const model::SchemaBase& model_schema()`.
template <class Self>
class SchemeKind : public AuthenticationScheme {
 public:
  bool read_json(const Value& stored, model::ReadContext& ctx) override {
    return read_stored(Self::model_schema(), static_cast<Self*>(this), stored, ctx);
  }
  [[nodiscard]] Value to_json() const override {
    return written(Self::model_schema(), static_cast<const Self*>(this));
  }
  [[nodiscard]] std::string_view type_name() const noexcept override { return Self::kTypeName; }
};

using AuthenticationSchemePtr = std::shared_ptr<AuthenticationScheme>;

}  // namespace vx::adaptors::api
