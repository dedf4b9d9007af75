#pragma once
// Secrets at rest: AES-128 in EAX mode under the installation's key.
//
// A value is stored as the triple nonce (16 fresh random bytes), tag (16
// bytes) and ciphertext (as long as the plaintext); its text form is the
// three parts in lower-case hexadecimal joined by ",".
//
// The key is configuration of the installation, never part of the program:
// VX_ENCRYPTION_KEY (32 hexadecimal digits), else the key file
// $XDG_CONFIG_HOME/Vexilon/secret.key (or ~/.config/Vexilon/secret.key),
// created with 16 random bytes and mode 0600 on first start. The key is
// never logged, printed or written under the data root; the variable is
// taken out of the process's environment at its start, and a worker is
// handed it through a pipe (secret_variables.hpp).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

using AesKey = std::array<unsigned char, 16>;

// Raw byte strings.
struct EncryptedData {
  std::string nonce;
  std::string tag;
  std::string ciphertext;
  friend bool operator==(const EncryptedData&, const EncryptedData&) = default;
};

// With the installation key.
[[nodiscard]] EncryptedData encrypt_data(std::string_view data);
// Throws vx::ValueError "MAC check failed" when the tag does not verify and
// "Nonce cannot be empty in EAX mode" for an empty nonce.
[[nodiscard]] std::string decrypt_data(const EncryptedData& data);
// The parts as a sequence; anything but exactly three is refused.
[[nodiscard]] std::string decrypt_data(const std::vector<std::string>& parts);

// With an explicit key.
[[nodiscard]] EncryptedData encrypt_data(std::string_view data, const AesKey& key);
[[nodiscard]] std::string decrypt_data(const EncryptedData& data, const AesKey& key);

// The EAX construction itself, with a header (associated data): the
// published test vectors use one. Returns ciphertext followed by the
// 16-byte tag.
[[nodiscard]] std::string eax_seal(const AesKey& key, std::string_view nonce, std::string_view header,
                                   std::string_view plaintext);

// "nonce,tag,ciphertext" in lower-case hex, and back (digits of either case).
[[nodiscard]] std::string encrypted_to_text(const EncryptedData& data);
[[nodiscard]] EncryptedData encrypted_from_text(std::string_view text);
// Convenience for callers that keep the text form: encrypt / decrypt UTF-8.
[[nodiscard]] std::string encrypt_text(std::string_view plaintext);
[[nodiscard]] std::string decrypt_text(std::string_view stored);

// --- the installation key ---------------------------------------------------

struct KeySources {
  std::optional<std::string> encryption_key;   // VX_ENCRYPTION_KEY, as secret_variable reads it
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> home;             // HOME

  [[nodiscard]] static KeySources from_process();
};

// 32 hex digits (surrounding white space ignored); vx::ValueError otherwise.
[[nodiscard]] AesKey parse_key_hex(std::string_view text, const std::string& where);
// Where the key file lives for these sources; vx::ValueError when neither
// XDG_CONFIG_HOME nor HOME names a folder.
[[nodiscard]] std::filesystem::path key_file_path(const KeySources& sources);
// The environment's key, else the key file's, creating the file (mode 0600)
// when it does not exist. Throws vx::ValueError for a malformed key.
[[nodiscard]] AesKey load_installation_key(const KeySources& sources);
// The start-up check of the key source, creating nothing: the environment's
// key must be well-formed, an existing key file readable and well-formed
// (a missing one is made on first use). Throws what loading would throw.
void check_installation_key(const KeySources& sources);
// The process's key, loaded on first use. The entry point calls it at start
// so a malformed key stops the program before anything is served.
[[nodiscard]] const AesKey& installation_key();

}  // namespace vx
