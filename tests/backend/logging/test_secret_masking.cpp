// Masking secrets by value in the forms texts carry them in, and the rule
// that tells a credential's name from an address's. The encoded forms are
// python3's: urllib.parse.quote / quote_plus / urlencode, json.dumps and
// base64.b64encode of the secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/value.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/secret_masking.hpp"

namespace {

constexpr const char* kMask = "***REDACTED FOR LOGGING***";

// Each row: a secret, and a text holding it in one form (the form's origin
// named); the text masked holds the mask where the secret was, and nothing
// of the secret.
TEST(SecretEncodings, ASecretIsMaskedInEveryFormATextCarriesItIn) {
  struct Case {
    const char* form;
    std::string secret;
    std::string text;
    std::string masked;
  } cases[] = {
      {"as it is", "APIKEY/q2=x:Zw", "GET /s?key=APIKEY/q2=x:Zw&n=1", "GET /s?key=***&n=1"},
      {"quote(s, safe='')", "APIKEY/q2=x:Zw", "GET /s?key=APIKEY%2Fq2%3Dx%3AZw&n=1", "GET /s?key=***&n=1"},
      {"quote(s, safe=''), lower-case hex", "APIKEY/q2=x:Zw", "GET /s?key=APIKEY%2fq2%3dx%3aZw&n=1",
       "GET /s?key=***&n=1"},
      {"quote(s)", "APIKEY/q2=x:Zw", "see APIKEY/q2%3Dx%3AZw.", "see ***."},
      {"urlencode", "oaSEC+p/q=0Zq", "grant_type=client_credentials&client_secret=oaSEC%2Bp%2Fq%3D0Zq&x=1",
       "grant_type=client_credentials&client_secret=***&x=1"},
      {"quote_plus", "Sp ace/key 7Zq", "q=Sp+ace%2Fkey+7Zq", "q=***"},
      {"quote(s, safe=''), a space", "Sp ace/key 7Zq", "q=Sp%20ace%2Fkey%207Zq", "q=***"},
      {"quote of UTF-8", "jwtPässwörd-1Zq", "p=jwtP%C3%A4ssw%C3%B6rd-1Zq", "p=***"},
      {"quote of UTF-8, lower-case hex", "jwtPässwörd-1Zq", "p=jwtP%c3%a4ssw%c3%b6rd-1Zq", "p=***"},
      {"json.dumps", "jwtPässwörd-1Zq", R"({"detail": "bad password jwtP\u00e4ssw\u00f6rd-1Zq"})",
       R"({"detail": "bad password ***"})"},
      {"json.dumps, upper-case hex", "jwtPässwörd-1Zq", R"("jwtP\u00E4ssw\u00F6rd-1Zq")", R"("***")"},
      {"json.dumps twice", "jwtPässwörd-1Zq", R"("\"jwtP\\u00e4ssw\\u00f6rd-1Zq\"")", R"("\"***\"")"},
      {"json.dumps, a surrogate pair", "emoji😀Pw-9Zq", R"("emoji\ud83d\ude00Pw-9Zq")", R"("***")"},
      {"json.dumps, a backslash and quotes", "back\\slash'Pw\"3Zq", R"(["back\\slash'Pw\"3Zq"])", R"(["***"])"},
      {"repr, a backslash and quotes", "back\\slash'Pw\"3Zq", R"(['back\\slash\'Pw"3Zq'])", R"(['***'])"},
      {"json.dumps, a run of backslashes", "Pw\\\\x-9Zq", R"("Pw\\\\x-9Zq")", R"("***")"},
      {"json.dumps twice, a run of backslashes", "Pw\\\\x-9Zq", R"("\"Pw\\\\\\\\x-9Zq\"")", R"("\"***\"")"},
      {"twice in one text", "APIKEY/q2=x:Zw", "APIKEY/q2=x:Zw and APIKEY%2Fq2%3Dx%3AZw", "*** and ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(vx::mask_secrets(c.text, {c.secret}), c.masked);
    std::string masked_for_log = c.masked;
    for (std::size_t at = masked_for_log.find("***"); at != std::string::npos;
         at = masked_for_log.find("***", at + std::string(kMask).size())) {
      masked_for_log.replace(at, 3, kMask);
    }
    EXPECT_EQ(vx::mask_secrets(c.text, {c.secret}, kMask), masked_for_log);
    EXPECT_EQ(vx::mask_known_secret(c.text, c.secret), c.masked);
  }
}

// The rows of tests/fixtures/secret_forms/forms.json; none, and a failure,
// when it cannot be read.
nlohmann::json forms_table() {
  std::ifstream in(std::string(VX_FIXTURES_DIR) + "/secret_forms/forms.json");
  EXPECT_TRUE(in.is_open());
  return in.is_open() ? nlohmann::json::parse(in) : nlohmann::json::array();
}

// The forms of tests/fixtures/secret_forms/forms.json, made by generate.py
// beside it with python3's encoders: markup escapes (html.escape,
// xml.sax.saxutils.escape, numeric references of every kind, one form per
// character), percent-encoding once, twice and thrice, the layers combined,
// references without their ";" and with leading zeros past any count, one
// layer's escape written in another's form ("%5Cu0026", "\u0026amp;"),
// and Base64 in both alphabets; each set in a line of markup whose
// neighbours stay as they are. Rows with "secrets" mask several secrets
// whose forms overlap. Rows named "not the secret" hold a text
// that differs in one character, which keeps every character.
TEST(SecretEncodings, EveryFormOfTheFormsTableIsMaskedAndItsNeighboursStay) {
  const nlohmann::json rows = forms_table();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string secret = row.at("secret");
    const std::string text = row.at("text");
    SCOPED_TRACE(secret + " / " + row.at("form").get<std::string>() + ": " + text);
    if (row.contains("secrets")) {
      // Several secrets at once, their forms sharing characters.
      EXPECT_EQ(vx::mask_secrets(text, row.at("secrets").get<std::vector<std::string>>()),
                row.at("masked").get<std::string>());
      continue;
    }
    EXPECT_EQ(vx::mask_secrets(text, {secret}), row.at("masked").get<std::string>());
    EXPECT_EQ(vx::mask_known_secret(text, secret), row.at("masked").get<std::string>());
  }
}

// The first character as it is and the second in one of its other forms:
// a place is passed over by the pair of bytes that starts it, so every way
// the second character can begin must count (the Base64 is python3's
// base64.b64encode of the secret, broken after its first character).
TEST(SecretEncodings, TheFirstCharacterAsItIsAndTheSecondInAnotherForm) {
  const std::string secret = "vQ7-keyZq9x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k=v%517-keyZq9x;", "k=***;"},
      {R"("v\u00517-keyZq9x")", R"("***")"},
      {"<p>v&#81;7-keyZq9x</p>", "<p>***</p>"},
      {"<p>v&#x51;7-keyZq9x</p>", "<p>***</p>"},
      {"k=vq7-KEYzQ9X;", "k=***;"},
      {"b=d\nlE3LWtleVpxOXg=;", "b=***;"},
      {R"("d\nlE3LWtleVpxOXg=")", R"("***")"},
  };
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(vx::mask_secrets(text, {secret}), masked) << text;
    EXPECT_EQ(vx::mask_secrets_if_held(text, {secret}), std::optional<std::string>(masked)) << text;
  }
}

