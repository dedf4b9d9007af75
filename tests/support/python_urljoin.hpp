#pragma once
// python3's urllib.parse.urljoin, run as a child process: what a browser
// makes of a link written on a page, from an implementation not ours.
#include <stdio.h>

#include <array>
#include <memory>
#include <string>

namespace vx::test {

// What urljoin makes of `reference` on the page at `base`; "" when python3
// does not answer.
inline std::string python_urljoin(const std::string& base, const std::string& reference) {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command = "python3 -c 'import sys, urllib.parse; "
                              "sys.stdout.write(urllib.parse.urljoin(sys.argv[1], sys.argv[2]))' " +
                              quoted(base) + " " + quoted(reference);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  std::array<char, 512> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.append(buffer.data(), n);
  return out;
}

}  // namespace vx::test
