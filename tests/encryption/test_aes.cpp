/*
 * Checks EAX encryption, the text form of its results, and loading of the installation key.
 * Vectors from a tab-separated fixture are decoded from hex and compared with the sealing
 * function's output, while the later encryption tests make their own data with encrypt_data under
 * one shared key and see whether decrypt_data restores or refuses it. The key tests describe their
 * sources in a KeySources value and work inside a temporary directory. Refusals are told apart by
 * exception type and, where it matters, by message text.
 */
#include "encryption/aes.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vx::test::read_file;
using vx::test::TempDir;
using vx::test::write_file;

namespace {

// Takes two digits at a time, so "0a1f" becomes the bytes 0x0a and 0x1f. The input needs an even
// number of digits.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The copy has no bound of its own, so bytes must not be longer than the key. A shorter string
// leaves zeros at the end.
vx::AesKey key_of(const std::string& bytes) {
  vx::AesKey k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

struct Vector {
  vx::AesKey key;
  std::string nonce, header, plaintext, ciphertext, tag;
};

// The EAX paper's vectors and a table made with another EAX implementation
// (tests/fixtures/aes_eax/generate.py).
std::vector<Vector> load_vectors() {
  std::ifstream in(VX_FIXTURES_DIR "/aes_eax/vectors.tsv");
  std::vector<Vector> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    // getline yields no field after a trailing tab, so a row ending in an empty column comes out
    // short and is padded to six before it is indexed.
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    while (cols.size() < 6) cols.emplace_back();
    out.push_back({key_of(unhex(cols[0])), unhex(cols[1]), unhex(cols[2]), unhex(cols[3]), unhex(cols[4]),
                   unhex(cols[5])});
  }
  return out;
}

const vx::AesKey kKey = key_of(unhex("009e604a6e419cd6a010ed980eea3d8a"));

TEST(AesEax, MatchesPublishedAndReferenceVectors) {
  const auto vectors = load_vectors();
  // An unopened fixture gives an empty list, and the loop below would then pass without checking
  // anything.
  ASSERT_GE(vectors.size(), 20u);
  for (const auto& v : vectors) {
    EXPECT_EQ(vx::eax_seal(v.key, v.nonce, v.header, v.plaintext), v.ciphertext + v.tag);
    // decrypt_data has no header parameter, so vectors with a header are checked by sealing alone.
    // EncryptedData puts the tag before the ciphertext, the reverse of the sealed string.
    if (v.header.empty()) {
      EXPECT_EQ(vx::decrypt_data(vx::EncryptedData{v.nonce, v.tag, v.ciphertext}, v.key), v.plaintext);
    }
  }
}

TEST(AesEax, FreshNonceEveryTimeAndRoundTrip) {
  const std::string data = R"({"user": "a", "password": "s3cr\u00e9t"})";
  const auto a = vx::encrypt_data(data, kKey);
  const auto b = vx::encrypt_data(data, kKey);
  EXPECT_EQ(a.nonce.size(), 16u);
  EXPECT_EQ(a.tag.size(), 16u);
  EXPECT_EQ(a.ciphertext.size(), data.size());
  // Same data and key twice: a repeated nonce would repeat the keystream and show that the
  // plaintexts are equal.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.tag, b.tag);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(vx::decrypt_data(a, kKey), data);
  EXPECT_EQ(vx::decrypt_data(b, kKey), data);
}

TEST(AesEax, StoredTextForm) {
  for (const std::string& data : {std::string(), std::string("x"), std::string(300, 'q')}) {
    const std::string text = vx::encrypted_to_text(vx::encrypt_data(data, kKey));
    // 32 digits of nonce, 32 of tag and two commas make 66, and each data byte adds two digits:
    // 300 bytes give 666 characters.
    EXPECT_EQ(text.size(), 66 + 2 * data.size());
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 2);
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(vx::decrypt_data(vx::encrypted_from_text(text), kKey), data);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(vx::decrypt_data(vx::encrypted_from_text(upper), kKey), data);
  }
  // Empty data leaves the third field empty but keeps its comma, so the parser has to accept a
  // text that ends in one.
  EXPECT_EQ(vx::encrypted_to_text(vx::encrypt_data("", kKey)).back(), ',');
}

