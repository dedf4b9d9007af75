/*
 * Encrypts and decrypts byte strings with AES in EAX mode, and finds, creates or checks the key.
 * Encryption draws a nonce, seals the data and splits the result into nonce, tag and ciphertext;
 * decryption takes that triple and returns plaintext only once the tag verifies. The overloads
 * without a key argument use installation_key, which loads the key once for the process. A key in
 * the variable wins over the key file, which is created when missing and then read back.
 */
#include "encryption/aes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <cryptopp/aes.h>
#include <cryptopp/eax.h>
#include <openssl/rand.h>

#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/secret_variables.hpp"

namespace vx {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 16;

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xAF would be negative and index before the table,
    // hence the cast. That byte gives 0xAF >> 4 = 10, 'a', then 0xAF & 0xF = 15, 'f'.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length is checked first because the loop reads two characters at a time and would run past
// the end of an odd text. An empty text gives an empty string, as the ciphertext of an empty
// plaintext needs.
std::string from_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw ValueError("Non-hexadecimal digit found");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

const CryptoPP::byte* bytes_of(std::string_view s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Failure throws rather than returning the zero-filled buffer, since nonces and new keys both
  // come from here and must not be predictable or repeat.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw RuntimeError("The system's random source failed");
  }
  return out;
}

// Creates the key file without ever replacing one: the new key is written to
// a private temporary file, then hard-linked into place, which fails when
// another process created the file first (that process's key then wins).
void create_key_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  const std::string text = to_hex(random_bytes(16)) + "\n";
  const fs::path tmp = path.parent_path() / (".secret.key." + to_hex(random_bytes(6)));
  // O_EXCL refuses a name already in use, and mode 0600 applies from creation, so the key is never
  // readable by other users in between.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("Could not create the encryption key file '" + path.string() + "': " + std::strerror(errno));
  // A short write counts as a failure, and fsync comes before the link, so the final name can't
  // come to stand for a half-written key.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    throw OSError("Could not create the encryption key file '" + path.string() + "': " + std::strerror(err));
  }
  // EEXIST is not an error: the temporary file is dropped, and load_installation_key then reads
  // the other process's key through the final name.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    const int link_err = errno;
    ::unlink(tmp.c_str());
    throw OSError("Could not create the encryption key file '" + path.string() + "': " + std::strerror(link_err));
  }
  ::unlink(tmp.c_str());
}

}  // namespace

std::string eax_seal(const AesKey& key, std::string_view nonce, std::string_view header, std::string_view plaintext) {
  if (nonce.empty()) throw ValueError("Nonce cannot be empty in EAX mode");
  CryptoPP::EAX<CryptoPP::AES>::Encryption enc;
  enc.SetKeyWithIV(key.data(), key.size(), bytes_of(nonce), nonce.size());
  // Header, message and tag in separate steps: the one-call form of the
  // library mixes the header into the counter when a header is given.
  if (!header.empty()) enc.Update(bytes_of(header), header.size());
  // Ciphertext, then tag: 5 bytes of plaintext give 21 bytes, the tag starting at offset 5.
  // encrypt_data splits at that offset.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<CryptoPP::byte*>(out.data());
  if (!plaintext.empty()) enc.ProcessData(dst, bytes_of(plaintext), plaintext.size());
  enc.TruncatedFinal(dst + plaintext.size(), kTagSize);
  return out;
}

EncryptedData encrypt_data(std::string_view data, const AesKey& key) {
  EncryptedData result;
  // A new nonce for each call makes equal plaintexts give different ciphertexts; reusing one under
  // the same key would reveal relations between plaintexts.
  result.nonce = random_bytes(kNonceSize);
  std::string sealed = eax_seal(key, result.nonce, {}, data);
  result.tag = sealed.substr(data.size());
  sealed.resize(data.size());
  result.ciphertext = std::move(sealed);
  return result;
}

std::string decrypt_data(const EncryptedData& data, const AesKey& key) {
  if (data.nonce.empty()) throw ValueError("Nonce cannot be empty in EAX mode");
  // Only a full-length tag is accepted: a cut tag would verify fewer bits.
  if (data.tag.size() != kTagSize) throw ValueError("MAC check failed");
  CryptoPP::EAX<CryptoPP::AES>::Decryption dec;
  dec.SetKeyWithIV(key.data(), key.size(), bytes_of(data.nonce), data.nonce.size());
  std::string plain(data.ciphertext.size(), '\0');
  if (!data.ciphertext.empty()) {
    dec.ProcessData(reinterpret_cast<CryptoPP::byte*>(plain.data()), bytes_of(data.ciphertext), data.ciphertext.size());
  }
  // The plaintext exists by now but isn't authenticated yet. A wrong key or an altered nonce, tag
  // or ciphertext ends in the exception, and nothing is returned.
  const bool ok = dec.TruncatedVerify(bytes_of(data.tag), kTagSize);
  if (!ok) throw ValueError("MAC check failed");
  return plain;
}

