/*
 * Runs HTTP and HTTPS servers on loopback ports that answer a test's requests from routes the test
 * sets up. A request passes from its listener to serve, which journals it, asks answer_for for a
 * scripted or computed answer, then delays, streams, cuts or resets as that answer says. The
 * routes, fallbacks, journals and in-flight counts are shared by the worker threads under mutex_,
 * while stopping_ has its own mutex so that waits can be broken off. The constructor returns with
 * its listeners running, and the destructor wakes paused workers before it joins the listener
 * threads.
 */
#include "support/fixture_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vx::test {

namespace {

// Enough workers per listener for several requests held open at once (the
// peak-in-flight journal would otherwise only ever see the pool size), and
// enough that a client's own limit on requests at once, not the service's,
// is what a test sees (kept-alive connections each hold a worker).
constexpr std::size_t kWorkers = 32;
// The largest piece written at once when an answer sets no chunk_size. It also bounds the memory a
// generated body needs, since each piece is made just before it is written.
constexpr std::size_t kDefaultPiece = 64 * 1024;

// The library listens with a backlog of 5, so of a burst of connections
// the rest would wait a second for the client's SYN retry and the service
// would never see them at once. Listening again on the same socket widens
// the queue; the socket is found by its port.
void widen_backlog(int port) {
  // Starts after the three standard streams. A number that is closed or is not a socket fails
  // getsockname and is passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
      continue;
    // Accepted connections have the same local port as their listener, so the port alone does not
    // identify the listening socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || listening == 0) continue;
    // The loop goes on after a match. A listener with the same port number on the other loopback
    // address would get the longer queue as well.
    if (ntohs(address.sin_port) == port) ::listen(fd, 128);
  }
}

// The slot of a host in http_, hosts_ and fallbacks_. The three arrays must keep the same order.
std::size_t index_of(FixtureHost host) { return host == FixtureHost::primary ? 0 : 1; }

const char* address_of(FixtureHost host) { return host == FixtureHost::primary ? "127.0.0.1" : "127.0.0.2"; }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// --- certificates ---------------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

[[noreturn]] void openssl_failed(const char* what) {
  throw std::runtime_error(std::string("fixture service: ") + what + " failed");
}

KeyPtr new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) openssl_failed("making a key");
  return {key, EVP_PKEY_free};
}

// The certificate's public key must be set before this is called: the value "hash" is computed
// from it. X509_add_ext stores a copy, which is why the extension is freed here, and -1 appends
// it.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) openssl_failed("making a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself
// when null). `subject_alt_names` null makes an authority.
X509Ptr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                         const char* subject_alt_names) {
  // One generator for all certificates, so that two signed by the same authority get different
  // serial numbers. The shift by 2 keeps the value below 2^62, which stays positive in a 64-bit
  // long.
  static std::mt19937_64 serials{std::random_device{}()};
  X509Ptr cert(X509_new(), X509_free);
  if (!cert) openssl_failed("making a certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serials() >> 2));
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid", and it ends two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // The subject name must be filled in before this point: for a self-signed certificate the signer
  // is the certificate itself, and its name is copied as the issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (subject_alt_names == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf certificates need this identifier on their authority: "keyid:always" below fails
    // when the issuer has none.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, subject_alt_names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) openssl_failed("signing a certificate");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) openssl_failed("writing a certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer. The returned string copies the bytes before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

// --- connections ----------------------------------------------------------

std::string ipv4_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Drops the connection `req` came on with a TCP reset. The request's socket
// is found by its two addresses; lingering 0 makes the close a reset, and
// putting a fresh unconnected socket in its place (dup2 closes the old one)
// leaves the server's own later writes and close harmless.
bool reset_connection(const httplib::Request& req) {
  // With an error code the iterator does not throw when the directory cannot be opened. The loop
  // then has nothing to visit and the function returns false.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    const int sock = static_cast<int>(fd);
    // getpeername fails for listening and unconnected sockets, so the listeners drop out here
    // along with ordinary files.
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
    // Both ends are compared in the server's direction. When the client runs in the same process
    // its socket is in this list too, but with the ends swapped: for a server on port 40001 and a
    // client on 51000, the client's local port is 51000 and does not match.
    if (ntohs(local.sin_port) != req.local_port || ntohs(peer.sin_port) != req.remote_port ||
        ipv4_text(local) != req.local_addr || ipv4_text(peer) != req.remote_addr)
      continue;
    linger at_once{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare < 0) return false;
    // dup2 swaps the socket without ever leaving the descriptor number free. A plain close would
    // let another thread be given that number, and the library's later close would then hit the
    // wrong connection.
    const bool replaced = ::dup2(spare, sock) == sock;
    ::close(spare);
    return replaced;
  }
  return false;
}

}  // namespace

