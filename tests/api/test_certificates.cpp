// Custom CA certificates: the store, the combined bundle, and the routes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "settings/settings.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/errors.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/interpreter.hpp"
#include "backend/python/pybind.hpp"
#include <pybind11/eval.h>
#include "backend/util/ssl_certs.hpp"
#include "native_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace certs = vx::ssl_certs;
using vx::testing::NativeProcess;

// Reads in binary, so line ends come back exactly as stored and texts can be compared byte for
// byte. A file that cannot be opened reads as an empty string rather than raising an error, so an
// absent bundle shows up as a failed comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate made by the openssl command, as PEM text.
std::string make_certificate(const std::string& subject) {
  const fs::path dir = vx::testing::make_temp_dir("vx_cert");
  // The subject is placed between single quotes in a shell command, so it must not hold a single
  // quote itself. -nodes leaves the key without a passphrase, which openssl would otherwise ask
  // for. Each call makes a new key, so two calls with the same subject still give different PEM
  // texts.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj '" + subject + "' -keyout " + (dir / "key.pem").string() + " -out " +
                          (dir / "cert.pem").string() + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string pem = read(dir / "cert.pem");
  fs::remove_all(dir);
  return pem;
}

const std::string& root_ca() {
  // Made once, on first use, and then shared: the tests compare bundle bytes with this text and
  // its size, and a second certificate for the same subject would not match.
  static const std::string pem = make_certificate("/CN=Vexilon Test Root");
  return pem;
}

// The store's state belongs to the whole process: a directory, two environment variables and what
// the store holds in memory. The fixture therefore clears all of it both before and after each
// test, so that no test depends on which one ran before it.
class CertificateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(certs::custom_certs_dir());
    certs::reset_for_tests();
    vx::set_environment("SSL_CERT_FILE", std::nullopt);
    vx::set_environment("REQUESTS_CA_BUNDLE", std::nullopt);
  }
  void TearDown() override {
    // The current bundle's path is asked for before the store is reset. The sweep after it takes
    // the bundles that the store keeps for a while after a rebuild and that are no longer the
    // current one.
    if (auto bundle = certs::combined_bundle_path()) fs::remove(*bundle);
    for (const fs::path& bundle : own_bundles()) fs::remove(bundle);
    fs::remove_all(certs::custom_certs_dir());
    certs::reset_for_tests();
    vx::set_environment("SSL_CERT_FILE", std::nullopt);
    vx::set_environment("REQUESTS_CA_BUNDLE", std::nullopt);
  }
  // The bundle files this process has made and not yet removed.
  static std::vector<fs::path> own_bundles() {
    std::vector<fs::path> out;
    if (!fs::is_directory(certs::bundles_dir())) return out;
    // The process id in the prefix keeps files of test processes running at the same time out of
    // the count and out of the cleanup. Its closing underscore matters: process 471 looks for
    // "vx_ca_bundle_471_", which does not match a file of process 4711. The same name with a
    // leading dot counts too, so hidden leftovers are also found.
    const std::string prefix = "vx_ca_bundle_" + std::to_string(::getpid()) + "_";
    for (const auto& entry : fs::directory_iterator(certs::bundles_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) || name.starts_with("." + prefix)) out.push_back(entry.path());
    }
    return out;
  }
  // Writes straight into the store's directory, past the checks of save_certificate and without a
  // rebuild. Tests can so plant files that saving would refuse, and see them judged when
  // initialize_custom_certificates runs.
  static void put(const std::string& name, const std::string& text) {
    fs::create_directories(certs::custom_certs_dir());
    std::ofstream(certs::custom_certs_dir() / name, std::ios::binary) << text;
  }
};

TEST_F(CertificateStore, DirectoryIsInsideTheConfigFolder) {
  EXPECT_EQ(certs::custom_certs_dir(), vx::settings().CONFIG_DIR / "certificates");
}

