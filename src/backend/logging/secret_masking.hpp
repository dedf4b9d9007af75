#pragma once
// One rule for what counts as a secret, and one masked text, for everything
// that writes details to a log, a message or an answer: connection details,
// URLs with credentials and connection strings. A secret never leaves the
// process in clear through these paths.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/value.hpp"

namespace vx {

// What stands in place of a secret in logs and messages.
inline constexpr std::string_view MASKED_SECRET = "***";

// A key names a credential when, in lower case, it contains one of
// "password", "secret", "token", "key", "credential", "pass", "pwd" or
// "private", or is exactly "code" or "connection_string", or it holds
// "auth" ("basic_auth", "authorization", "X-Auth-User") while naming no
// address: "auth_url", "auth_host" and "oauth_root" say where a service
// is, and "author" and "authority" are other words.
[[nodiscard]] bool is_credential_key(std::string_view key);

// A copy of a details mapping in which every non-empty value under a
// credential key is MASKED_SECRET, except connection strings and URLs,
// which keep everything but their password. Nested maps are masked too.
[[nodiscard]] Value mask_details(const Value& details);

// "scheme://user:***@host:port/path" for "scheme://user:pass@host..."; a
// text without a password in its authority comes back unchanged.
[[nodiscard]] std::string mask_url_password(std::string_view url);

// `url` with the password of `stored` in place of its own when its own is
// MASKED_SECRET (a URL edited as it was shown, its host or path changed
// perhaps); none when `url` holds no masked password or `stored` holds no
// password to put there.
[[nodiscard]] std::optional<std::string> restore_url_password(std::string_view url, std::string_view stored);

// Every password of a connection string in each form the drivers take:
// "scheme://user:***@host", the same without a scheme ("user:***@host/db"),
// and every value under a credential key in the key-value forms, quoted or
// not ("host=h password=***", "UID=u;PWD=***;", "…?sslpassword=***"). A
// percent-encoded connection string inside a URL's query ("odbc_connect")
// that holds a secret is masked whole. Text without a secret comes back
// unchanged.
[[nodiscard]] std::string mask_connection_string(std::string_view text);

// The secrets mask_connection_string hides in `text`, each as written and
// as the driver receives it (unquoted, percent-decoded), for masking them
// by value where a message quotes them out of their connection string.
[[nodiscard]] std::vector<std::string> connection_string_secrets(std::string_view text);

// The secrets of a connection's details, for masking by value: each
// non-empty value under a credential key (a whole connection string
// excepted), and the secrets inside every connection string or URL.
[[nodiscard]] std::vector<std::string> connection_secrets(const ValueMap& details);

// Secrets shorter than this are left alone when masking by value: masking a
// two-letter text everywhere would make every message unreadable while
// hiding nothing worth hiding.
inline constexpr std::size_t kMinMaskedSecretLength = 4;

// `text` with every occurrence of each secret of at least
// kMinMaskedSecretLength bytes replaced by `mask`, the longest first. A
// secret is found in every form a text may carry it in: as it is,
// percent-encoded (hex in either case, "+" for a space, any characters
// left unencoded) once, twice or three times over ("%2526"), form-encoded,
// JSON- or Python-escaped ("\u00e4", "\/", surrogate pairs) once or twice,
// markup-escaped ("&amp;", "&#38;", "&#x026;", each character its own way,
// the escape itself percent-encoded in a URL), in either case (the letters
// of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic), as its hex in
// either case, and as its Base64 (standard or URL-safe alphabet, padded or
// not, its lines wrapped or not) or a run of the Base64 of a longer text
// holding it at any of the three alignments (a whole header line encoded),
// the characters that carry part of its bits masked with the run.
[[nodiscard]] std::string mask_secrets(std::string text, std::vector<std::string> secrets,
                                       std::string_view mask = MASKED_SECRET);

// `text` masked as mask_secrets does, or none when it holds no secret in
// any form: a walk over many texts copies none of those it leaves alone.
[[nodiscard]] std::optional<std::string> mask_secrets_if_held(std::string_view text,
                                                              const std::vector<std::string>& secrets,
                                                              std::string_view mask = MASKED_SECRET);

// `text` masked as mask_secrets does, cut at byte `keep`: a secret that
// starts before the cut is masked whole, and nothing after the cut is
// kept, so a secret across the cut never shows in part. The text after
// `keep` is read only to find such secrets.
[[nodiscard]] std::string mask_secrets_head(std::string text, std::size_t keep, const std::vector<std::string>& secrets,
                                            std::string_view mask = MASKED_SECRET);

// The start of `text` masked as mask_secrets masks it, for writing a long
// text out in parts: up to byte `keep`, or past it to the end of a secret
// (in any form) that starts before it, and never inside a UTF-8
// character; with how many bytes of `text` that part stands for. The rest,
// masked later with what follows it, holds no part of a secret the first
// part showed. A secret whose form runs on past the end of `text` is not
// seen: keep back more than the longest form can take.
[[nodiscard]] std::pair<std::string, std::size_t> mask_secrets_prefix(std::string_view text, std::size_t keep,
                                                                      const std::vector<std::string>& secrets,
                                                                      std::string_view mask = MASKED_SECRET);

// The Base64 of `secret` in the standard and the URL-safe alphabet, with
// and without its padding, each once (after the secret itself when
// `with_secret`): the forms an Authorization header or an echo of it takes.
[[nodiscard]] std::vector<std::string> base64_forms_of(std::string_view secret, bool with_secret = false);

// Replaces every occurrence of a non-empty `secret` in `text`, in each of
// the forms mask_secrets finds.
[[nodiscard]] std::string mask_known_secret(std::string text, std::string_view secret);

}  // namespace vx