// --- answers --------------------------------------------------------------

FixtureAnswer FixtureAnswer::json(std::string body, int status) {
  FixtureAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FixtureAnswer FixtureAnswer::text(std::string body, std::string content_type) {
  FixtureAnswer a;
  a.body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

FixtureAnswer FixtureAnswer::retry_after(int status, std::string when) {
  FixtureAnswer a;
  a.status = status;
  a.headers.emplace_back("Retry-After", std::move(when));
  a.body = R"({"error": "try again later"})";
  return a;
}

FixtureAnswer FixtureAnswer::redirect(std::string location, int status) {
  FixtureAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  a.content_type = "text/plain";
  return a;
}

// Keeps just the size; serve makes the bytes piece by piece with fixture_pattern. A size of 0
// counts as not generated and gives an ordinary empty body.
FixtureAnswer FixtureAnswer::of_size(std::uint64_t bytes, std::string content_type) {
  FixtureAnswer a;
  a.generated_size = bytes;
  a.content_type = std::move(content_type);
  return a;
}

// The bytes depend on the offset alone, so pieces cut at any boundary join up, and a test can
// compute the expected content of any range. Offset 130 starts at 130 % 62 = 6, the symbol '6'.
std::string fixture_pattern(std::uint64_t offset, std::size_t n) {
  // 62 symbols: not a power of two, so a lost block of any usual buffer
  // size shows as a mismatch.
  static constexpr std::string_view symbols = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(n, '\0');
  std::size_t at = static_cast<std::size_t>(offset % symbols.size());
  for (auto& c : out) {
    c = symbols[at];
    if (++at == symbols.size()) at = 0;
  }
  return out;
}

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give an empty string.
std::string FixtureRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return {};
}

// --- the service ----------------------------------------------------------

// Counts a request as in flight from its arrival until its answer is sent
// (for a streamed body: until the last byte, since the body's provider
// holds it).
class FixtureService::InFlight {
 public:
  // The increment and the new peak are taken under one lock, so no overlap between two arrivals is
  // missed.
  InFlight(FixtureService& service, FixtureHost host) : service_(service), host_(index_of(host)) {
    std::lock_guard lock(service_.mutex_);
    HostState& state = service_.hosts_[host_];
    state.peak = std::max(state.peak, ++state.in_flight);
  }
  ~InFlight() {
    std::lock_guard lock(service_.mutex_);
    --service_.hosts_[host_].in_flight;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  FixtureService& service_;
  std::size_t host_;
};

FixtureService::FixtureService() : FixtureService(Options{}) {}

FixtureService::FixtureService(Options options) {
  // A client that gives up mid-answer must not kill the test process when
  // the server writes on.
  std::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the chosen name over the X characters, so it needs this string's own writable
  // buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "vx-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fixture service: mkdtemp failed");
  temp_dir_ = pattern;

  // This socket is bound but never listens, so connections to its port are refused. Keeping it
  // open until the destructor stops other programs from being given the port.
  refused_socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port was left at 0, which lets the kernel pick a free port; getsockname then reads back
  // which one it was.
  socklen_t size = sizeof address;
  if (refused_socket_ < 0 || ::bind(refused_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(refused_socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("fixture service: could not hold a refusing port");
  refused_port_ = ntohs(address.sin_port);

  for (FixtureHost host : {FixtureHost::primary, FixtureHost::other}) {
    Listener& listener = http_[index_of(host)];
    listener.server = std::make_unique<httplib::Server>();
    start(listener, address_of(host), host, "http");
  }
  // Without HTTPS the two server pointers stay null. The HTTPS accessors test them and throw, and
  // the destructor skips them.
  if (options.https) start_https(options.https_names);
}

// Makes an authority and two server certificates signed by it. A client reaches this authority
// through ca_file_ or ca_pem_, and both certificates chain to it, so the second server fails a
// client's check by its host name and not by its issuer.
void FixtureService::start_https(const std::vector<std::string>& extra_names) {
  KeyPtr ca_key = new_key();
  X509Ptr ca = make_certificate(ca_key.get(), "Vexilon fixture authority", nullptr, ca_key.get(), nullptr);
  ca_pem_ = to_pem(ca.get());
  ca_file_ = temp_dir_ / "ca.pem";
  {
    // The inner scope closes the file, so it is complete on disk before an HTTPS listener starts.
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_pem_;
    if (!out) throw std::runtime_error("fixture service: could not write " + ca_file_.string());
  }
  KeyPtr key = new_key();
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : extra_names) names += ",DNS:" + name;
  X509Ptr cert = make_certificate(key.get(), "127.0.0.1", ca.get(), ca_key.get(), names.c_str());
  KeyPtr wrong_key = new_key();
  X509Ptr wrong = make_certificate(wrong_key.get(), "wrong-host.invalid", ca.get(), ca_key.get(),
                                   "DNS:wrong-host.invalid");
  https_.server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  wrong_host_.server = std::make_unique<httplib::SSLServer>(wrong.get(), wrong_key.get());
  if (!https_.server->is_valid() || !wrong_host_.server->is_valid())
    throw std::runtime_error("fixture service: the HTTPS servers could not use their certificates");
  // Both HTTPS servers count as the primary host: they share its routes, fallback and journal with
  // the plain HTTP listener. A request's scheme field tells HTTPS from HTTP.
  start(https_, "127.0.0.1", FixtureHost::primary, "https");
  start(wrong_host_, "127.0.0.1", FixtureHost::primary, "https");
}

FixtureService::~FixtureService() {
  {
    std::lock_guard lock(stop_mutex_);
    // Set before the servers are stopped. A worker in the middle of a long scripted delay returns
    // from pause at once, where otherwise the join below would wait the delay out.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The handlers use this object, so the threads must have ended before its members go. A listener
  // that was never started has no server and no joinable thread.
  for (Listener* listener : {&http_[0], &http_[1], &https_, &wrong_host_}) {
    if (listener->server) listener->server->stop();
    if (listener->thread.joinable()) listener->thread.join();
  }
  if (refused_socket_ >= 0) ::close(refused_socket_);
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(temp_dir_, ec);
}

void FixtureService::start(Listener& listener, const std::string& address, FixtureHost host,
                           const std::string& scheme) {
  httplib::Server& server = *listener.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Short, so a client that keeps its connection open delays the stop
  // at the end of a test by a second at most.
  server.set_keep_alive_timeout(1);
  // Headers and body leave in separate writes; with Nagle on, a client on
  // a kept-alive connection would wait out its delayed ACK (40 ms) for
  // every answer.
  server.set_tcp_nodelay(true);
  // As a real service does, a kept-alive connection serves many requests
  // (the library's default closes it after five).
  server.set_keep_alive_max_count(1000);
  // Host and scheme are captured by value, since the handler runs on worker threads long after
  // start has returned.
  const httplib::Server::Handler handler = [this, host, scheme](const httplib::Request& req,
                                                                httplib::Response& res) {
    serve(host, scheme, req, res);
  };
  // The library sends HEAD requests to the Get handlers too, so this line serves both methods.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Binding is separate from accepting, so the port is known here before the thread runs. Port 0
  // or below means the bind failed.
  listener.port = server.bind_to_any_port(address);
  if (listener.port <= 0) throw std::runtime_error("fixture service: could not bind a port of " + address);
  widen_backlog(listener.port);
  // The wait that follows keeps start from returning before the accept loop runs, so a later
  // stop() finds a running server.
  listener.thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FixtureService::route(FixtureHost host, const std::string& method, const std::string& path,
                           std::vector<FixtureAnswer> answers) {
  // answer_for takes the last answer at size() - 1, which would wrap around for an empty list.
  if (answers.empty()) throw std::invalid_argument("fixture service: a route needs at least one answer");
  std::lock_guard lock(mutex_);
  Route& r = routes_[{host, method, path}];
  // Setting a route again replaces it whole: the answer counter goes back to the first answer and
  // an earlier handler is dropped, as a handler would win over the answers.
  r = Route{};
  r.answers = std::move(answers);
}

void FixtureService::route(FixtureHost host, const std::string& method, const std::string& path,
                           Handler handler) {
  std::lock_guard lock(mutex_);
  Route& r = routes_[{host, method, path}];
  r = Route{};
  r.handler = std::move(handler);
}

// Used for requests that no route of this host matches. An empty handler takes the fallback away
// again, and such requests get a 404.
void FixtureService::fallback(FixtureHost host, Handler handler) {
  std::lock_guard lock(mutex_);
  fallbacks_[index_of(host)] = std::move(handler);
}

int FixtureService::https_port() const {
  if (!https_.server) throw std::logic_error("fixture service: made without HTTPS");
  return https_.port;
}

// Looks for an exact route first, then for HEAD the GET route of the same path, then the host's
// fallback, and ends with a 404 that names the method and path.
FixtureAnswer FixtureService::answer_for(FixtureHost host, const std::string& path, const FixtureRequest& request) {
  std::unique_lock lock(mutex_);
  auto it = routes_.find({host, request.method, path});
  if (it == routes_.end() && request.method == "HEAD") it = routes_.find({host, "GET", path});
  if (it == routes_.end() && fallbacks_[index_of(host)]) {
    // The handler is copied and called with the mutex released. It may therefore call back into
    // the service, for example to set a route or read the journal, and several handlers can run at
    // once.
    Handler handler = fallbacks_[index_of(host)];
    lock.unlock();
    return handler(request);
  }
  if (it == routes_.end()) {
    FixtureAnswer missing = FixtureAnswer::text("no route for " + request.method + " " + path, "text/plain");
    missing.status = 404;
    return missing;
  }
  Route& r = it->second;
  if (r.handler) {
    Handler handler = r.handler;
    lock.unlock();
    return handler(request);
  }
  // Answers go out in turn and the last one repeats: with three answers, five requests get numbers
  // 0, 1, 2, 2, 2.
  const std::size_t at = std::min(r.next, r.answers.size() - 1);
  ++r.next;
  return r.answers[at];
}

// Waits for the duration and returns true, or returns false as soon as the service is stopping.
// The predicate also covers spurious wake-ups and a stop that came before the wait began.
bool FixtureService::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void FixtureService::serve(FixtureHost host, const std::string& scheme, const httplib::Request& req,
                           httplib::Response& res) {
  // Shared because a streamed body outlives this call: the provider below holds a copy, and the
  // count drops when the last holder goes. For an answer set in one piece that is when serve
  // returns.
  auto in_flight = std::make_shared<InFlight>(*this, host);
  FixtureRequest request;
  request.scheme = scheme;
  request.method = req.method;
  request.target = req.target;
  request.request_line = req.method + " " + req.target + " " + req.version;
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  request.body = req.body;
  for (const auto& [name, part] : req.files)
    request.parts.push_back({part.name, part.filename, part.content_type, part.content});
  request.time = std::chrono::system_clock::now();
  {
    // Journaled before the answer is looked up, so requests that are later delayed, reset or cut
    // are recorded too. The scope ends the lock first because answer_for takes the same mutex.
    std::lock_guard lock(mutex_);
    hosts_[index_of(host)].journal.push_back(request);
  }

  // Routes match on the path without the query string, while the journaled target keeps the query.
  FixtureAnswer answer = answer_for(host, req.path, request);
  if (answer.reset) {
    if (!reset_connection(req)) {
      res.status = 500;
      res.set_content("fixture service: the connection to reset was not found", "text/plain");
    }
    return;
  }
  if (answer.header_delay.count() > 0 && !pause(answer.header_delay)) return;
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  // cut_after is tested for presence, not size, because a cut at 0 is meaningful: headers and no
  // body. A chunk_delay alone does not stream, so it takes effect only along with one of these
  // three.
  const bool streamed = answer.generated_size > 0 || answer.chunk_size > 0 || answer.cut_after.has_value();
  if (!streamed) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  const bool generated = answer.generated_size > 0;
  // Read before the body is moved away below. The full size is announced even when the answer will
  // be cut, which lets the client notice that bytes are missing.
  const std::uint64_t total = generated ? answer.generated_size : answer.body.size();
  // The provider runs after this function's locals are gone, and copies of it share this one
  // string instead of duplicating the body.
  auto body = std::make_shared<const std::string>(std::move(answer.body));
  const std::size_t piece = answer.chunk_size > 0 ? answer.chunk_size : kDefaultPiece;
  res.set_content_provider(
      static_cast<std::size_t>(total), answer.content_type,
      [this, in_flight, body, generated, piece, delay = answer.chunk_delay, cut = answer.cut_after](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // With a cut at 100000 and the default piece, the calls write 65536 and then 34464 bytes,
        // and the third, at offset 100000, stops. A cut at or past the full size is never reached.
        if (cut && offset >= *cut) return false;  // closes the connection mid-body
        // The first piece goes out without delay; the wait falls between pieces. A service that is
        // stopping ends the body here.
        if (offset > 0 && delay.count() > 0 && !pause(delay)) return false;
        std::size_t n = std::min(length, piece);
        // The subtraction cannot wrap, because offsets at or past the cut have already returned.
        if (cut) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *cut - offset));
        const std::string chunk = generated ? fixture_pattern(offset, n) : body->substr(offset, n);
        return sink.write(chunk.data(), chunk.size());
      });
}

std::string FixtureService::url(FixtureHost host, const std::string& path) const {
  return std::string("http://") + address_of(host) + ":" + std::to_string(http_[index_of(host)].port) + path;
}

std::string FixtureService::https_url(const std::string& path) const {
  if (!https_.server) throw std::logic_error("fixture service: made without HTTPS");
  return "https://127.0.0.1:" + std::to_string(https_.port) + path;
}

std::string FixtureService::wrong_host_https_url(const std::string& path) const {
  if (!wrong_host_.server) throw std::logic_error("fixture service: made without HTTPS");
  return "https://127.0.0.1:" + std::to_string(wrong_host_.port) + path;
}

std::string FixtureService::refused_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(refused_port_) + path;
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
// It includes requests whose answers are still on the way.
std::vector<FixtureRequest> FixtureService::journal(FixtureHost host) const {
  std::lock_guard lock(mutex_);
  return hosts_[index_of(host)].journal;
}

// The highest count since the service was made; it does not go down when requests finish.
int FixtureService::peak_in_flight(FixtureHost host) const {
  std::lock_guard lock(mutex_);
  return hosts_[index_of(host)].peak;
}

int FixtureService::in_flight(FixtureHost host) const {
  std::lock_guard lock(mutex_);
  return hosts_[index_of(host)].in_flight;
}

}  // namespace vx::test