TEST_F(CertificateStore, NoDirectoryMeansNoBundle) {
  certs::initialize_custom_certificates();
  EXPECT_FALSE(certs::combined_bundle_path());
  EXPECT_FALSE(certs::get_ssl_context().ca_bundle);
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  // This check has to come before list_certificates: initialising leaves the missing directory
  // missing, while listing creates it, as the last line expects.
  EXPECT_FALSE(fs::exists(certs::custom_certs_dir()));
  EXPECT_TRUE(certs::list_certificates().empty());
  EXPECT_TRUE(fs::is_directory(certs::custom_certs_dir()));
}

TEST_F(CertificateStore, BundleIsTheDefaultsFollowedByTheAcceptedFiles) {
  const std::string second = make_certificate("/CN=Second");
  put("b.crt", root_ca());
  put("a.pem", "no certificate here\n");
  put("C.PEM", root_ca());
  put("notes.txt", root_ca());
  put("c.pem", "\n" + second);
  certs::initialize_custom_certificates();

  const auto bundle = certs::combined_bundle_path();
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->filename().string().starts_with("vx_ca_bundle_"));
  EXPECT_EQ(bundle->extension(), ".pem");
  // Of the five files only b.crt and c.pem are merged, in name order: a.pem holds no certificate,
  // C.PEM fails because the extension is compared with its case, and notes.txt has the wrong one.
  // The empty line that c.pem begins with does not reach the bundle; exactly one line break is
  // added before each certificate.
  EXPECT_EQ(read(*bundle), read(certs::default_ca_file()) + "\n" + root_ca() + "\n" + second);
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), bundle->string());
  EXPECT_EQ(std::string(std::getenv("REQUESTS_CA_BUNDLE")), bundle->string());
  EXPECT_EQ(certs::get_ssl_context().ca_bundle, bundle);

  // A second initialise does nothing, not even rebuild.
  certs::initialize_custom_certificates();
  // The unchanged path is the proof, because a rebuild writes its bundle under a new name.
  EXPECT_EQ(certs::combined_bundle_path(), bundle);

  const auto list = certs::list_certificates();
  ASSERT_EQ(list.size(), 3u);  // C.PEM and notes.txt do not count
  EXPECT_EQ(list[0].filename, "a.pem");
  // The list goes by the extension alone, so a.pem appears in it without a subject although it was
  // left out of the bundle.
  EXPECT_FALSE(list[0].subject);
  EXPECT_EQ(list[1].filename, "b.crt");
  EXPECT_EQ(list[1].subject, "Vexilon Test Root");
  EXPECT_EQ(list[1].size, root_ca().size());
  // The time is in UTC with a written offset, and its fraction is either six digits or absent, as
  // in 2025-01-02T03:04:05+00:00. A pattern that demanded the fraction would fail on a file
  // stamped at a whole second.
  EXPECT_TRUE(std::regex_match(list[1].uploaded_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << list[1].uploaded_at;
  EXPECT_EQ(list[2].subject, "Second");
}

TEST_F(CertificateStore, SubjectWithoutCommonNameIsTheDistinguishedName) {
  // Without a common name the whole subject is given, its parts in the reverse of their order in
  // the certificate: /O=Acme Corp/C=DE reads "C=DE,O=Acme Corp".
  EXPECT_EQ(certs::parse_cert_subject(make_certificate("/O=Acme Corp/C=DE")), "C=DE,O=Acme Corp");
  // The PEM markers alone are not enough. A body that cannot be decoded gives no subject, just as
  // text without markers does, and neither throws.
  EXPECT_FALSE(certs::parse_cert_subject("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(certs::parse_cert_subject("nothing"));
}

TEST_F(CertificateStore, SaveRefusesBadInput) {
  // The first four cases carry a good certificate, so only the name can be the reason; the last
  // two have a good name and bad content. For "dir/.hidden.pem" the folder part is dropped first
  // and the leading dot of what remains is refused. The last two also keep bytes that are not text
  // apart from text that is not PEM.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ca.der", root_ca(), "Certificate file must have a .pem or .crt extension"},
      {"root.PEM", root_ca(), "Certificate file must have a .pem or .crt extension"},
      {".pem", root_ca(), "Invalid filename"},
      {"dir/.hidden.pem", root_ca(), "Invalid filename"},
      {"ca.crt", std::string("\x30\x82\xff\xfe", 4), "Certificate file must be a text file in PEM format"},
      {"ca.crt", "hello",
       "File does not appear to be a PEM-encoded certificate. The file must contain a -----BEGIN CERTIFICATE----- block."},
  };
  for (const auto& [name, content, message] : cases) {
    try {
      (void)certs::save_certificate(name, content);
      ADD_FAILURE() << name << " accepted";
    } catch (const vx::ValueError& e) {
      EXPECT_EQ(e.what(), message) << name;
    }
  }
  // A refused save must leave the store as it was, so there is still no bundle.
  EXPECT_FALSE(certs::combined_bundle_path());
}

TEST_F(CertificateStore, SaveAndDeleteRebuildTheBundle) {
  // Only the last component of the given name is used, so "certs/root.pem" is stored as root.pem
  // directly in the directory.
  const auto saved = certs::save_certificate("certs/root.pem", root_ca());
  EXPECT_EQ(saved.filename, "root.pem");
  EXPECT_EQ(saved.subject, "Vexilon Test Root");
  EXPECT_TRUE(fs::exists(certs::custom_certs_dir() / "root.pem"));
  const auto first = certs::combined_bundle_path();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), first->string());

  (void)certs::save_certificate("second.crt", root_ca());
  const auto rebuilt = certs::combined_bundle_path();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(*rebuilt, *first);
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), rebuilt->string());
  // The bundle before stays for requests that took its path just before;
  // the one before that is gone.
  (void)certs::save_certificate("third.crt", root_ca());
  // Three saves have made three bundles. The third is current, the second is kept as the one
  // before it, and the first is removed. Deleting third.crt below makes a fourth, which moves the
  // window on by one: the second goes and the third stays.
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(*rebuilt));
  const auto third = certs::combined_bundle_path();
  ASSERT_TRUE(third);
  certs::delete_certificate("third.crt");
  EXPECT_FALSE(fs::exists(*rebuilt));
  const auto before_last = certs::combined_bundle_path();
  ASSERT_TRUE(before_last);

  // The two refusals have different types because the delete route answers them differently: 404
  // for a file that is not there, 400 for a name that is not allowed.
  EXPECT_THROW(certs::delete_certificate("missing.pem"), vx::NotFound);
  EXPECT_THROW(certs::delete_certificate(".hidden"), vx::ValueError);
  // Deleting root.pem makes a fifth bundle and drops the third. Deleting second.crt leaves no
  // certificate, so no new bundle is made, but the window still moves and the fourth,
  // `before_last`, goes.
  certs::delete_certificate("root.pem");
  certs::delete_certificate("second.crt");
  EXPECT_FALSE(certs::combined_bundle_path());
  EXPECT_FALSE(fs::exists(*third));
  EXPECT_FALSE(fs::exists(*before_last));
  // Both variables must be unset, not left on the last path: a client that honours them would
  // otherwise go on using a bundle with deleted certificates.
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  EXPECT_EQ(std::getenv("REQUESTS_CA_BUNDLE"), nullptr);
  EXPECT_FALSE(certs::get_ssl_context().ca_bundle);
}

