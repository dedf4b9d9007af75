#include "backend/util/ssl_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pemerr.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/logging/csv_logging.hpp"
#include "settings/settings.hpp"

namespace vx::ssl_certs {
namespace fs = std::filesystem;

namespace {

// The API runs requests on many threads; certificate work was always one
// request at a time, so it stays that way.
std::recursive_mutex& state_mutex() {
  static std::recursive_mutex m;
  return m;
}
std::optional<fs::path> g_bundle;
// The bundle the current one replaced: a request on another thread may have
// taken its path just before the rebuild and not opened it yet.
std::optional<fs::path> g_previous_bundle;
bool g_initialized = false;
// The certificates folder as it stood when the bundle was built: another
// process (the server, while a run's worker holds its own bundle) may add
// or remove a certificate at any time.
std::string g_folder_state;

bool is_certificate_name(const std::string& name) {
  return name.ends_with(".pem") || name.ends_with(".crt");
}

std::vector<fs::path> certificate_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && is_certificate_name(entry.path().filename().string())) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vx::OSError("[Errno 2] No such file or directory: '" + path.string() + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw vx::OSError("could not read '" + path.string() + "'");
  return ss.str();
}

std::string last_component(std::string_view filename) {
  const size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

std::string iso_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw vx::OSError("cannot stat '" + path.string() + "'");
  std::tm utc{};
  gmtime_r(&st.st_mtim.tv_sec, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  const long micros = st.st_mtim.tv_nsec / 1000;
  if (micros != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out + "+00:00";
}

CertificateInfo describe(const fs::path& path, std::optional<std::string> subject) {
  CertificateInfo info;
  info.filename = path.filename().string();
  info.size = fs::file_size(path);
  info.uploaded_at = iso_mtime(path);
  info.subject = std::move(subject);
  return info;
}

// Bundles and half-written files carry the id of the process that made
// them, so a start can tell what a killed process left from what another
// running instance still uses.
std::string owner_tag() { return std::to_string(::getpid()) + "_"; }

// The process whose id starts `text` is running.
bool owner_alive(std::string_view text) {
  const long pid = std::atol(std::string(text).c_str());
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

fs::path make_temp_bundle(std::FILE** out) {
  const fs::path dir = bundles_dir();
  fs::create_directories(dir);
  std::string tmpl = (dir / (".vx_ca_bundle_" + owner_tag() + "XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw vx::OSError("cannot create a temporary CA bundle in " + dir.string());
  *out = ::fdopen(fd, "wb");
  if (!*out) {
    ::close(fd);
    throw vx::OSError("cannot open the temporary CA bundle " + tmpl);
  }
  return tmpl;
}

// The finished bundle's name: the temporary one without its leading dot,
// with the extension clients look for.
fs::path publish_bundle(const fs::path& temp) {
  const fs::path final_path = temp.parent_path() / (temp.filename().string().substr(1) + ".pem");
  fs::rename(temp, final_path);
  return final_path;
}

std::string read_limited(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > vx::input_limits().max_certificate_bytes) {
    throw vx::ValueError("larger than " + std::to_string(vx::input_limits().max_certificate_bytes) + " bytes");
  }
  return read_file(path);
}

// Bundles and temporary files left by processes that are gone: a process
// killed while writing leaves them behind. Bundles are
// "[.]vx_ca_bundle_<pid>_...", certificates being written
// ".<name>.tmp-<pid>-..." (write_file_atomic's names).
void remove_stale_files() {
  std::error_code ec;
  auto sweep = [&](const fs::path& dir, auto&& owner_of) {
    if (!fs::is_directory(dir, ec)) return;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      const std::optional<std::string_view> owner = owner_of(name);
      if (owner && !owner_alive(*owner)) fs::remove(entry.path(), ec);
    }
  };
  sweep(bundles_dir(), [](const std::string& name) -> std::optional<std::string_view> {
    const std::string_view n = std::string_view(name).substr(name.starts_with(".") ? 1 : 0);
    if (!n.starts_with("vx_ca_bundle_")) return std::nullopt;
    return n.substr(13);
  });
  sweep(custom_certs_dir(), [](const std::string& name) -> std::optional<std::string_view> {
    const size_t at = name.rfind(".tmp-");
    if (!name.starts_with(".") || at == std::string::npos) return std::nullopt;
    return std::string_view(name).substr(at + 5);
  });
}

std::optional<fs::path> build_combined_bundle() {
  const fs::path dir = custom_certs_dir();
  if (!fs::is_directory(dir)) return std::nullopt;
  const auto files = certificate_files(dir);
  if (files.empty()) return std::nullopt;

  std::FILE* out = nullptr;
  const fs::path bundle = make_temp_bundle(&out);
  std::vector<std::string> accepted;
  try {
    const std::string defaults = read_file(default_ca_file());
    std::fwrite(defaults.data(), 1, defaults.size(), out);
    for (const auto& file : files) {
      const std::string name = file.filename().string();
      try {
        const std::string text = read_limited(file);
        if (!is_pem_certificates(text)) {
          vx::logger.warning("Skipping " + name + ": does not appear to be a PEM-encoded certificate");
          continue;
        }
        if (!text.starts_with("\n")) std::fputc('\n', out);
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
          throw vx::OSError("write failed");
        }
        accepted.push_back(name);
      } catch (const std::exception& e) {
        vx::logger.warning("Failed to read custom certificate " + file.string() + ": " + e.what());
      }
    }
    if (std::fclose(out) != 0) {
      out = nullptr;
      throw vx::OSError("cannot write " + bundle.string());
    }
    out = nullptr;
    if (accepted.empty()) {
      std::error_code ec;
      fs::remove(bundle, ec);
      return std::nullopt;
    }
    const fs::path published = publish_bundle(bundle);
    std::string names;
    for (const auto& n : accepted) names += (names.empty() ? "" : ", ") + n;
    vx::logger.info("Loaded " + std::to_string(accepted.size()) + " custom CA certificate(s): " + names);
    return published;
  } catch (const std::exception& e) {
    if (out) std::fclose(out);
    std::error_code ec;
    fs::remove(bundle, ec);
    vx::logger.error(std::string("Failed to build combined CA bundle: ") + e.what());
    return std::nullopt;
  }
}

// What tells one state of the certificates folder from another: each
// certificate file's name, size and modification time.
std::string folder_state() {
  std::string out;
  std::error_code ec;
  if (!fs::is_directory(custom_certs_dir(), ec)) return out;
  try {
    for (const fs::path& file : certificate_files(custom_certs_dir())) {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) continue;
      out += file.filename().string() + '\0' + std::to_string(st.st_size) + '\0' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '\n';
    }
  } catch (const fs::filesystem_error&) {
    out += "unreadable";  // changing as the folder does: built again next time
  }
  return out;
}

void point_environment_at(const fs::path& bundle) {
  vx::set_environment("SSL_CERT_FILE", bundle.string());
  vx::set_environment("REQUESTS_CA_BUNDLE", bundle.string());
}

}  // namespace

fs::path custom_certs_dir() { return vx::settings().CONFIG_DIR / "certificates"; }

fs::path bundles_dir() { return vx::settings().CONFIG_DIR / "ca_bundles"; }

void check_certificate_size(std::uint64_t size) {
  const std::uint64_t limit = vx::input_limits().max_certificate_bytes;
  if (size > limit) {
    throw vx::ValueError("Certificate file is too large: the limit is " + std::to_string(limit) + " bytes");
  }
}

bool is_pem_certificates(std::string_view content) {
  if (content.size() > static_cast<size_t>(INT32_MAX)) return false;
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (!bio) return false;
  ERR_clear_error();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // The reader stops at the end of the text ("no start line") or at a block
  // it cannot parse; only the first means every block was a certificate.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  return count > 0 && clean_end;
}

fs::path default_ca_file() {
  // The library's compiled-in default, never SSL_CERT_FILE: that variable
  // may already point at our own bundle.
  fs::path file = X509_get_default_cert_file();
  if (fs::exists(file)) return file;
  return "/etc/ssl/certs/ca-certificates.crt";
}

std::optional<fs::path> combined_bundle_path() {
  std::lock_guard lock(state_mutex());
  return g_bundle;
}

void initialize_custom_certificates() {
  std::lock_guard lock(state_mutex());
  if (g_initialized) return;
  g_initialized = true;
  remove_stale_files();
  const fs::path dir = custom_certs_dir();
  g_folder_state = folder_state();
  if (auto bundle = build_combined_bundle()) {
    g_bundle = bundle;
    point_environment_at(*bundle);
    vx::logger.info("Custom CA certificates loaded from " + dir.string());
  } else {
    vx::logger.debug("No custom CA certificates found in " + dir.string() +
                       " (create this directory and add .pem/.crt files to use custom certificates)");
  }
}

void reload_custom_certificates() {
  std::lock_guard lock(state_mutex());
  // The bundle being replaced stays until the next rebuild; the one it
  // replaced has had a whole rebuild's time to be opened.
  if (g_previous_bundle && g_previous_bundle != g_bundle) {
    std::error_code ec;
    fs::remove(*g_previous_bundle, ec);
  }
  g_previous_bundle = g_bundle;
  g_bundle.reset();
  g_folder_state = folder_state();
  g_bundle = build_combined_bundle();
  if (g_bundle) {
    point_environment_at(*g_bundle);
    vx::logger.info("Custom CA certificates reloaded from " + custom_certs_dir().string());
  } else {
    vx::set_environment("SSL_CERT_FILE", std::nullopt);
    vx::set_environment("REQUESTS_CA_BUNDLE", std::nullopt);
    vx::logger.info("All custom CA certificates removed, using default certificate bundle");
  }
  g_initialized = true;
}

Verification get_ssl_context() {
  std::lock_guard lock(state_mutex());
  // A certificate uploaded or deleted since the bundle was built applies to
  // this request, in whichever process the change was made.
  if (g_initialized && folder_state() != g_folder_state) reload_custom_certificates();
  if (g_bundle && fs::exists(*g_bundle)) return Verification{g_bundle};
  return Verification{};
}

std::optional<std::string> parse_cert_subject(std::string_view content) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t begin = content.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = content.find(kEnd);
  if (end == std::string_view::npos || end < begin) return std::nullopt;
  const std::string block(content.substr(begin, end + kEnd.size() - begin));

  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;