// The secrets a row of the forms table masks: its "secrets", else its
// "secret".
std::vector<std::string> secrets_of(const nlohmann::json& row) {
  return row.contains("secrets") ? row.at("secrets").get<std::vector<std::string>>()
                                 : std::vector<std::string>{row.at("secret").get<std::string>()};
}

// A text masked only when it holds a secret: the same text as
// mask_secrets gives for every row of the forms table, and none for a row
// that keeps every character.
TEST(SecretEncodings, MaskingOnlyATextThatHoldsASecretAgreesWithMaskingEveryText) {
  const nlohmann::json rows = forms_table();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string text = row.at("text");
    const auto secrets = secrets_of(row);
    SCOPED_TRACE(row.at("form").get<std::string>() + ": " + text);
    const std::string masked = vx::mask_secrets(text, secrets);
    const std::optional<std::string> held = vx::mask_secrets_if_held(text, secrets);
    if (masked == text) {
      EXPECT_FALSE(held.has_value());
    } else {
      EXPECT_EQ(held, std::optional<std::string>(masked));
    }
  }
}

// A text written out in two parts, the first cut at each byte of it: the
// first part, then the rest masked on its own, read as python3 masked the
// whole (the table's "masked"), so a cut inside a form shows none of it,
// and the cut never splits a UTF-8 character.
TEST(SecretEncodings, ATextMaskedInTwoPartsAtAnyCutReadsAsMaskedWhole) {
  const nlohmann::json rows = forms_table();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string text = row.at("text");
    const auto secrets = secrets_of(row);
    const std::string expected = row.at("masked");
    SCOPED_TRACE(row.at("form").get<std::string>() + ": " + text);
    for (std::size_t keep = 0; keep <= text.size(); ++keep) {
      const auto [head, used] = vx::mask_secrets_prefix(text, keep, secrets);
      ASSERT_GE(used, keep) << keep;
      ASSERT_LE(used, text.size()) << keep;
      ASSERT_TRUE(used == text.size() || (static_cast<unsigned char>(text[used]) & 0xC0) != 0x80) << keep;
      ASSERT_EQ(head + vx::mask_secrets(text.substr(used), secrets), expected) << "cut at " << keep;
    }
  }
}