// A request takes the bundle's path and connects a moment later, while
// another thread may upload or delete a certificate: the path it took must
// still name the whole bundle it was given, and the files must not pile up.
TEST_F(CertificateStore, ABundleTakenBeforeARebuildStaysWhole) {
  const std::string second = make_certificate("/CN=Second");
  const std::string defaults = read(certs::default_ca_file());
  (void)certs::save_certificate("a.pem", root_ca());
  const auto taken = certs::get_ssl_context().ca_bundle;
  ASSERT_TRUE(taken);
  const std::string taken_text = defaults + "\n" + root_ca();
  ASSERT_EQ(read(*taken), taken_text);

  (void)certs::save_certificate("b.pem", second);
  const auto current = certs::get_ssl_context().ca_bundle;
  ASSERT_TRUE(current);
  EXPECT_NE(*current, *taken);
  EXPECT_TRUE(fs::is_regular_file(*taken));
  EXPECT_EQ(read(*taken), taken_text);
  EXPECT_EQ(read(*current), defaults + "\n" + root_ca() + "\n" + second);

  // So does a deletion, and the removal of the last certificate.
  certs::delete_certificate("a.pem");
  // Only the bundle directly before the current one is promised to stay. After this second rebuild
  // that is `current`, so `taken` is no longer read.
  EXPECT_EQ(read(*current), defaults + "\n" + root_ca() + "\n" + second);
  const auto only_second = certs::get_ssl_context().ca_bundle;
  ASSERT_TRUE(only_second);
  EXPECT_EQ(read(*only_second), defaults + "\n" + second);
  certs::delete_certificate("b.pem");
  EXPECT_FALSE(certs::get_ssl_context().ca_bundle);
  EXPECT_EQ(read(*only_second), defaults + "\n" + second);

  // The names cycle through three and the contents through two, so from the fourth round on each
  // save replaces a file with the other certificate: c0.pem holds root_ca after round 0 and
  // `second` after round 3. Each round rebuilds, yet no more than the current bundle and the one
  // before it may exist.
  for (int i = 0; i < 12; ++i) {
    (void)certs::save_certificate("c" + std::to_string(i % 3) + ".pem", i % 2 ? second : root_ca());
    const auto bundle = certs::get_ssl_context().ca_bundle;
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(read(*bundle).starts_with(defaults + "\n")) << i;
    EXPECT_LE(own_bundles().size(), 2u) << i;
  }
}

