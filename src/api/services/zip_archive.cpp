/*
 * Builds ZIP archives in memory or on disk, reads them back, and unpacks them into place so that a
 * failure partway is undone. Both writers only register members with libzip; the data is read when
 * finish() closes the archive, so buffers, the spool file and large source files must still be
 * there then. Extraction runs in a fixed order: limits are checked, members are inflated into a
 * staging folder through separate ZipReader handles, destinations are checked, and only then are
 * files renamed into place. ZipReader holds members to their declared sizes, which is what gives
 * the limit checks on those sizes their force.
 */
#include "api/services/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "api/http/http.hpp"
#include "backend/concurrency/async_task.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/json.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;

namespace {

// The text belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// --- writing ----------------------------------------------------------------

ZipWriter::ZipWriter() {
  zip_error_t error;
  zip_error_init(&error);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source_) throw RuntimeError("Could not create the archive");
  // Opening the archive hands one reference on the source to libzip, which drops it when the
  // archive closes. This extra reference keeps the finished bytes readable in finish().
  zip_source_keep(source_);
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  if (!archive_) {
    zip_source_free(source_);
    source_ = nullptr;
    throw RuntimeError("Could not create the archive");
  }
}

// An archive_ still set here was never closed successfully, so it is discarded without being
// written. The reference kept by the constructor is released after it.
ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
  if (source_) zip_source_free(source_);
}

void ZipWriter::add(const std::string& name, std::string content, std::optional<std::time_t> mtime) {
  // libzip is given a pointer into this string and reads it only when the archive closes. Holding
  // the string through a unique_ptr keeps its address fixed while contents_ grows; strings stored
  // directly in the vector could move, and short ones would take their characters with them.
  contents_.push_back(std::make_unique<std::string>(std::move(content)));
  const std::string& data = *contents_.back();
  zip_source_t* s = zip_source_buffer(archive_, data.data(), data.size(), 0);
  if (!s) throw RuntimeError("Could not add " + name + " to the archive");
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  // A name already in the archive also ends here, since no overwrite flag is passed. libzip takes
  // over the source only on success, so on failure it must be freed here.
  if (index < 0) {
    zip_source_free(s);
    throw RuntimeError("Could not add " + name + " to the archive");
  }
  const auto i = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(archive_, i, mtime.value_or(std::time(nullptr)), 0);
}

