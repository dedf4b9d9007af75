// Start-up time of the native program (process start to the first 200 of
// /check-loop) and the request rate of /check-loop with 16 concurrent
// clients, measured with wrk against the built VexilonNative.
#include <cstdio>
#include <regex>

#include "api/native_process.hpp"
#include "bench_check.hpp"

namespace {

using namespace std::chrono;

// Polls until the first 200 and returns the milliseconds since just before the start, or -1 when
// the process exits or 30 seconds pass. The process is left running on success, so the caller has
// to stop it.
double startup_ms(vx::testing::NativeProcess& p) {
  const auto start = steady_clock::now();
  p.start();
  while (true) {
    httplib::Client cli("127.0.0.1", p.port());
    // Zero seconds plus 100,000 microseconds: a connection attempt is given up after 100 ms.
    cli.set_connection_timeout(0, 100000);
    if (auto res = cli.Get("/check-loop"); res && res->status == 200) break;
    if (p.exited() || steady_clock::now() - start > seconds(30)) return -1;
    // The pause bounds the polling rate, and can add about 2 ms to the measured time.
    std::this_thread::sleep_for(milliseconds(2));
  }
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

double requests_per_second(int port) {
  const std::string seconds = vx::bench::smoke() ? "1" : "5";
  // Error output is merged in, so a shell message about a missing wrk is printed too and then
  // yields -1 for want of a rate line.
  const std::string cmd = "wrk -t4 -c16 -d" + seconds + "s http://127.0.0.1:" + std::to_string(port) + "/check-loop 2>&1";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  std::fputs(out.c_str(), stdout);
  // A rate of refused or failed requests is no rate of /check-loop.
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) return -1;
  std::smatch m;
  // A line such as "Requests/sec:  12345.67" gives 12345.67.
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return -1;
  return std::stod(m[1]);
}

}  // namespace

int main() {
  double best_start = 1e9;
  const int starts = vx::bench::smoke_or(5, 1);
  for (int i = 0; i < starts; ++i) {
    vx::testing::NativeProcess p;
    const double ms = startup_ms(p);
    std::printf("start-up run %d: %.1f ms\n", i + 1, ms);
    p.signal(SIGINT);
    (void)p.wait_exit();
    // Checked only after the process was signalled and waited for, so a failed start is stopped
    // first.
    vx::bench::require(ms >= 0, "the server did not answer /check-loop");
    best_start = std::min(best_start, ms);
  }
  // The load runs against a fresh process, whose start-up time does not enter the best figure.
  vx::testing::NativeProcess p;
  const bool started = startup_ms(p) >= 0;
  const double rps = started ? requests_per_second(p.port()) : -1;
  p.signal(SIGINT);
  (void)p.wait_exit();
  vx::bench::require(started, "the server did not start");
  vx::bench::require(rps > 0, "wrk saw failed requests or gave no rate (is it installed?)");
  std::printf("start-up to first 200 of /check-loop: %.1f ms (best of %d)\n", best_start, starts);
  std::printf("/check-loop with 16 concurrent clients: %.0f requests/s\n", rps);
  std::printf("RESULT server %.0f requests/s\n", rps);
  return 0;
}
