/*
 * Serves two HTTP endpoints for tests: one issues tokens, the other checks them. On the issuing
 * side, claims are base64url-encoded, signed with HMAC-SHA256 and recorded under a lock. On the
 * checking side, a token is split at its dots, decoded, tested for expiry and then verified with
 * the secret or with an RSA key built through OpenSSL. Each route keeps its state in a shared
 * pointer that its handler also holds. The issuing state may change between requests and is
 * guarded by a mutex, while the checking state is filled before its route is registered and only
 * read afterwards.
 */
#include "support/token_routes.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <httplib.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vx::test {

namespace {

using nlohmann::json;

// Packs three bytes into 24 bits and emits them as four 6-bit digits. A short tail gives fewer
// digits and no "=": "Ma" (0x4D 0x61) becomes v = 0x4D6100, digits 19, 22, 4, hence "TWE".
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Takes both the URL-safe and the standard alphabet and stops at the first "=". Any other
// character yields nullopt, whereas empty text yields an empty string.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-' || c == '+') v = 62;
    if (c == '_' || c == '/') v = 63;
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    // Old bits are left to shift out of the top, which is well defined for unsigned. At most the
    // low 12 bits are still needed here.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TWE": after T and W the buffer is 1238 with 12 bits, and 1238 >> 4 = 77, "M". E makes
      // it 79236 with 10 bits, whose shift by 2 masks to 97, "a". The two bits left over are
      // dropped.
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Returns the raw 32-byte digest, not hex, so it can be encoded into a token or compared with a
// decoded signature.
std::string hmac_sha256(std::string_view data, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

struct Parts {
  std::string signed_part;  // header "." payload
  json header;
  json claims;
  std::string signature;
};

std::optional<Parts> split(std::string_view token) {
  const auto first = token.find('.');
  // Carries npos through, so a single test covers a missing first or second dot. A third dot would
  // land in the signature, where decoding refuses it.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto header = base64url_decode(token.substr(0, first));
  auto claims = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  Parts parts;
  // Kept exactly as received, because the signature covers the encoded text; dumping the parsed
  // JSON again could give different bytes.
  parts.signed_part = std::string(token.substr(0, second));
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // check below.
  parts.header = json::parse(*header, nullptr, false);
  parts.claims = json::parse(*claims, nullptr, false);
  parts.signature = std::move(*signature);
  if (!parts.header.is_object() || !parts.claims.is_object()) return std::nullopt;
  return parts;
}

std::int64_t epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads modulus and exponent as big-endian bytes. The result is null when OpenSSL refuses them,
// and the caller must test for that.
Pkey rsa_public_key(const std::string& n, const std::string& e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // The builder refers to the BIGNUMs until OSSL_PARAM_BLD_to_param runs, so they may be freed
  // only after that.
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || params == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_n);
  BN_free(bn_e);
  return Pkey(key);
}

bool rs256_verifies(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Success is exactly 1; a mismatch gives 0 and errors may be negative, so a plain truth test
  // would accept some failures.
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

// The claims are encoded as given, without parsing, so a caller can sign text that is not valid
// JSON.
std::string mint_hs256(std::string_view claims_json, std::string_view secret) {
  const std::string signed_part =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims_json);
  return signed_part + "." + base64url_encode(hmac_sha256(signed_part, secret));
}

std::string jwt_payload(std::string_view token) {
  const auto parts = split(token);
  // The payload is parsed and dumped again, so whitespace and key order may differ from what was
  // signed. A token that split refuses gives an empty string.
  return parts ? parts->claims.dump() : std::string();
}

// --- LoginRoute ----------------------------------------------------------------

struct LoginRoute::State {
  std::string secret = "vx-login-route-secret";
  std::mutex mutex;
  std::optional<std::chrono::seconds> exp_in = std::chrono::seconds(3600);
  std::optional<std::string> plain_token;
  std::optional<std::string> expires_in;
  std::optional<int> failure;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> issued;

