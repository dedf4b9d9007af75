// The people data of the Migrate Records benchmarks: a seeded CSV file of
// 12 columns (and, for keys by instant, a 13th), the same for every
// benchmark that writes it, so their figures compare.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vx::bench::people {

inline const char* const kColumns[] = {"id",          "first_name", "last_name", "email",   "age",   "balance",
                                       "active",      "signup_date", "last_login", "country", "score", "notes"};

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline void csv_cell(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The row's `stamp`: 2020-01-01 00:00:00 plus `id` seconds and a fraction of
// six digits, one instant of its own for every id.
inline std::string stamp_of(long id) {
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
  const long z = 18262 + id / 86400 + 719468;  // 18262: 2020-01-01
  const long era = z / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  const long y = yoe + era * 400 + (m <= 2);
  const long s = id % 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%06ld", y, m, d, s / 3600, s / 60 % 60, s % 60,
                id * 7919 % 1'000'000);
  return buf;
}

// The CSV line of the row with key `id`; `variant` changes every value but
// the key (the rows an upsert brings). With `stamp`, a 13th column holds the
// row's own instant (`stamp_of`), a key of its own.
inline void csv_row(std::string& out, long id, unsigned variant, bool stamp = false) {
  static const char* first[] = {"Ann", "Zoë", "José", "Łukasz", "Søren", "Mía", "Chloé", "Björn", "Ngozi", "Hiro"};
  static const char* last[] = {"O'Neil", "Müller", "García", "Nakamura", "Ivanova", "Smith", "Dubois", "Østergaard"};
  static const char* local[] = {"ann", "zoe", "jose", "lukasz", "soren", "mia", "chloe", "bjorn", "ngozi", "hiro"};
  static const char* domains[] = {"example.com", "Exämple.de", "mail.co.uk", "posteo.net", "ünï.org"};
  static const char* countries[] = {"DE", "FR", "US", "JP", "BR", "NG", "CA", "GB", "ES", "SE", "PL", "KE"};
  std::uint64_t r = mix(static_cast<std::uint64_t>(id) * 0x100000001b3ULL + variant);
  auto next = [&](std::uint64_t n) {
    r = mix(r);
    return r % n;
  };
  char buf[96];
  const std::size_t f = next(10);
  const std::size_t l = next(8);
  std::string email;
  switch (next(20)) {
    case 0:  // a quoted local part, with double quotes in the file
      email = std::string("\"") + local[f] + " " + std::to_string(id) + "\"";
      break;
    case 1:
      email = std::string(local[f]) + ".o'neil" + std::to_string(id);
      break;
    default:
      email = std::string(local[f]) + "." + std::to_string(id % 100000);
      break;
  }
  email += "@";
  email += domains[next(5)];
  const long days = static_cast<long>(next(3650));
  // Signup between 2015-01-01 and 2024-12-28: a month of 28 days keeps it simple.
  const int sy = 2015 + static_cast<int>(days / 365);
  const int sm = 1 + static_cast<int>((days % 365) / 31 % 12);
  const int sd = 1 + static_cast<int>(days % 28);
  out += std::to_string(id);
  out.push_back(',');
  csv_cell(out, first[f]);
  out.push_back(',');
  csv_cell(out, last[l]);
  out.push_back(',');
  csv_cell(out, email);
  std::snprintf(buf, sizeof buf, ",%d,%ld.%02d,%s,%04d-%02d-%02d,2025-%02d-%02d %02d:%02d:%02d,%s,%d.%02d,",
                static_cast<int>(next(100)), static_cast<long>(next(10'000'000)), static_cast<int>(next(100)),
                next(2) ? "true" : "false", sy, sm, sd, 1 + static_cast<int>(next(12)), 1 + static_cast<int>(next(28)),
                static_cast<int>(next(24)), static_cast<int>(next(60)), static_cast<int>(next(60)),
                countries[next(12)], static_cast<int>(next(1000)), static_cast<int>(next(100)));
  out += buf;
  if (next(100) != 0) {
    csv_cell(out, "Note " + std::to_string(id) + ", variant " + std::to_string(variant) +
                      (id % 3 ? " with \"quotes\", commas" : " – plain, naïve"));
  }
  if (stamp) out += "," + stamp_of(id);
  out.push_back('\n');
}

inline void write_csv(const std::filesystem::path& file, const std::vector<long>& ids, unsigned variant,
                      bool stamp = false) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string buf;
  for (std::size_t c = 0; c < std::size(kColumns); ++c) buf += std::string(c ? "," : "") + kColumns[c];
  if (stamp) buf += ",stamp";
  buf.push_back('\n');
  for (const long id : ids) {
    csv_row(buf, id, variant, stamp);
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

}  // namespace vx::bench::people