std::string ZipWriter::finish() {
  // Asked before the close, because a successful zip_close frees the archive handle.
  const bool empty = zip_get_num_entries(archive_, 0) == 0;
  // When the close fails, archive_ stays set and the destructor discards it. After a success it is
  // nulled so that the destructor does not touch a freed handle; nothing can be added from then
  // on.
  if (zip_close(archive_) != 0) throw RuntimeError(zip_strerror(archive_));
  archive_ = nullptr;
  // libzip writes nothing at all for an archive without members; a reader
  // needs its end record.
  if (empty) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // The close has written the whole archive into source_. Its size is found by seeking to the end,
  // then one read from the start must return exactly that many bytes.
  if (zip_source_open(source_) != 0) throw RuntimeError("Could not read the archive");
  zip_source_seek(source_, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(source_);
  zip_source_seek(source_, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
  const zip_int64_t read = zip_source_read(source_, out.data(), out.size());
  zip_source_close(source_);
  if (read != size) throw RuntimeError("Could not read the archive");
  return out;
}

// --- writing to a file ------------------------------------------------------

ZipFileWriter::ZipFileWriter(const fs::path& path, int deflate_level) : path_(path), level_(deflate_level) {
  int code = 0;
  // ZIP_EXCL makes an existing file an error. The constructor then throws, so the destructor,
  // which removes path_, does not run and that file is left alone.
  archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!archive_) throw RuntimeError("Could not create the archive " + path.string() + ": " + zip_error_text(code));
}

// A null archive_ means finish() succeeded and the file is to be kept. Otherwise the pending
// archive is dropped and whatever lies at its path is removed. The spool has no name any more, so
// closing its descriptor frees its space.
ZipFileWriter::~ZipFileWriter() {
  std::error_code ec;
  if (spool_fd_ >= 0) ::close(spool_fd_);
  if (!archive_) return;
  zip_discard(archive_);
  fs::remove(path_, ec);
}

namespace {

// 64 << 20 is 67,108,864 bytes. A file of exactly that size is still deflated ahead; one byte more
// and it is left to libzip, which bounds what a worker holds in memory.
constexpr std::uint64_t kSpoolLimit = std::uint64_t{64} << 20;

// One file deflated ahead: where its data lies in the spool file.
struct Deflated {
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::time_t mtime = 0;
  std::string data;  // until written to the spool
  // When set, the other fields describe an incomplete stream and must not be used; add_files looks
  // at this before it touches the data.
  std::optional<std::string> failure;
  bool large = false;  // left to libzip, which reads it while it closes
};

// Runs on a worker thread and touches nothing shared. It reports a failed open or read in
// `failure` instead of throwing, so that one unreadable file does not end the export.
Deflated deflate_file(const fs::path& source, int level) {
  Deflated out;
  const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.failure = std::strerror(errno);
    return out;
  }
  struct stat st {};
  ::fstat(fd, &st);
  out.mtime = st.st_mtime;
  z_stream z{};
  // The negative window size asks zlib for a raw deflate stream without header or trailer, which
  // is the form a ZIP member holds. The CRC a member also needs is therefore computed separately
  // below.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The size from fstat is only a first estimate for the buffer. A file that grows while it is
  // read is still taken whole, because the loop reads to the end of the file and enlarges the
  // buffer on demand.
  out.data.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(st.st_size))) + 64);
  std::vector<unsigned char> in(1 << 18);
  uLong crc = crc32(0, nullptr, 0);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failure = std::strerror(errno);
      break;
    }
    // End of file does not leave the loop at once: this last pass has no input but runs deflate
    // with Z_FINISH to flush what it still holds. An empty file takes just this pass and yields a
    // short valid stream with size 0.
    if (n == 0) flush = Z_FINISH;
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    out.size += static_cast<std::uint64_t>(n);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      // Doubles the buffer when fewer than 65,536 bytes are free: with 100,000 bytes allocated and
      // 40,000 written, 105,536 exceeds 100,000 and it becomes 200,000. The output pointer is set
      // again from total_out on each pass because resizing may move the buffer.
      if (z.total_out + (1 << 16) > out.data.size()) out.data.resize(out.data.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data.data() + z.total_out);
      z.avail_out = static_cast<uInt>(out.data.size() - z.total_out);
      rc = deflate(&z, flush);
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  out.data.resize(z.total_out);
  out.compressed = z.total_out;
  out.crc = static_cast<std::uint32_t>(crc);
  deflateEnd(&z);
  ::close(fd);
  return out;
}

// A member whose deflated data waits in the spool file: libzip reads the
// sizes and CRC from its stat and copies the data without compressing.
struct SpoolSource {
  // Borrowed from the ZipFileWriter, which closes it in its destructor; it has to stay open until
  // the archive is closed.
  int fd;
  Deflated info;
  std::uint64_t pos = 0;
  zip_error_t error;
};

