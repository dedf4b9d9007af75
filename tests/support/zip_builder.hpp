#pragma once
// An in-memory ZIP archive of the given members, for tests and fuzz seeds
// that need archives the export would never write (odd names, stored
// members, lying headers), and the reading of an archive's members.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members, bool store = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : members) {
    // The members outlive zip_close, which reads them.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), s, 0);
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  zip_close(za);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const auto size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

// One member with what the plain builder cannot set: a Unix mode in the
// external attributes (a link, a FIFO, an executable), or stored data.
struct ZipMember {
  std::string name;
  std::string data;
  unsigned unix_mode = 0;  // 0: none recorded
  bool store = false;
  const char* password = nullptr;  // encrypted (traditional PKWARE) when set
};

inline std::string make_zip_members(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  for (const auto& m : members) {
    zip_source_t* s = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    const auto i = static_cast<zip_uint64_t>(m.name.ends_with('/') ? zip_dir_add(za, m.name.c_str(), 0)
                                                                   : zip_file_add(za, m.name.c_str(), s, 0));
    if (m.name.ends_with('/')) zip_source_free(s);
    if (m.store) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if (m.unix_mode != 0) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, m.unix_mode << 16);
    if (m.password != nullptr) zip_file_set_encryption(za, i, ZIP_EM_TRAD_PKWARE, m.password);
  }
  zip_close(za);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const auto size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&error);
  return out;
}

// Rewrites the uncompressed size that member `name` declares, in its local
// header and in the central directory: an archive that lies about a size.
inline void set_declared_size(std::string& zip, const std::string& name, std::uint32_t size) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) zip[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  for (std::size_t at = 0; at + 46 < zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 && u16(at + 26) == name.size()) {
      put32(at + 22, size);
    }
    if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 && u16(at + 28) == name.size()) {
      put32(at + 24, size);
    }
  }
}

// The members of an archive by name; empty when it is no archive.
inline std::map<std::string, std::string> zip_members(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::map<std::string, std::string> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

}  // namespace vx::test