  // Holds the lock throughout, so one answer sees one consistent set of settings and concurrent
  // requests get different counters.
  FixtureAnswer answer() {
    std::lock_guard lock(mutex);
    FixtureAnswer out;
    // A failure wins over the token settings and adds nothing to `issued`, so the counter does not
    // advance.
    if (failure) {
      out = FixtureAnswer::json(R"({"error": "login refused"})", *failure);
    } else {
      std::string token;
      if (plain_token) {
        token = *plain_token;
      } else {
        // The counter follows all issued tokens, plain ones included: after one plain token, the
        // first minted one carries n = 2.
        json claims = {{"sub", "vx-user"}, {"n", issued.size() + 1}};
        if (exp_in) claims["exp"] = epoch_seconds() + exp_in->count();
        token = mint_hs256(claims.dump(), secret);
      }
      issued.push_back(token);
      std::string body = R"({"token": )" + json(token).dump();
      // Pasted in unquoted, so the test picks the JSON type: 3600 sends a number, "3600" with its
      // quotes a string.
      if (expires_in) body += R"(, "expires_in": )" + *expires_in;
      out = FixtureAnswer::json(body + "}");
    }
    // Applies to failures as well. The delay is only recorded here, not slept through under the
    // lock.
    out.header_delay = delay;
    return out;
  }
};

LoginRoute::LoginRoute(FixtureService& service, std::string path, FixtureHost host)
    : state_(std::make_shared<State>()) {
  service.route(host, "POST", path, [state = state_](const FixtureRequest&) { return state->answer(); });
}

void LoginRoute::set_exp_in(std::optional<std::chrono::seconds> exp_in) {
  std::lock_guard lock(state_->mutex);
  state_->exp_in = exp_in;
}

void LoginRoute::set_plain_token(std::optional<std::string> token) {
  std::lock_guard lock(state_->mutex);
  state_->plain_token = std::move(token);
}

void LoginRoute::set_expires_in(std::optional<std::string> json_value) {
  std::lock_guard lock(state_->mutex);
  state_->expires_in = std::move(json_value);
}

void LoginRoute::set_failure(std::optional<int> status) {
  std::lock_guard lock(state_->mutex);
  state_->failure = status;
}

void LoginRoute::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

// Needs no lock: no setter changes the secret. The reference is valid only while the state lives.
const std::string& LoginRoute::secret() const { return state_->secret; }

std::vector<std::string> LoginRoute::issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

// --- ProtectedRoute ------------------------------------------------------------

struct ProtectedRoute::State {
  std::map<std::string, Pkey> rsa_keys;  // by "kid"
  std::optional<std::string> hs256_secret;

  // Expiry is checked before the signature, and a token without a numeric `exp` is refused.
  bool accepts(std::string_view token) const {
    const auto parts = split(token);
    if (!parts) return false;
    const auto exp = parts->claims.find("exp");
    // Compared as double so fractional times work. At second 1000, an `exp` of 1000 is refused and
    // 1000.5 still passes.
    if (exp == parts->claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(epoch_seconds())) {
      return false;
    }
    const std::string alg = parts->header.value("alg", "");
    // Without a configured secret, an HS256 token falls through to the next line and is refused.
    if (alg == "HS256" && hs256_secret) return hmac_sha256(parts->signed_part, *hs256_secret) == parts->signature;
    if (alg != "RS256") return false;
    // A token without "kid" looks up the empty name, which matches a key listed without one.
    const auto key = rsa_keys.find(parts->header.value("kid", ""));
    return key != rsa_keys.end() && rs256_verifies(key->second.get(), parts->signed_part, parts->signature);
  }
};

ProtectedRoute::ProtectedRoute(FixtureService& service, const std::string& path, Keys keys, FixtureHost host)
    : state_(std::make_shared<State>()) {
  state_->hs256_secret = std::move(keys.hs256_secret);
  if (keys.jwks_url) {
    // "http://host:port/jwks" -> a client of "http://host:port" and the path.
    const auto slash = keys.jwks_url->find('/', keys.jwks_url->find("://") + 3);
    // If the URL has no path, `slash` is npos: substr then takes the whole URL and the request
    // goes to "/".
    httplib::Client client(keys.jwks_url->substr(0, slash));
    const auto reply = client.Get(slash == std::string::npos ? "/" : keys.jwks_url->substr(slash));
    if (!reply || reply->status != 200) throw std::runtime_error("no key set at " + *keys.jwks_url);
    const json key_set = json::parse(reply->body);
    for (const auto& key : key_set.at("keys")) {
      auto n = base64url_decode(key.at("n").get<std::string>());
      auto e = base64url_decode(key.at("e").get<std::string>());
      if (!n || !e) continue;
      // emplace keeps the first key when a "kid" repeats. Keys OpenSSL refuses are skipped.
      if (auto pkey = rsa_public_key(*n, *e)) state_->rsa_keys.emplace(key.value("kid", ""), std::move(pkey));
    }
    if (state_->rsa_keys.empty()) throw std::runtime_error("no RSA key in " + *keys.jwks_url);
  }
  // Registered last, so a failed key fetch throws before any handler exists, and the handler sees
  // a complete key map.
  service.route(host, "GET", path, [state = state_, delay = keys.delay](const FixtureRequest& request) {
    const std::string authorization = request.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    const bool let_in = authorization.starts_with(kBearer) && state->accepts(authorization.substr(kBearer.size()));
    FixtureAnswer answer =
        let_in ? FixtureAnswer::json(R"({"ok": true})") : FixtureAnswer::json(R"({"error": "unauthorized"})", 401);
    answer.header_delay = delay;
    return answer;
  });
}

ProtectedRoute::~ProtectedRoute() = default;

// Runs the same check as the route, without a request or its delay.
bool ProtectedRoute::accepts(std::string_view token) const { return state_->accepts(token); }

}  // namespace vx::test