// Serves one member from its slice of the spool. No seek command is offered, so libzip reads the
// slice front to back, and a new open starts again from its beginning.
zip_int64_t spool_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SpoolSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Capped at the end of this member, as the next member's data follows directly in the spool.
      // With 100 compressed bytes and pos at 64, a request for 8,192 reads 36; the next one gives
      // 0, which means the end.
      const std::uint64_t n = std::min<std::uint64_t>(len, s->info.compressed - s->pos);
      const ssize_t got = n == 0 ? 0 : ::pread(s->fd, data, n, static_cast<off_t>(s->info.offset + s->pos));
      if (got < 0) {
        zip_error_set(&s->error, ZIP_ER_READ, errno);
        return -1;
      }
      s->pos += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->info.size;
      st->comp_size = s->info.compressed;
      // Declaring the data as already deflated, together with its CRC and both sizes, lets libzip
      // copy it unchanged. A field counts only if its flag is set in `valid`.
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = s->info.crc;
      st->mtime = s->info.mtime;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                  ZIP_STAT_CRC | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // libzip sends this when the last reference to the source goes, which makes it the one place
      // where a state accepted by zip_source_function is deleted.
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Workers deflate in parallel, while this thread alone writes the spool and calls libzip. A file
// that cannot be read or added by add_file gets its reason at its own index in the result and is
// skipped; a spool error or a rejected spooled member throws, since the archive as a whole is then
// in doubt.
std::vector<std::optional<std::string>> ZipFileWriter::add_files(const std::vector<FileMember>& files, int threads) {
  std::vector<std::optional<std::string>> failures(files.size());
  if (spool_fd_ < 0) {
    spool_path_ = path_.string() + ".spool";
    spool_fd_ = ::open(spool_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (spool_fd_ < 0) throw OSError(std::strerror(errno));
    // Read through its handle only: the name goes at once.
    ::unlink(spool_path_.c_str());
  }
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[i] = i;
  AsyncTask<std::size_t, Deflated> pool(
      [&](std::size_t i) -> AsyncResponse<Deflated> {
        struct stat st {};
        if (::lstat(files[i].source.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kSpoolLimit) {
          Deflated large;
          large.large = true;
          return {std::move(large)};
        }
        return {deflate_file(files[i].source, level_)};
      },
      std::move(order), std::max(threads, 1), {.max_size = static_cast<std::size_t>(std::max(threads, 1)) * 2});
  // A second call continues behind the data of the first, whose members still point at their
  // offsets. pwrite takes explicit positions, so the descriptor's own position plays no part.
  std::uint64_t offset = static_cast<std::uint64_t>(::lseek(spool_fd_, 0, SEEK_END));
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Result i is paired with files[i], so this relies on the pool handing results back in the
    // order of the indexes it was given.
    auto next = pool.next();
    if (!next) break;
    Deflated d = std::move(*next);
    if (d.large) {
      try {
        add_file(files[i].name, files[i].source);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
      continue;
    }
    if (d.failure) {
      failures[i] = d.failure;
      continue;
    }
    for (std::size_t done = 0; done < d.data.size();) {
      const ssize_t w = ::pwrite(spool_fd_, d.data.data() + done, d.data.size() - done,
                                 static_cast<off_t>(offset + done));
      if (w < 0) throw OSError(std::string("Could not write the export spool: ") + std::strerror(errno));
      done += static_cast<std::size_t>(w);
    }
    d.offset = offset;
    offset += d.data.size();
    // The Deflated record lives on in the source state until the archive closes. Without dropping
    // its buffer here, the compressed content of every spooled file would stay in memory until
    // then.
    d.data = std::string();
    auto* state = new SpoolSource{spool_fd_, std::move(d), 0, {}};
    zip_error_init(&state->error);
    zip_source_t* src = zip_source_function(archive_, spool_callback, state);
    // Until zip_source_function succeeds the state belongs to this code and is deleted by hand.
    // Afterwards it belongs to the source, so the failure below frees only the source, whose
    // callback deletes the state.
    if (!src) {
      zip_error_fini(&state->error);
      delete state;
      throw RuntimeError("Could not add " + files[i].name + " to the archive: " + zip_strerror(archive_));
    }
    const zip_int64_t index = zip_file_add(archive_, files[i].name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw RuntimeError("Could not add " + files[i].name + " to the archive: " + zip_strerror(archive_));
    }
    zip_file_set_mtime(archive_, static_cast<zip_uint64_t>(index), state->info.mtime, 0);
  }
  return failures;
}

// Only registers the path: the content is read and deflated inside finish(), so the source must
// still be there at that time, and an error in reading it surfaces there and not here.
void ZipFileWriter::add_file(const std::string& name, const fs::path& source) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) throw OSError(std::strerror(errno));
  zip_source_t* s = zip_source_file(archive_, source.c_str(), 0, -1);
  if (!s) throw RuntimeError("Could not add " + name + " to the archive: " + zip_strerror(archive_));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(s);
    throw RuntimeError("Could not add " + name + " to the archive: " + zip_strerror(archive_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level_));
  zip_file_set_mtime(archive_, i, st.st_mtime, 0);
}

// The bulk of the work happens here, as libzip now pulls data from the spool and from large files.
// If it fails, archive_ stays set and the destructor discards the archive and removes its file.
void ZipFileWriter::finish() {
  if (zip_close(archive_) != 0) throw RuntimeError(zip_strerror(archive_));
  archive_ = nullptr;
}

// --- reading ----------------------------------------------------------------

ZipReader::ZipReader(const fs::path& path) {
  int code = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive_) throw ValueError("File is not a zip file (" + zip_error_text(code) + ")");
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

// Gives nothing for a missing member, and throws ValueError for one that is unreadable or over the
// limit. A member of exactly `limit` bytes is accepted.
std::optional<std::string> ZipReader::read(const char* name, std::uint64_t limit) {
  const zip_int64_t index = zip_name_locate(archive_, name, ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  const auto i = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, i, 0, &st) != 0) throw ValueError(std::string("Could not read ") + name);
  const std::string too_large =
      std::string("The archive member ") + name + " is larger than " + std::to_string(limit) + " bytes.";
  // Turns away a declared oversize before anything is inflated. The declared size may be absent or
  // wrong, so the loop below also counts the real bytes and stops within one buffer of the limit.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) throw ValueError(too_large);
  zip_file_t* f = zip_fopen_index(archive_, i, 0);
  if (!f) throw ValueError(std::string("Could not read ") + name + ": " + zip_strerror(archive_));
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      const std::string why = zip_file_strerror(f);
      zip_fclose(f);
      throw ValueError(std::string("Could not read ") + name + ": " + why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      zip_fclose(f);
      throw ValueError(too_large);
    }
  }
  zip_fclose(f);
  return out;
}