TEST(AesEax, EveryChangedBitFailsTheMacCheck) {
  const auto good = vx::encrypt_data("connection details", kKey);
  auto expect_mac_failure = [](const vx::EncryptedData& d, const vx::AesKey& key, const std::string& what) {
    try {
      (void)vx::decrypt_data(d, key);
      ADD_FAILURE() << what << " decrypted";
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "MAC check failed") << what;
    }
  };
  // Pointers to members let one loop cover all three fields: 16 + 16 + 18 bytes, or 400 single-bit
  // changes.
  for (std::string vx::EncryptedData::*part : {&vx::EncryptedData::nonce, &vx::EncryptedData::tag,
                                                &vx::EncryptedData::ciphertext}) {
    for (std::size_t byte = 0; byte < (good.*part).size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        auto bad = good;
        (bad.*part)[byte] = static_cast<char>((bad.*part)[byte] ^ (1 << bit));
        expect_mac_failure(bad, kKey, "bit flip");
      }
    }
  }
  auto short_tag = good;
  // The eight bytes left are still correct, so this fails if the tag is compared just as far as it
  // reaches.
  short_tag.tag.resize(8);
  expect_mac_failure(short_tag, kKey, "short tag");
  auto cut = good;
  cut.ciphertext.pop_back();
  expect_mac_failure(cut, kKey, "cut ciphertext");
  expect_mac_failure(good, key_of(unhex("ffeeddccbbaa99887766554433221100")), "other key");
}

TEST(AesEax, MalformedTriples) {
  // Returns the message, or a marker when nothing was thrown, so a case can demand an error
  // without fixing its wording.
  auto message_of = [](auto&& fn) {
    try {
      fn();
    } catch (const vx::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // The tag is wrong too, so this message shows that the nonce is looked at before the MAC.
  EXPECT_EQ(message_of([] { (void)vx::decrypt_data(vx::EncryptedData{"", std::string(16, 'a'), "x"}, kKey); }),
            "Nonce cannot be empty in EAX mode");
  EXPECT_NE(message_of([] { (void)vx::encrypted_from_text("00,11"); }), "<no error>");
  EXPECT_NE(message_of([] { (void)vx::encrypted_from_text("00,11,22,33"); }), "<no error>");
  EXPECT_NE(message_of([] { (void)vx::encrypted_from_text("zz,11,22"); }), "<no error>");
  EXPECT_NE(message_of([] { (void)vx::decrypt_data(std::vector<std::string>{"a", "b"}); }), "<no error>");
}

TEST(InstallationKey, FromEnvironment) {
  vx::KeySources s;
  // Upper-case digits and a final line feed are accepted.
  s.encryption_key = "000102030405060708090A0B0C0D0E0F\n";
  EXPECT_EQ(vx::load_installation_key(s), kKey);
  // An empty value counts as malformed, not as absent. The others are too short, end in a non-hex
  // digit, or have 34 digits.
  for (const char* bad : {"", "0011", "000102030405060708090a0b0c0d0e0g", "009e604a6e419cd6a010ed980eea3d8a00"}) {
    s.encryption_key = bad;
    try {
      (void)vx::load_installation_key(s);
      ADD_FAILURE() << bad;
    } catch (const vx::ValueError& e) {
      EXPECT_STREQ(e.what(), "Malformed encryption key in VX_ENCRYPTION_KEY: expected 32 hexadecimal digits");
    }
  }
}

TEST(InstallationKey, KeyFileIsCreatedOnceWithPrivateMode) {
  TempDir tmp;
  vx::KeySources s;
  s.home = (tmp / "home").string();
  const fs::path file = tmp / "home/.config/Vexilon/secret.key";
  EXPECT_EQ(vx::key_file_path(s), file);
  const auto first = vx::load_installation_key(s);
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file).size(), 33u);  // 32 hex digits and a line feed
  // The second load must read the stored key; generating again would make earlier ciphertexts
  // undecryptable.
  EXPECT_EQ(vx::load_installation_key(s), first);

  // From here the XDG directory takes precedence over home, which stays set, and no .config part
  // is added to it.
  s.xdg_config_home = (tmp / "xdg").string();
  EXPECT_EQ(vx::key_file_path(s), tmp / "xdg/Vexilon/secret.key");
  // The content is a valid key, so the mode alone can cause the refusal. The later malformed
  // content gets mode 0600 for the same reason: the check must get past the permissions.
  write_file(tmp / "xdg/Vexilon/secret.key", "00112233445566778899aabbccddeeff\n");
  fs::permissions(tmp / "xdg/Vexilon/secret.key", fs::perms(0640));
  try {
    (void)vx::load_installation_key(s);
    ADD_FAILURE() << "a key file the group can read was taken";
  } catch (const vx::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Permissions 0640 for the encryption key file"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("Run: chmod 600 '"), std::string::npos);
  }
  write_file(tmp / "xdg/Vexilon/secret.key", "not a key\n");
  fs::permissions(tmp / "xdg/Vexilon/secret.key", fs::perms(0600));
  try {
    (void)vx::load_installation_key(s);
    ADD_FAILURE();
  } catch (const vx::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Malformed encryption key in"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("not a key"), std::string::npos);  // the content is never shown
  }
  // With no key and no directory to keep one in, loading fails instead of making a key that would
  // be lost.
  vx::KeySources nowhere;
  EXPECT_THROW((void)vx::load_installation_key(nowhere), vx::ValueError);
}

}  // namespace