// Function files run in the embedded interpreter, whose os.environ is a
// copy taken when it started: the bundle must reach it there, and so must
// its removal.
TEST_F(CertificateStore, EmbeddedPythonSeesTheBundleAndItsRemoval) {
  namespace py = pybind11;
  const auto python_env = [](const char* expression) {
    // Declared first and so destroyed last: the Python objects below must be released while the
    // interpreter lock is still held. The result leaves as a std::string for the same reason.
    vx::python::Gil gil;
    py::dict scope;
    scope["os"] = py::module_::import("os");
    scope["ssl"] = py::module_::import("ssl");
    py::object v = py::eval(expression, scope);
    return v.is_none() ? std::string("<unset>") : v.cast<std::string>();
  };
  // Started after the save, the interpreter would copy variables that were already set, and the
  // test would pass without any change having been passed on to it.
  vx::python::ensure_started();  // before any certificate, as in the server
  EXPECT_EQ(python_env("os.environ.get('SSL_CERT_FILE')"), "<unset>");
  (void)certs::save_certificate("root.pem", root_ca());
  const auto bundle = certs::combined_bundle_path();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(python_env("os.environ.get('SSL_CERT_FILE')"), bundle->string());
  EXPECT_EQ(python_env("os.environ.get('REQUESTS_CA_BUNDLE')"), bundle->string());
  // Python's ssl module looks the variable up in os.environ and reports the path only if the file
  // exists, so this covers both.
  EXPECT_EQ(python_env("ssl.get_default_verify_paths().cafile"), bundle->string());
  certs::delete_certificate("root.pem");
  EXPECT_EQ(python_env("os.environ.get('SSL_CERT_FILE')"), "<unset>");
  EXPECT_EQ(python_env("os.environ.get('REQUESTS_CA_BUNDLE')"), "<unset>");
}

// ------------------------------------------------------------ routes

class CertificateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that is not up.
    ASSERT_TRUE(server_.wait_ready()) << server_.console();
  }
  httplib::Result upload(const std::string& name, const std::string& content) {
    auto cli = server_.client();
    httplib::MultipartFormDataItems items = {{"file", content, name, "application/x-pem-file"}};
    return cli.Post("/api/certificates", server_.own_host(), items);
  }
  NativeProcess server_;
};