std::vector<ZipEntry> ZipReader::entries() const {
  std::vector<ZipEntry> out;
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  out.reserve(static_cast<std::size_t>(n < 0 ? 0 : n));
  for (zip_int64_t k = 0; k < n; ++k) {
    const auto i = static_cast<zip_uint64_t>(k);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, i, ZIP_FL_ENC_RAW, &st) != 0) throw ValueError(zip_strerror(archive_));
    ZipEntry e;
    // The position in the archive, not the name, is what write_entry opens, so two members of the
    // same name stay distinct.
    e.index = i;
    e.name = st.name ? st.name : "";
    // A size the archive does not give counts as 0, and write_entry then rejects the member as
    // corrupt if it yields any data.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    zip_file_get_external_attributes(archive_, i, 0, &e.opsys, &e.external_attributes);
    out.push_back(std::move(e));
  }
  return out;
}

// Creates `out` and refuses a path that already exists. A failure can leave a partial file behind,
// so the caller has to remove it; extract_staged does so with its whole staging folder.
void ZipReader::write_entry(const ZipEntry& entry, const fs::path& out) {
  zip_file_t* f = zip_fopen_index(archive_, entry.index, 0);
  if (!f) throw ValueError("Could not read " + entry.name + ": " + zip_strerror(archive_));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int err = errno;
    zip_fclose(f);
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + out.string() + "'");
  }
  // Taking the error by its own type keeps that type when thrown, so callers can tell ZipCorrupt
  // from ValueError and OSError. Messages using errno are built before the call, as closing the
  // handles may change it.
  auto fail = [&](auto error) {
    zip_fclose(f);
    ::close(fd);
    throw error;
  };
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // One byte more than is left shows a member that runs past its size.
    const std::uint64_t left = entry.size - std::min(total, entry.size);
    // Never zero, since a read of zero bytes would look like the end. For a declared size of 100
    // the first request is 101 bytes; after 100 have come, one more is asked for, and the member
    // is sound only if none arrives. Reading up to the end also lets libzip check the CRC.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left + 1));
    const zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(f));
      const std::string why = zip_file_strerror(f);
      if (code == ZIP_ER_CRC || code == ZIP_ER_INCONS || code == ZIP_ER_COMPRESSED_DATA || code == ZIP_ER_EOF) {
        fail(ZipCorrupt(entry.name + ": " + why));
      }
      fail(ValueError("Could not read " + entry.name + ": " + why));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the write, so bytes beyond the declared size never reach the disk.
    if (total > entry.size) fail(ZipCorrupt(entry.name + ": more data than its declared size"));
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(OSError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                     out.string() + "'"));
      }
      done += w;
    }
  }
  zip_fclose(f);
  // Some file systems report a failed write only on close, so the result counts here.
  if (::close(fd) != 0) throw OSError(std::strerror(errno));
  if (total != entry.size) throw ZipCorrupt(entry.name + ": less data than its declared size");
}

// --- extraction ---------------------------------------------------------------

ExtractLimits ExtractLimits::from_settings() {
  // Only these two limits come from the settings; the ratio and its floor keep the values
  // ExtractLimits starts with.
  ExtractLimits limits;
  limits.max_entries = input_limits().max_extract_entries;
  limits.max_bytes = input_limits().max_extract_bytes;
  return limits;
}