  std::optional<std::string> subject;
  X509_NAME* name = X509_get_subject_name(cert);
  const int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx >= 0) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (len >= 0) subject = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  } else if (name) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long len = BIO_get_mem_data(mem, &data);
      subject = std::string(data, static_cast<size_t>(len));
    }
    BIO_free(mem);
  }
  X509_free(cert);
  return subject;
}

std::vector<CertificateInfo> list_certificates() {
  std::lock_guard lock(state_mutex());
  const fs::path dir = custom_certs_dir();
  fs::create_directories(dir);
  std::vector<CertificateInfo> out;
  for (const auto& file : certificate_files(dir)) {
    std::optional<std::string> subject;
    try {
      subject = parse_cert_subject(read_file(file));
    } catch (const std::exception&) {
    }
    out.push_back(describe(file, std::move(subject)));
  }
  return out;
}

CertificateInfo save_certificate(std::string_view filename, std::string_view content) {
  std::lock_guard lock(state_mutex());
  if (!(filename.ends_with(".pem") || filename.ends_with(".crt"))) {
    throw vx::ValueError("Certificate file must have a .pem or .crt extension");
  }
  const std::string name = last_component(filename);
  if (name.empty() || name.front() == '.') throw vx::ValueError("Invalid filename");
  if (!vx::is_valid_utf8(content)) throw vx::ValueError("Certificate file must be a text file in PEM format");
  check_certificate_size(content.size());
  if (content.find("BEGIN CERTIFICATE") == std::string_view::npos) {
    throw vx::ValueError(
        "File does not appear to be a PEM-encoded certificate. The file must contain a "
        "-----BEGIN CERTIFICATE----- block.");
  }
  if (!is_pem_certificates(content)) {
    throw vx::ValueError(
        "File is not a valid certificate: every -----BEGIN CERTIFICATE----- block must hold an X.509 "
        "certificate in PEM format.");
  }
  const fs::path dir = custom_certs_dir();
  fs::create_directories(dir);
  const fs::path target = dir / name;
  // Written whole under a temporary name, so that a kill half-way never
  // leaves a truncated certificate for the next bundle to load.
  vx::json::write_file_atomic(target, content);
  vx::logger.info("Saved custom CA certificate: " + name);
  reload_custom_certificates();
  return describe(target, parse_cert_subject(content));
}

void delete_certificate(std::string_view filename) {
  std::lock_guard lock(state_mutex());
  const std::string name = last_component(filename);
  if (name.empty() || name.front() == '.') throw vx::ValueError("Invalid filename");
  const fs::path target = custom_certs_dir() / name;
  if (!fs::is_regular_file(target)) {
    throw vx::NotFound("Certificate file not found: " + name);
  }
  fs::remove(target);
  vx::logger.info("Deleted custom CA certificate: " + name);
  reload_custom_certificates();
}

void reset_for_tests() {
  std::lock_guard lock(state_mutex());
  g_bundle.reset();
  g_previous_bundle.reset();
  g_initialized = false;
  g_folder_state.clear();
}

}  // namespace vx::ssl_certs
