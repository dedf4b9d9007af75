// links: vx_api
// HTTP requests as the server reads them: any bytes, taken as everything one
// connection sent before it closed, go through the server's own parsing,
// request policy, routing and answers in process, and come back as an answer
// or a closed connection, never a crash. The application is the real one:
// the /api routers, the static mounts and the page fallback, over a data
// root and a frontend folder of the target's own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/app.hpp"
#include "api/http/server.hpp"
#include "fuzz_common.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

vx::api::http::Server& server() {
  static vx::api::http::Server* instance = [] {
    const fs::path root = vx::test::isolate_process_data_root();
    const fs::path build = root / "frontend" / "build";
    vx::test::write_file(build / "index.html", "<!doctype html><title>Vexilon</title>");
    vx::test::write_file(build / "static" / "splash_screen.html", "<p>{VERSION}</p>");
    vx::test::write_file(build / "static" / "logos" / "logo.svg", "<svg/>");
    vx::test::write_file(build / "_app" / "immutable" / "start.js", std::string(3000, 'x'));
    auto app = vx::api::build_app(build);
    // Port 8000 is the one the seeds' Host headers name; nothing is bound.
    return new vx::api::http::Server(app, {.port = 8000, .threads = 1, .max_json_body_bytes = 64 * 1024,
                                           .max_upload_bytes = 64 * 1024});
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  auto& s = server();
  const std::string answer = s.answer_bytes(vx::fuzz::as_text(data, size));
  // VX_FUZZ_PRINT=1 shows the answers, to see what an input reaches.
  static const bool print = std::getenv("VX_FUZZ_PRINT") != nullptr;
  if (print) std::fwrite(answer.data(), 1, answer.size(), stderr);
  // Whatever was asked, what comes back is HTTP answers or nothing.
  VX_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  return 0;
}