namespace {

[[noreturn]] void too_much(const std::string& what) { throw http::HttpError(400, what); }

std::string errno_text(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

// The folders above `destination` that exist must be real folders (no
// links); the destination itself must be no folder and no link.
void check_destination(const fs::path& destination, bool overwrite, const std::string& member) {
  for (fs::path p = destination.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    // A folder that does not exist yet is passed over, but the walk goes on, because a link or a
    // plain file may still stand higher up.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) throw OSError("Refusing to write through the symbolic link " + p.string());
    if (!S_ISDIR(st.st_mode)) throw OSError(errno_text(ENOTDIR, p));
  }
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw OSError(errno_text(EISDIR, destination));
  if (S_ISLNK(st.st_mode)) throw OSError("Refusing to write over the symbolic link " + destination.string());
  if (!overwrite) throw FileExists(member);
}

}  // namespace

// Judges declared sizes alone, so it costs no inflating and can run before anything is written.
// Previewing applies it to the whole archive, and extract_staged applies it again to the planned
// members.
void check_extract_limits(const std::vector<ZipEntry>& entries, const ExtractLimits& limits) {
  if (entries.size() > limits.max_entries) {
    too_much("The archive holds more than " + std::to_string(limits.max_entries) +
             " entries (the limit VX_MAX_EXTRACT_ENTRIES).");
  }
  std::uint64_t total = 0;
  for (const ZipEntry& e : entries) {
    if (e.is_special()) too_much("Unsupported entry type in ZIP file: " + e.name);
    total += e.size;
    // The second test catches an unsigned wrap: 10 plus a declared size of 2^64 - 5 gives 5, which
    // is below that size.
    if (total > limits.max_bytes || total < e.size) {
      too_much("The archive unpacks to more than " + std::to_string(limits.max_bytes) +
               " bytes (the limit VX_MAX_EXTRACT_BYTES).");
    }
    // Dividing avoids the overflow that multiplying the compressed size could cause. With
    // max_ratio 100, a floor below 1,000 and 10 compressed bytes, 1,099 gives 10 and passes while
    // 1,100 gives 11 and is refused. A compressed size of 0 counts as 1.
    if (e.size > limits.ratio_floor && e.size / limits.max_ratio > std::max<std::uint64_t>(e.compressed_size, 1)) {
      too_much("The archive member " + e.name + " expands more than " + std::to_string(limits.max_ratio) +
               " times its compressed size.");
    }
  }
}

void check_extractable(const ZipEntry& entry) {
  if (entry.is_symlink() || entry.is_special()) too_much("Unsupported entry type in ZIP file: " + entry.name);
  if (entry.encrypted) too_much("Encrypted entries are not supported in ZIP files: " + entry.name);
}

// Inflates the plan into `staging`, then moves the files to their destinations, or puts back those
// already moved if one fails. `staging` must lie on the same file system as the destinations, as a
// rename cannot cross from one to another.
ExtractOutcome extract_staged(const fs::path& archive, const std::vector<PlannedEntry>& plan, const fs::path& staging,
                              bool overwrite, const ExtractLimits& limits) {
  std::vector<ZipEntry> planned;
  planned.reserve(plan.size());
  for (const PlannedEntry& p : plan) {
    check_extractable(*p.entry);
    planned.push_back(*p.entry);
  }
  check_extract_limits(planned, limits);
  // A folder already there is someone else's: never written into, never
  // removed.
  if (!fs::create_directory(staging)) throw FileExists("The staging folder " + staging.string() + " already exists");
  // Runs on success and on failure alike. After a success the folder holds the old versions of
  // replaced files, swapped in by the renames, and this is what deletes them; on a failure the
  // rollback has finished before it runs.
  struct RemoveStaging {
    const fs::path& dir;
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_staging{staging};

  ExtractOutcome out;
  out.replaced.assign(plan.size(), false);
  std::vector<fs::path> staged(plan.size());
  // Named by position in the plan, so member names play no part here: no subfolders are needed and
  // equal names cannot collide.
  for (std::size_t i = 0; i < plan.size(); ++i) staged[i] = staging / std::to_string(i);
  // Members are inflated on a few threads, each with its own handle on the
  // archive and every n-th member; a failure reaches here after all stop.
  const std::size_t stripes =
      std::min<std::size_t>(plan.size(), std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
  std::vector<std::size_t> stripe_ids(stripes);
  for (std::size_t k = 0; k < stripes; ++k) stripe_ids[k] = k;
  AsyncTask<std::size_t, std::uint64_t> stage(
      [&](std::size_t k) {
        ZipReader reader(archive);
        std::uint64_t bytes = 0;
        // With 10 members and 4 stripes, stripe 1 takes members 1, 5 and 9. No two stripes share a
        // member, so they never write the same staged file.
        for (std::size_t i = k; i < plan.size(); i += stripes) {
          reader.write_entry(*plan[i].entry, staged[i]);
          bytes += plan[i].entry->size;
        }
        return AsyncResponse<std::uint64_t>{bytes};
      },
      std::move(stripe_ids), static_cast<int>(std::max<std::size_t>(stripes, 1)));
  for (const std::uint64_t bytes : stage.all()) out.total_bytes += bytes;
  if (out.total_bytes > limits.max_bytes) {
    too_much("The archive unpacks to more than " + std::to_string(limits.max_bytes) +
             " bytes (the limit VX_MAX_EXTRACT_BYTES).");
  }
  // Checks the full plan before the first move, so a blocked destination is found while the volume
  // is still untouched.
  for (const PlannedEntry& p : plan) check_destination(p.destination, overwrite, p.entry->name);

  // `made` and `moved` record the steps in the order they succeeded, and the rollback walks both
  // backwards.
  std::vector<fs::path> made;
  std::vector<std::size_t> moved;
  try {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const fs::path& dest = plan[i].destination;
      std::vector<fs::path> missing;
      // Collects missing folders from the innermost outwards, and the next loop creates them in
      // reverse. For /data/a/b/c.txt with only /data present, it finds /data/a/b and /data/a, then
      // makes /data/a first.
      for (fs::path p = dest.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) throw OSError(errno_text(errno, *it));
        made.push_back(*it);
      }
      // An existing file is swapped out, not deleted, so a later failure
      // can put it back.
      struct stat st {};
      const bool exists = ::lstat(dest.c_str(), &st) == 0;
      if (exists && !overwrite) throw FileExists(plan[i].entry->name);
      // If a file appears after the lstat above, RENAME_NOREPLACE fails with EEXIST instead of
      // overwriting it.
      const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      if (::renameat2(AT_FDCWD, staged[i].c_str(), AT_FDCWD, dest.c_str(), flags) != 0) {
        const int err = errno;
        if (err == EEXIST) throw FileExists(plan[i].entry->name);
        throw OSError(errno_text(err, dest));
      }
      out.replaced[i] = exists;
      moved.push_back(i);
    }
  } catch (...) {
    // Newest first matters when two members share a destination. If member 1 was swapped over
    // member 0, undoing 1 brings back the file of 0, which is then moved to its staging place; the
    // other order would mix them up.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const std::size_t i = *it;
      if (out.replaced[i]) {
        (void)::renameat2(AT_FDCWD, staged[i].c_str(), AT_FDCWD, plan[i].destination.c_str(), RENAME_EXCHANGE);
      } else {
        (void)::rename(plan[i].destination.c_str(), staged[i].c_str());
      }
    }
    // Inner folders go before the ones that contain them. rmdir fails on a folder that is not
    // empty, so one that has meanwhile received another file stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
    throw;
  }
  return out;
}

