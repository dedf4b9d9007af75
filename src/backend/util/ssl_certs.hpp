#pragma once
// Custom CA certificates: the .pem/.crt files of the certificates folder,
// combined with the default authorities into one bundle that outgoing HTTPS
// trusts (and that SSL_CERT_FILE / REQUESTS_CA_BUNDLE point at).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ssl_certs {

// CONFIG_DIR/certificates: inside the data directory in every mode, so a
// desktop user can write to it.
[[nodiscard]] std::filesystem::path custom_certs_dir();
// CONFIG_DIR/ca_bundles: the combined bundles, each named for the process
// that made it ("vx_ca_bundle_<pid>_<random>.pem").
[[nodiscard]] std::filesystem::path bundles_dir();

// One or more PEM X.509 certificates and nothing OpenSSL cannot read as one.
[[nodiscard]] bool is_pem_certificates(std::string_view content);
// vx::ValueError when `size` is over the certificate limit.
void check_certificate_size(std::uint64_t size);

struct CertificateInfo {
  std::string filename;
  std::uint64_t size = 0;
  std::string uploaded_at;             // ISO 8601 UTC with +00:00
  std::optional<std::string> subject;  // first CN, else RFC 4514 DN
};

// What an outgoing client verifies with: the combined bundle when there is
// one, otherwise the client's default authorities (`ca_bundle` empty).
struct Verification {
  std::optional<std::filesystem::path> ca_bundle;
};

void initialize_custom_certificates();
void reload_custom_certificates();
[[nodiscard]] Verification get_ssl_context();
[[nodiscard]] std::vector<CertificateInfo> list_certificates();
// Refusals are vx::ValueError with the user's message: a wrong extension or
// name, not text, larger than the certificate limit, or not certificates.
CertificateInfo save_certificate(std::string_view filename, std::string_view content);
// vx::ValueError "Invalid filename", vx::NotFound "Certificate file not found: <name>".
void delete_certificate(std::string_view filename);

// Internals, exposed for tests.
[[nodiscard]] std::optional<std::string> parse_cert_subject(std::string_view content);
[[nodiscard]] std::optional<std::filesystem::path> combined_bundle_path();
[[nodiscard]] std::filesystem::path default_ca_file();
// Testing only: back to the state of a fresh process.
void reset_for_tests();

}  // namespace vx::ssl_certs
