#include "backend/adaptors/proxy.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>

#include "backend/adaptors/folder_name.hpp"
#include "backend/adaptors/proxy_type_traits.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/util/utils.hpp"
#include "encryption/aes.hpp"
#include "settings/settings.hpp"

namespace vx::adaptors {

namespace {

constexpr int kConnectTimeoutMs = 10'000;

bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// RFC 3986 unreserved characters stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An IPv6 literal must be bracketed, or the port would read as part of it.
std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
  return host;
}

std::optional<model::CheckFailure> proxy_name_check(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  if (auto problem = folder_name_problem(v.as_string())) {
    return model::CheckFailure{"Value error, " + *problem, "value_error"};
  }
  return std::nullopt;
}

// Opens a TCP connection to one resolved address; an error text on failure.
std::optional<std::string> try_connect(const addrinfo& ai) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      failure = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kConnectTimeoutMs);
      if (ready == 0) {
        failure = "timed out";
      } else if (ready < 0) {
        failure = std::strerror(errno);
      } else {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) failure = std::strerror(err);
      }
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::string_view to_string(ProxyType type) noexcept {
  switch (type) {
    case ProxyType::HTTP: return "http";
    case ProxyType::HTTPS: return "https";
    case ProxyType::SOCKS4: return "socks4";
    case ProxyType::SOCKS5: return "socks5";
  }
  return "http";
}

Proxy::Proxy() : id(id_generator()), created_at(model::utc_now()), updated_at(created_at) {}

const model::SchemaBase& Proxy::model_schema() {
  static const auto& schema =
      model::Schema<Proxy>::define("Proxy")
          .field("id", &Proxy::id)
          .field("name", &Proxy::name).required().check(model::min_length(1)).check(model::max_length(100))
          .check(model::Check{proxy_name_check})
          .field("host", &Proxy::host).required().check(model::min_length(1)).check(model::max_length(255))
          .field("port", &Proxy::port).required().check(model::ge(1)).check(model::le(65535))
          .field("type", &Proxy::type)
          .field("username", &Proxy::username).never_written().check(model::max_length(255))
          .field("password", &Proxy::password).never_written().check(model::max_length(255))
          .field("description", &Proxy::description).check(model::max_length(500))
          .field("is_active", &Proxy::is_active)
          .field("created_at", &Proxy::created_at).made_per_object()
          .field("updated_at", &Proxy::updated_at).made_per_object()
          .computed("url", [](const Proxy& p) { return Value(p.public_url()); })
          .computed("encrypted_credentials",
                    [](const Proxy& p) {
                      auto text = p.encrypted_credentials();
                      return text ? Value(*text) : Value();
                    })
          .computed("directory", [](const Proxy& p) { return Value(p.directory().string()); })
          .computed("json_filepath", [](const Proxy& p) { return Value(p.json_filepath().string()); })
          .computed("has_auth", [](const Proxy& p) { return Value(p.has_auth()); });
  return schema;
}

bool Proxy::has_auth() const { return filled(username) && filled(password); }

std::string Proxy::url() const {
  std::string out(adaptors::to_string(type));
  out += "://";
  if (has_auth()) out += percent_encode(*username) + ":" + percent_encode(*password) + "@";
  return out + url_host(host) + ":" + std::to_string(port);
}

std::string Proxy::public_url() const {
  return std::string(adaptors::to_string(type)) + "://" + url_host(host) + ":" + std::to_string(port);
}

std::optional<std::string> Proxy::encrypted_credentials() const {
  if (!has_auth()) return std::nullopt;
  Value plain = Value::map();
  plain.as_map().set(Value("username"), Value(*username));
  plain.as_map().set(Value("password"), Value(*password));
  // One line, ", " and ": ", non-ASCII as \u escapes: the form other
  // installations' readers of this file expect.
  return encrypted_to_text(encrypt_data(json::dump(plain)));
}

std::filesystem::path Proxy::directory() const { return folder_inside(settings().PROXIES, name, "proxy"); }

std::filesystem::path Proxy::json_filepath() const { return directory() / "proxy.json"; }

Value Proxy::to_json() const { return model::to_value(*this); }

Value Proxy::public_json() const {
  Value v = to_json();
  v.as_map().erase(Value("encrypted_credentials"));
  return v;
}

void Proxy::save() {
  const auto dir = directory();
  std::filesystem::create_directories(dir);
  updated_at = model::utc_now();
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  json::write_file_atomic(json_filepath(), json::dump(to_json(), options));
}

void Proxy::remove() const {
  std::error_code ec;
  std::filesystem::path dir;
  try {
    dir = directory();
  } catch (const Error&) {
    return;
  }
  if (std::filesystem::exists(dir, ec)) std::filesystem::remove_all(dir, ec);
}

bool Proxy::test_connection(Logging* log) const {
  Logging& out = log ? *log : logger.get();
  std::string failure;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    failure = ::gai_strerror(rc);
  } else {
    failure = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      auto problem = try_connect(*ai);
      if (!problem) {
        ::freeaddrinfo(found);
        return true;
      }
      failure = *problem;
    }
    ::freeaddrinfo(found);
  }
  out.error("Proxy connection test failed: " + failure);
  out.info(stack_trace());
  return false;
}

std::shared_ptr<Proxy> Proxy::load_from_json(const Value& json_data) {
  Value input = json_data;
  if (json_data.is_map()) {
    input = Value::map();
    for (const auto& [k, v] : json_data.as_map()) input.as_map().set(k, v);
    const Value* encrypted = input.as_map().find(std::string_view("encrypted_credentials"));
    if (encrypted != nullptr) {
      const Value taken = *encrypted;
      input.as_map().erase(Value("encrypted_credentials"));
      if (taken.truthy()) {
        if (!taken.is_string()) throw TypeError("encrypted_credentials must be a text");
        const Value credentials = json::parse(decrypt_text(taken.as_string()));
        if (!credentials.is_map()) throw ValueError("Encrypted credentials do not hold a JSON object.");
        for (const char* key : {"username", "password"}) {
          const Value* found = credentials.as_map().find(std::string_view(key));
          input.as_map().set(Value(key), found ? *found : Value());
        }
      }
    }
  }
  return std::make_shared<Proxy>(model::from_value<Proxy>(input));
}

std::shared_ptr<Proxy> Proxy::load_from_file(const std::filesystem::path& filepath) {
  std::error_code ec;
  if (!std::filesystem::exists(filepath, ec)) return nullptr;
  try {
    return load_from_json(json::parse_file(filepath));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Proxy::to_string() const {
  std::string shown(adaptors::to_string(type));
  shown += "://";
  if (has_auth()) shown += percent_encode(*username) + ":" + std::string(MASKED_SECRET) + "@";
  shown += url_host(host) + ":" + std::to_string(port);
  return name + " (" + shown + ")";
}

std::string Proxy::repr() const {
  return "Proxy(id=" + id + ", name=" + name + ", type=" + std::string(adaptors::to_string(type)) + ", host=" + host +
         ", port=" + std::to_string(port) + ")";
}

}  // namespace vx::adaptors