EncryptedData encrypt_data(std::string_view data) { return encrypt_data(data, installation_key()); }

std::string decrypt_data(const EncryptedData& data) { return decrypt_data(data, installation_key()); }

std::string decrypt_data(const std::vector<std::string>& parts) {
  if (parts.size() != 3) {
    throw ValueError("Expected 3 parts (nonce, tag, ciphertext), got " + std::to_string(parts.size()));
  }
  return decrypt_data(EncryptedData{parts[0], parts[1], parts[2]});
}

std::string encrypted_to_text(const EncryptedData& data) {
  return to_hex(data.nonce) + "," + to_hex(data.tag) + "," + to_hex(data.ciphertext);
}

EncryptedData encrypted_from_text(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty pieces are kept: "aa,bb," gives three parts with an empty ciphertext, while an empty
  // text gives one part and is refused below.
  while (true) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) {
    throw ValueError("Expected 3 parts (nonce, tag, ciphertext), got " + std::to_string(parts.size()));
  }
  return EncryptedData{from_hex(parts[0]), from_hex(parts[1]), from_hex(parts[2])};
}

std::string encrypt_text(std::string_view plaintext) { return encrypted_to_text(encrypt_data(plaintext)); }

std::string decrypt_text(std::string_view stored) { return decrypt_data(encrypted_from_text(stored)); }

// --- the installation key ---------------------------------------------------

KeySources KeySources::from_process() {
  KeySources s;
  // Out of the environment since the start (secret_variables.hpp).
  s.encryption_key = secret_variable("VX_ENCRYPTION_KEY");
  s.xdg_config_home = get_environment("XDG_CONFIG_HOME");
  s.home = get_environment("HOME");
  return s;
}

AesKey parse_key_hex(std::string_view text, const std::string& where) {
  const std::string_view t = trim(text);
  std::string bytes;
  try {
    // With 32 digits from_hex returns exactly the 16 bytes that memcpy reads below. A wrong length
    // and a wrong digit both end in the same message, which names only the place.
    if (t.size() != 32) throw ValueError("length");
    bytes = from_hex(t);
  } catch (const ValueError&) {
    // The text itself is never shown: it may be a real key with a typo.
    throw ValueError("Malformed encryption key in " + where + ": expected 32 hexadecimal digits");
  }
  AesKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

fs::path key_file_path(const KeySources& sources) {
  if (sources.xdg_config_home && !sources.xdg_config_home->empty()) {
    return fs::path(*sources.xdg_config_home) / "Vexilon" / "secret.key";
  }
  if (sources.home && !sources.home->empty()) return fs::path(*sources.home) / ".config" / "Vexilon" / "secret.key";
  throw ValueError("No encryption key: set VX_ENCRYPTION_KEY, XDG_CONFIG_HOME or HOME");
}

namespace {

AesKey read_key_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw OSError("Could not read the encryption key file '" + path.string() + "'");
  // As ssh does for private keys: a key others can read protects nothing.
  struct stat st {};
  // Tests the bits for group and others: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes. If stat fails, opening the file reports the trouble.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw OSError(std::string("Permissions ") + mode + " for the encryption key file '" + path.string() +
                  "' are too open: other users could read it. Run: chmod 600 '" + path.string() + "'");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Could not read the encryption key file '" + path.string() + "'");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw OSError("Could not read the encryption key file '" + path.string() + "'");
  return parse_key_hex(text, "'" + path.string() + "'");
}

}  // namespace

AesKey load_installation_key(const KeySources& sources) {
  // A malformed variable throws and doesn't fall through to the file, so a typing error can't
  // silently switch the program to another key.
  if (sources.encryption_key) return parse_key_hex(*sources.encryption_key, "VX_ENCRYPTION_KEY");
  const fs::path path = key_file_path(sources);
  std::error_code ec;
  if (!fs::exists(path, ec)) create_key_file(path);
  return read_key_file(path);
}

void check_installation_key(const KeySources& sources) {
  if (sources.encryption_key) {
    (void)parse_key_hex(*sources.encryption_key, "VX_ENCRYPTION_KEY");
    return;
  }
  const fs::path path = key_file_path(sources);
  std::error_code ec;
  // exists also returns false when the path can't be examined; ec is then set, and the read below
  // is tried so that the trouble shows at start-up.
  if (!fs::exists(path, ec) && !ec) return;  // made on first use
  (void)read_key_file(path);
}

const AesKey& installation_key() {
  // Initialised once even when several threads call together. If loading throws, the next call
  // tries again; after a success the key stays fixed.
  static const AesKey key = load_installation_key(KeySources::from_process());
  return key;
}

}  // namespace vx