// The forms a page gives one key when it echoes it several ways at once,
// the case of a service that refused it: all masked in one pass, the page
// around them kept.
TEST(SecretEncodings, APageEchoingAKeyInSeveralFormsKeepsOnlyThePage) {
  const std::string key = "Ak&9+Zq/x=Y<b>'c\"k";
  // html.escape(key); xml escape with &#x2B;; quote(quote(key, safe=''), safe='');
  // base64.b64encode(key.encode())
  const std::string page =
      "<html><body><h1>401 &amp; more</h1><p>Ak&amp;9+Zq/x=Y&lt;b&gt;&#x27;c&quot;k</p>"
      "<p>Ak&amp;9&#x2B;Zq/x=Y&lt;b&gt;&apos;c&quot;k</p><a href=\"/?k=Ak%25269%252BZq%252Fx%253DY%253Cb%253E%2527c%2522k\">"
      "again</a><pre>QWsmOStacS94PVk8Yj4nYyJr</pre></body></html>";
  EXPECT_EQ(vx::mask_secrets(page, {key}),
            "<html><body><h1>401 &amp; more</h1><p>***</p><p>***</p><a href=\"/?k=***\">again</a><pre>***</pre>"
            "</body></html>");
}

// Texts that only resemble a secret keep every character.
TEST(SecretEncodings, TextsThatAreNotTheSecretStay) {
  const std::string secret = "APIKEY/q2=x:Zw";
  for (const std::string text : {"APIKEY/q2=x:Zx", "APIKEY%2Fq2%3Dx%3AZ", "APIKEY%2Gq2=x:Zw", "APIKEY%2Fq2%3Dy%3AZw",
                                 "APIKEY\\/q2=x:Zv", "%%%\\\\\\", "APIKEY/q2=x:"}) {
    EXPECT_EQ(vx::mask_secrets(text, {secret}), text) << text;
  }
}

// A URL's password goes out as HTTP Basic's "user:password" in Base64 (the
// parts percent-decoded), which is masked with the password itself.
TEST(SecretEncodings, AUrlPasswordIsAlsoMaskedAsItsBasicHeader) {
  vx::ValueMap details;
  details.set(vx::Value("api_root"), vx::Value("http://ann:Basic-Pw%2F7Zq@h.example/v1/"));
  const auto secrets = vx::connection_secrets(details);
  // base64.b64encode(b"ann:Basic-Pw/7Zq")
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "YW5uOkJhc2ljLVB3LzdacQ=="), secrets.end());
  EXPECT_EQ(vx::mask_secrets("echo: Authorization: Basic YW5uOkJhc2ljLVB3LzdacQ==", secrets),
            "echo: Authorization: Basic ***");
}

// "auth" makes a name a credential unless the name says where a service is
// or "auth" starts another word.
TEST(SecretEncodings, AuthInANameIsACredentialUnlessItNamesAnAddress) {
  struct Case {
    const char* key;
    bool credential;
  } cases[] = {
      {"auth", true},          {"x-auth-token", true},   {"auth_token", true},  {"authorization", true},
      {"basic_auth", true},    {"Authorization", true},  {"basicAuth", true},   {"X-Auth-User", true},
      {"oauth_root", false},   {"auth_url", false},      {"auth_host", false},  {"authority_url", false},
      {"author", false},       {"authority", false},     {"authUrl", false},    {"OAuthRoot", false},
      {"oauth_token", true},   {"token_url", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::is_credential_key(c.key), c.credential) << c.key;
}

}  // namespace