// Looks only at the part after the last slash or backslash. "a/B.tar.ZIP" gives ".zip", while
// "dir.x/file" gives an empty string.
std::string lower_extension(const std::string& filename) {
  std::string last = filename;
  if (const auto slash = last.find_last_of("/\\"); slash != std::string::npos) last = last.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  // Leading dots do not start an extension: in ".zip" the first other character comes after the
  // last dot, so the result is empty. A name made of dots alone ends here too.
  if (last.find_first_not_of('.') >= dot) return "";
  std::string ext = last.substr(dot);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// Refuses by name, extension and size, and asks for the path of the content only once these have
// passed. The limit is handed on with the result so that the caller can apply the same figure.
CheckedUpload check_upload(http::UploadedFile& file) {
  if (file.filename().empty()) throw http::HttpError(400, "Filename is required");
  CheckedUpload out;
  out.extension = lower_extension(file.filename());
  if (out.extension != ".zip" && out.extension != ".json") {
    throw http::HttpError(400, "Invalid file type. Must be .zip or .json");
  }
  out.limit = input_limits().max_upload_bytes;
  if (file.size() > out.limit) {
    throw http::HttpError(400, "The file is larger than " + std::to_string(out.limit) + " bytes.");
  }
  out.path = file.path();
  return out;
}

Value parse_imported_json(std::string_view text) {
  const InputLimits& limits = input_limits();
  json::ParseOptions options;
  options.max_elements = limits.max_import_json_elements;
  options.max_depth = static_cast<int>(limits.max_import_json_depth);
  try {
    return json::parse(text, options);
  } catch (const json::JSONBudgetError& e) {
    const bool depth = e.limit == json::JSONBudgetError::Limit::Depth;
    throw json::JSONBudgetError(e.limit, std::string(e.what()) + " Imports are limited by " +
                                             (depth ? "VX_MAX_IMPORT_JSON_DEPTH." : "VX_MAX_IMPORT_JSON_ELEMENTS."));
  }
}

}  // namespace vx::api