TEST_F(CertificateRoutes, UploadListDelete) {
  auto res = upload("root.crt", root_ca());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto saved = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> keys;
  // The ordered JSON type keeps the keys as the body has them, which makes their order part of the
  // check. The default type would sort them and put "subject" before "uploaded_at".
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "uploaded_at", "subject"}));
  EXPECT_EQ(saved["filename"], "root.crt");
  EXPECT_EQ(saved["size"], root_ca().size());
  EXPECT_EQ(saved["subject"], "Vexilon Test Root");
  EXPECT_TRUE(fs::exists(server_.data_root() / "config" / "certificates" / "root.crt"));

  // Again under the same name: replaced, 200 again. No name: certificate.pem.
  EXPECT_EQ(upload("root.crt", root_ca())->status, 200);
  EXPECT_EQ(nlohmann::ordered_json::parse(upload("", root_ca())->body)["filename"], "certificate.pem");

  auto cli = server_.client();
  auto list = nlohmann::ordered_json::parse(cli.Get("/api/certificates", server_.own_host())->body);
  // Three uploads leave two files, as the second root.crt replaced the first. The list is ordered
  // by name, not by time: certificate.pem was uploaded last and comes first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["filename"], "certificate.pem");
  EXPECT_EQ(list[1]["filename"], "root.crt");

  auto del = cli.Delete("/api/certificates/root.crt", server_.own_host());
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, R"({"success":true,"filename":"root.crt"})");
  // Deleting is not silently repeatable: the second request for the same name gets 404. A hidden
  // name gets 400 instead, whether or not such a file exists.
  auto again = cli.Delete("/api/certificates/root.crt", server_.own_host());
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(again->body, R"({"detail":"Certificate file not found: root.crt"})");
  auto hidden = cli.Delete("/api/certificates/.bashrc", server_.own_host());
  EXPECT_EQ(hidden->status, 400);
  EXPECT_EQ(hidden->body, R"({"detail":"Invalid filename"})");

  const auto log = server_.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Saved custom CA certificate: root.crt"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Deleted custom CA certificate: root.crt"), log.end());
}

TEST_F(CertificateRoutes, BadFilesAreRefusedWithTheirMessage) {
  // The cases also fix the order of the checks. ca.der has binary content but is refused for its
  // extension, and the last three hold text that is no certificate but are refused for their
  // names. So the name is judged before the content.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ca.der", std::string("\x30\x82\x01\x0a", 4), "Certificate file must have a .pem or .crt extension"},
      {"ca.crt", std::string("\x30\x82\xff\x0a", 4), "Certificate file must be a text file in PEM format"},
      {"notes.pem", "just text",
       "File does not appear to be a PEM-encoded certificate. The file must contain a -----BEGIN CERTIFICATE----- block."},
      // Names that no file should carry, whatever the content.
      {"tab\tname.pem", "just text", "Invalid filename"},
      {"bell\x07.pem", "just text", "Invalid filename"},
      {"bytes\xFF.pem", "just text", "Invalid filename"},
  };
  for (const auto& [name, content, message] : cases) {
    auto res = upload(name, content);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << name;
    EXPECT_EQ(nlohmann::ordered_json::parse(res->body)["detail"], message) << name;
  }
  // Refusals are not logged.
  const auto log = server_.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Error "); }), 0);
}

TEST_F(CertificateRoutes, UploadWithoutTheFilePartIs422) {
  auto cli = server_.client();
  // The part is looked up by its field name, so a valid certificate sent as "other" counts as
  // missing.
  httplib::MultipartFormDataItems items = {{"other", root_ca(), "root.pem", "text/plain"}};
  auto res = cli.Post("/api/certificates", server_.own_host(), items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, R"({"detail":[{"loc":["body","file"],"msg":"Field required","type":"missing"}]})");
}

TEST_F(CertificateRoutes, AnUploadFromAForeignPageIsRefused) {
  auto cli = server_.client();
  httplib::Headers headers = server_.own_host();
  headers.emplace("Origin", "http://evil.example");
  httplib::MultipartFormDataItems items = {{"file", root_ca(), "root.pem", "text/plain"}};
  auto res = cli.Post("/api/certificates", headers, items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The status alone would not show that the refusal came before the file was written.
  EXPECT_FALSE(fs::exists(server_.data_root() / "config" / "certificates" / "root.pem"));

  // The headers are a multimap, so adding a second Origin without erasing the first would send
  // both. With the server's own origin the same form is accepted, which shows that the origin
  // alone caused the 403.
  headers.erase("Origin");
  headers.emplace("Origin", "http://localhost:" + std::to_string(server_.port()));
  EXPECT_EQ(cli.Post("/api/certificates", headers, items)->status, 200);
}

}  // namespace
