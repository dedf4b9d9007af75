#include "backend/adaptors/api/authentication/token_lifetime.hpp"

#include <cctype>
#include <cmath>

#include "backend/core/base64.hpp"
#include "backend/core/decimal.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "backend/core/local_time.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using Seconds = std::chrono::duration<double>;

// Past this a moment falls outside the calendar the log can show.
constexpr double kLongestLifetimeSeconds = 2.5e11;

microseconds seconds_span(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLongestLifetimeSeconds) {
    throw OverflowError("date value out of range");
  }
  return duration_cast<microseconds>(Seconds(seconds));
}

std::string base64url_to_standard(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

double unit_seconds(std::string_view unit) {
  if (unit == "seconds") return 1;
  if (unit == "minutes") return 60;
  if (unit == "hours") return 3600;
  return 0;
}

}  // namespace

std::string local_moment_text(AuthTime moment) {
  return py_str(local_datetime(std::chrono::time_point_cast<microseconds>(moment)));
}

double jwt_exp_claim(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw ValueError("Not enough segments: the token is not a JSON Web Token");
  }
  Value claims;
  try {
    claims = json::parse(base64_decode(base64url_to_standard(token.substr(first + 1, second - first - 1))));
  } catch (const Error&) {
    throw ValueError("Invalid payload: the token's claims are not readable JSON");
  }
  const Value* exp = claims.is_map() ? claims.as_map().find("exp") : nullptr;
  if (exp == nullptr) throw ValueError("The token has no 'exp' claim");
  if (exp->is_int()) return static_cast<double>(exp->as_int());
  if (exp->is_float()) return exp->as_float();
  throw ValueError("The token's 'exp' claim is not a number");
}

AuthTime jwt_expiry(double exp) { return AuthTime(seconds_span(exp)); }

AuthTime jwt_refresh_point(double exp, AuthTime now) {
  const AuthTime expires = jwt_expiry(exp);
  const double remaining = duration_cast<Seconds>(expires - now).count();
  if (remaining < 600) return expires - seconds_span(remaining * 0.1);
  return expires - std::chrono::minutes(5);
}

std::optional<microseconds> oauth2_lifetime(const Value& expires_in, std::string_view unit) {
  if (!expires_in.truthy()) return std::nullopt;
  const double per_unit = unit_seconds(unit);
  if (per_unit == 0) throw ValueError("Unknown expiry unit: " + std::string(unit));
  double amount = 0;
  if (expires_in.is_bool()) {
    amount = 1;
  } else if (expires_in.is_int()) {
    amount = static_cast<double>(expires_in.as_int());
  } else if (expires_in.is_float()) {
    amount = expires_in.as_float();
  } else if (expires_in.is_decimal()) {
    amount = expires_in.as_decimal().to_double();
  } else {
    throw TypeError("unsupported type for timedelta " + std::string(unit) + " component: " + expires_in.type_name());
  }
  return seconds_span(amount * per_unit);
}

bool oauth2_expired(const std::optional<AuthTime>& expires_at, bool has_token, AuthTime now) {
  if (!expires_at) return !has_token;
  return now >= *expires_at - std::chrono::seconds(5);
}

std::int64_t token_auth_whole_lifetime(const Value& lifetime) {
  if (lifetime.is_bool()) return lifetime.as_bool() ? 1 : 0;
  if (lifetime.is_int()) return lifetime.as_int();
  if (lifetime.is_float()) {
    const double whole = std::trunc(lifetime.as_float());
    if (!std::isfinite(whole) || std::fabs(whole) > kLongestLifetimeSeconds) {
      throw ValueError("cannot convert float " + py_repr(lifetime) + " to integer");
    }
    return static_cast<std::int64_t>(whole);
  }
  if (lifetime.is_string()) {
    std::string_view text = lifetime.as_string();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const bool whole = !digits.empty() && digits.size() <= 12 &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (whole) return std::stoll(std::string(text));
  }
  throw ValueError("invalid literal for int() with base 10: " + py_repr(lifetime));
}

TokenAuthEnds token_auth_ends(std::int64_t lifetime, std::string_view unit, AuthTime now, Logging* log) {
  const std::string_view counted = unit.empty() ? std::string_view("seconds") : unit;
  double per_unit = unit_seconds(counted);
  if (per_unit == 0) {
    if (log != nullptr) log->warning("Unknown expiry unit: " + std::string(unit) + ", defaulting to seconds");
    per_unit = 1;
  }
  const microseconds duration = seconds_span(static_cast<double>(lifetime) * per_unit);
  const microseconds margin =
      duration < std::chrono::seconds(600) ? duration / 10 : microseconds(std::chrono::minutes(5));
  return {.renew_at = now + duration - margin, .runs_out = now + duration};
}

AuthTime token_auth_expiry(std::int64_t lifetime, std::string_view unit, AuthTime now, Logging* log) {
  return token_auth_ends(lifetime, unit, now, log).renew_at;
}

}  // namespace vx::adaptors::api
