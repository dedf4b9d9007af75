/*
 * Turns a stored proxy into the view shown to the frontend and sets the limits for proxy records
 * coming in. ProxyDetail::of copies the displayable members and reduces the password to a
 * character count. The create and update schemas share the same bounds and both pass the name
 * through folder_text_problem, because it ends up as a folder name. The remaining schemas describe
 * an unreadable proxy and the outcome of a connection test.
 */
#include "api/schemas/proxy.hpp"

#include "api/validation.hpp"
#include "backend/adaptors/proxy_type_traits.hpp"
#include "backend/core/model_schema.hpp"

namespace vx::api::schemas {

namespace {

// Counts UTF-8 code points, not bytes, so that the reported length fits what a user typed.
std::int64_t characters(const std::string& s) {
  std::int64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. "né" is the bytes 6E C3 A9: 6E and
  // C3 count, A9 masked with C0 gives 80 and does not, so the result is 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The name becomes the proxy's folder: refused here, naming the field,
// before anything is stored.
std::optional<std::string> folder_text_problem(const Value& v) {
  // A null name, which the optional member of ProxyUpdate can hold, is not text and raises no
  // problem here.
  if (!v.is_string()) return std::nullopt;
  return path_text_problem(v.as_string());
}

}  // namespace

// The copy is written out member by member, so a new member of ProxyDetail stays at its default
// until it is added here, and it needs a line in model_schema as well.
ProxyDetail ProxyDetail::of(const adaptors::Proxy& p) {
  ProxyDetail d;
  d.id = p.id;
  d.name = p.name;
  d.host = p.host;
  d.port = p.port;
  d.type = p.type;
  d.description = p.description;
  d.is_active = p.is_active;
  d.has_auth = p.has_auth();
  d.username = p.username;
  // The password itself must not be copied into the view. A password that is present but empty
  // also gives 0, so the length alone does not tell it from a missing one; a three-letter ASCII
  // password gives 3.
  d.password_length = p.password ? characters(*p.password) : 0;
  d.created_at = p.created_at;
  d.updated_at = p.updated_at;
  return d;
}

// The fields not marked required are the three whose members are optional: description, username
// and password_length.
const model::SchemaBase& ProxyDetail::model_schema() {
  using C = ProxyDetail;
  static const auto& schema = model::Schema<C>::define("ProxyDetail")
                                  .field("id", &C::id).required()
                                  .field("name", &C::name).required()
                                  .field("host", &C::host).required()
                                  .field("port", &C::port).required()
                                  .field("type", &C::type).required()
                                  .field("description", &C::description)
                                  .field("is_active", &C::is_active).required()
                                  .field("has_auth", &C::has_auth).required()
                                  .field("username", &C::username)
                                  .field("password_length", &C::password_length)
                                  .field("created_at", &C::created_at).required()
                                  .field("updated_at", &C::updated_at).required();
  return schema;
}

// Only name and errors are required, since little else may be known about a proxy that could not
// be read.
const model::SchemaBase& InvalidProxyDetail::model_schema() {
  using C = InvalidProxyDetail;
  static const auto& schema = model::Schema<C>::define("InvalidProxyDetail")
                                  .field("is_invalid", &C::is_invalid)
                                  .check(model::Check{[](const Value& v) -> std::optional<model::CheckFailure> {
                                    // The flag is a constant marker: true is the one value
                                    // accepted, and false or a value that is not boolean is
                                    // refused. ProxyDetail has no such field, which keeps the two
                                    // kinds of entry apart in a list.
                                    if (v.is_bool() && v.as_bool()) return std::nullopt;
                                    return model::CheckFailure{"Input should be True", "literal_error"};
                                  }})
                                  .field("id", &C::id)
                                  .field("name", &C::name).required()
                                  .field("errors", &C::errors).required()
                                  .field("source_file", &C::source_file);
  return schema;
}

// A port has to be given: the member starts at 0, which lies outside the allowed 1 to 65535. type
// and is_active may be left out, and their members start as HTTP and true. An empty name or host
// fails min_length(1).
const model::SchemaBase& ProxyCreate::model_schema() {
  using C = ProxyCreate;
  static const auto& schema =
      model::Schema<C>::define("ProxyCreate")
          .field("name", &C::name).required().check(model::min_length(1)).check(model::max_length(100)).check(folder_text_problem)
          .describe("Human-readable name for the proxy")
          .field("host", &C::host).required().check(model::min_length(1)).check(model::max_length(255))
          .describe("Proxy server hostname or IP address")
          .field("port", &C::port).required().check(model::ge(1)).check(model::le(65535))
          .describe("Proxy server port")
          .field("type", &C::type).describe("Type of proxy protocol")
          .field("username", &C::username).check(model::max_length(255))
          .describe("Optional username for proxy authentication")
          .field("password", &C::password).check(model::max_length(255))
          .describe("Optional password for proxy authentication")
          .field("description", &C::description).check(model::max_length(500))
          .describe("Optional description of the proxy")
          .field("is_active", &C::is_active).describe("Whether the proxy is active and available for use");
  return schema;
}

// Only id is required, as it selects the proxy; the other members are optional so that a value not
// given can be told from a given one. The bounds repeat those of ProxyCreate and should change
// together with them, or a proxy could be created with a value that an update then refuses.
const model::SchemaBase& ProxyUpdate::model_schema() {
  using C = ProxyUpdate;
  static const auto& schema =
      model::Schema<C>::define("ProxyUpdate")
          .field("id", &C::id).required()
          .field("name", &C::name).check(model::min_length(1)).check(model::max_length(100)).check(folder_text_problem)
          .describe("Human-readable name for the proxy")
          .field("host", &C::host).check(model::min_length(1)).check(model::max_length(255))
          .describe("Proxy server hostname or IP address")
          .field("port", &C::port).check(model::ge(1)).check(model::le(65535)).describe("Proxy server port")
          .field("type", &C::type).describe("Type of proxy protocol")
          .field("username", &C::username).check(model::max_length(255))
          .describe("Optional username for proxy authentication")
          .field("password", &C::password).check(model::max_length(255))
          .describe("Optional password for proxy authentication")
          .field("description", &C::description).check(model::max_length(500))
          .describe("Optional description of the proxy")
          .field("is_active", &C::is_active).describe("Whether the proxy is active and available for use");
  return schema;
}

// success alone is required; message and error start as null and are filled as the outcome needs.
const model::SchemaBase& ProxyTestResponse::model_schema() {
  using C = ProxyTestResponse;
  static const auto& schema = model::Schema<C>::define("ProxyTestResponse")
                                  .field("success", &C::success).required()
                                  .field("message", &C::message)
                                  .field("error", &C::error);
  return schema;
}

}  // namespace vx::api::schemas
