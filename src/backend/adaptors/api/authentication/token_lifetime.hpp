#pragma once
// When a fetched token is renewed, and when it really runs out, for the
// three kinds that fetch one. Moments are UTC time points; the log shows
// them in local wall-clock form. A renewal that fails leaves the held token
// in use until it runs out.
//
//   JSON Web Token: runs out at the token's own `exp`; renewed from that
//     moment brought forward by a tenth of the time left when under 600 s
//     are left, else by 5 minutes.
//   OAuth 2.0: runs out `expires_in` in its unit after the answer; renewed
//     from 5 seconds before.
//   Token Auth: runs out a whole-number lifetime in its unit after the
//     answer; renewed from that moment brought forward by a tenth when the
//     lifetime is shorter than 600 s, else by 5 minutes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/value.hpp"

namespace vx {
class Logging;
}

namespace vx::adaptors::api {

using AuthTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when the microseconds are not zero,
// in the machine's local time.
[[nodiscard]] std::string local_moment_text(AuthTime moment);

// The `exp` claim of a JSON Web Token, in seconds since the epoch, from its
// base64url payload; nothing is verified. ValueError when the text is no
// JSON Web Token or has no numeric `exp`.
[[nodiscard]] double jwt_exp_claim(std::string_view token);
// The moment from which a token whose `exp` is `exp` is renewed.
[[nodiscard]] AuthTime jwt_refresh_point(double exp, AuthTime now);
// The moment `exp` itself, from which the token no longer serves.
[[nodiscard]] AuthTime jwt_expiry(double exp);

// The lifetime of an OAuth 2.0 token: none when `expires_in` is null, zero
// or empty text; else a number in `unit` ("seconds", "minutes", "hours").
// ValueError "Unknown expiry unit: <unit>" for another unit, TypeError for
// a lifetime that is not a number.
[[nodiscard]] std::optional<std::chrono::microseconds> oauth2_lifetime(const Value& expires_in, std::string_view unit);
// True without a known end exactly when there is no token; else from 5
// seconds before the end on.
[[nodiscard]] bool oauth2_expired(const std::optional<AuthTime>& expires_at, bool has_token, AuthTime now);

// A Token Auth lifetime as a whole number: a number without its fraction, a
// text holding a whole decimal number (blanks around it allowed).
// ValueError for anything else.
[[nodiscard]] std::int64_t token_auth_whole_lifetime(const Value& lifetime);
// The moments of a Token Auth token: `runs_out` is `lifetime` in `unit`
// (empty: seconds; another unit is warned about in `log` and counts as
// seconds) after `now`; `renew_at` lies the margin before it.
struct TokenAuthEnds {
  AuthTime renew_at;
  AuthTime runs_out;
};
[[nodiscard]] TokenAuthEnds token_auth_ends(std::int64_t lifetime, std::string_view unit, AuthTime now, Logging* log);
// Its `renew_at`.
[[nodiscard]] AuthTime token_auth_expiry(std::int64_t lifetime, std::string_view unit, AuthTime now, Logging* log);

}  // namespace vx::adaptors::api
