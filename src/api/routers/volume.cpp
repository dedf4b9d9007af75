#include "api/routers/volume.hpp"
#include "api/http/route_doc.hpp"

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "api/globals.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/connections.hpp"
#include "api/services/projects.hpp"
#include "api/services/proxies.hpp"
#include "api/services/volume.hpp"
#include "api/validation.hpp"
#include "backend/adaptors/connection.hpp"
#include "backend/core/model.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/util/ssl_certs.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace {

// Every failure of these routes answers 400: their own refusals as they
// are, anything else logged as "Error <doing>: <e>" and answered as
// `answer` followed by the failure's text.
http::GuardOptions failures(std::string answer) {
  http::GuardOptions o;
  o.status = 400;
  o.map_known_errors = false;
  o.detail = [answer = std::move(answer)](const std::string&, const std::string& message) { return answer + message; };
  return o;
}

// The caller's target path, which the file system is given: refused,
// naming it, when it is not text the file system can be told as sent.
std::string target_path_of(const http::Request& req, bool required) {
  std::string path = required ? req.query_required("target_path") : req.query("target_path").value_or("");
  if (auto problem = path_text_problem(path)) {
    throw http::ValidationError({{{"query", "target_path"}, "Value error, " + *problem, "value_error"}});
  }
  return path;
}

// The archive was written to a temporary file; it is unlinked at once and
// read from its open handle, so nothing is left behind however the answer
// ends.
http::Response send_archive(const VolumeExport& out) {
  std::FILE* raw = std::fopen(out.archive.c_str(), "rb");
  std::error_code ec;
  std::filesystem::remove(out.archive, ec);
  if (!raw) throw OSError("Could not read the export archive");
  std::shared_ptr<std::FILE> file(raw, [](std::FILE* f) { std::fclose(f); });
  http::Response r = http::Response::stream("application/zip", [file](http::StreamWriter& w) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
      if (n == 0) return;
      if (!w.send(std::string_view(buf.data(), n))) return;
    }
  });
  r.set_header("Content-Disposition", http::download_disposition(out.download_name));
  return r;
}

bool lies_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path base = std::filesystem::weakly_canonical(folder);
  auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  return b == base.end() && f != file.end();
}

// The listings answer from what they loaded before: files an extraction
// wrote into the folders of stored objects (a restored volume) are loaded
// again, so they are listed, and used, at once. Proxies first, since
// connections name them; a connection is bound to its adaptor and a project
// to its connections, so a forced listing of each reloads those below it.
void reload_what_was_written(const std::vector<std::filesystem::path>& written) {
  const Settings& s = settings();
  const auto any_in = [&](std::initializer_list<std::filesystem::path> folders) {
    for (const auto& file : written) {
      for (const auto& folder : folders) {
        if (lies_in(file, folder)) return true;
      }
    }
    return false;
  };
  const auto reload = [](const char* what, const std::function<void()>& load) {
    try {
      load();
    } catch (const std::exception& e) {
      logger.warning(std::string("Could not load the extracted ") + what + " again: " + e.what());
    }
  };
  if (any_in({s.PROXIES})) reload("proxies", [] { (void)ProxyService::all(true); });
  if (any_in({s.PROJECTS, s.TEMPLATES})) {
    reload("projects", [] { (void)ProjectService::all(true); });
  } else if (any_in({s.ADAPTORS, adaptors::connections_root()})) {
    reload("connections", [] { (void)ConnectionService::all(true); });
    if (PROJECTS.loaded()) reload("projects", [] { (void)ProjectService::all(true); });
  }
  if (any_in({ssl_certs::custom_certs_dir()})) reload("certificates", [] { ssl_certs::reload_custom_certificates(); });
}

}  // namespace

http::Router volume_router() {
  http::Router router("/volume", "volume");

  router.get("/info", [](http::Request&) {
    return http::Response::json(model::to_value(volume_info()));
  }, {.summary = "Get information about the volume structure.",
.answer = http::model_of<schemas::VolumeInfo>});

  router.get("/export", [](http::Request&) {
    return http::guard("exporting volume", [&] {
      const VolumeExport out = export_volume();
      return send_archive(out);
    }, failures("Error exporting volume: "));
  }, {.summary = "Export the entire data volume as a ZIP file.",
.answer_type = "application/zip",
.refusals = {400}});

  router.get("/check-file", [](http::Request& req) {
    const std::string target_path = target_path_of(req, true);
    return http::guard("checking file " + target_path, [&] {
      return http::Response::json(model::to_value(check_file(target_path)));
    }, failures("Error checking file: "));
  }, {.summary = "Check if a file exists at the target path.",
.query = {{.name = "target_path", .required = true}},
.answer = http::model_of<schemas::FileCheckResult>,
.refusals = {400}});

  router.post("/upload-file", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    const std::string target_path = target_path_of(req, true);
    const bool overwrite = req.query_bool("overwrite", false);
    return http::guard("uploading file to " + target_path, [&] {
      return http::Response::json(model::to_value(upload_file(file, target_path, overwrite)));
    }, failures("Error uploading file: "));
  }, {.summary = "Upload a single file to a specific location in the volume.",
.query = {{.name = "target_path", .required = true}, {.name = "overwrite", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.form = {{.name = "file"}},
.answer = http::model_of<schemas::FileUploadResult>,
.refusals = {400}});

  router.post("/upload-zip/preview", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    const std::string target_path = target_path_of(req, false);
    return http::guard("previewing ZIP", [&] {
      return http::Response::json(model::to_value(preview_zip(file, target_path)));
    }, failures("Error previewing ZIP: "));
  }, {.summary = "Preview the contents of a ZIP file before extraction.",
.query = {{.name = "target_path"}},
.form = {{.name = "file"}},
.answer = http::model_of<schemas::ZipPreviewResult>,
.refusals = {400}});

  router.post("/upload-zip/extract", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    const std::string target_path = target_path_of(req, false);
    const bool overwrite = req.query_bool("overwrite", false);
    const bool strip_root = req.query_bool("strip_root", false);
    return http::guard("extracting ZIP", [&] {
      std::vector<std::filesystem::path> written;
      const schemas::ZipExtractResult result =
          extract_zip(file, target_path, overwrite, strip_root, ExtractLimits::from_settings(), &written);
      reload_what_was_written(written);
      return http::Response::json(model::to_value(result));
    }, failures("Error extracting ZIP: "));
  }, {.summary = "Extract a ZIP file to the volume.",
.query = {{.name = "target_path"}, {.name = "overwrite", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}, {.name = "strip_root", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.form = {{.name = "file"}},
.answer = http::model_of<schemas::ZipExtractResult>,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
