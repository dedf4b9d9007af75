#include "api/routers/adaptors.hpp"
#include "api/http/route_doc.hpp"
#include "api/schemas/answers.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "api/globals.hpp"
#include "api/http/model_body.hpp"
#include "api/schemas/adaptor.hpp"
#include "api/schemas/test_endpoint.hpp"
#include "api/services/adaptors.hpp"
#include "api/services/zip_archive.hpp"
#include "api/validation.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/authentication/abstract.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/adaptor_endpoint.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/retry.hpp"
#include "backend/adaptors/api/script_loader.hpp"
#include "backend/adaptors/api/script_templates.hpp"
#include "backend/adaptors/api/test_endpoint/paging.hpp"
#include "backend/adaptors/api/test_endpoint/query_language.hpp"
#include "backend/adaptors/api/test_endpoint/run.hpp"
#include "backend/adaptors/database/database_types.hpp"
#include "backend/adaptors/folder_name.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/core/value_map.hpp"
#include "backend/data_model/data_format.hpp"
#include "backend/data_model/unicode_text.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/stack_trace.hpp"
#include "backend/util/utils.hpp"
#include "settings/settings.hpp"

namespace vx::api {
namespace fs = std::filesystem;
using adaptors::api::APIAdaptor;

namespace {

// Every failure of an administration route: logged and answered 400 with
// "Error <doing>: <e>".
http::GuardOptions administration() { return http::every_failure_as(400); }

// The upload sits alone in a fresh folder of its own under the system's
// temporary folder: an imported JSON file takes its folder's other files
// along, so no stranger may lie beside it. Removed with the folder on every
// outcome.
class UploadFolder {
 public:
  explicit UploadFolder(const std::string& suffix) {
    std::string pattern = (fs::temp_directory_path() / "vx-adaptor-upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw OSError(std::string("Could not create a temporary folder: ") + std::strerror(errno));
    }
    folder_ = pattern;
    file_ = folder_ / ("adaptor" + suffix);
  }
  ~UploadFolder() {
    try {
      std::error_code ec;
      if (fs::exists(file_, ec)) {
        if (!fs::remove(file_, ec)) throw std::system_error(ec);
        logger.debug("Cleaned up temporary file: " + file_.string());
      }
      fs::remove_all(folder_, ec);
      if (ec) throw std::system_error(ec);
    } catch (const std::exception& e) {
      logger.warning("Failed to clean up temporary file " + file_.string() + ": " + e.what());
    }
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  [[nodiscard]] const fs::path& file() const { return file_; }

 private:
  fs::path folder_;
  fs::path file_;
};

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OSError("Could not read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every regular file below the adaptor's folder as "<name>/<relative
// path>", dated by the file; an adaptor without a folder as its JSON alone.
std::string export_archive(const adaptors::Adaptor& adaptor) {
  ZipWriter writer;
  std::optional<fs::path> folder;
  if (!adaptors::folder_name_problem(adaptor.name)) {
    folder = adaptors::folder_inside(adaptors::api::adaptors_root(), adaptor.name, "adaptor");
  }
  if (folder && fs::is_directory(*folder)) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it) {
      if (it->symlink_status().type() == fs::file_type::regular) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0) throw OSError("Could not read " + file.string());
      writer.add(adaptor.name + "/" + file.lexically_relative(*folder).generic_string(), read_bytes(file),
                 st.st_mtime);
    }
  } else {
    json::WriteOptions options;
    options.indent = 4;
    options.ensure_ascii = false;
    writer.add(adaptor.name + ".json", json::dump(adaptor.to_json(), options));
  }
  return writer.finish();
}

Value adaptor_json(const adaptors::Adaptor& adaptor) { return adaptor.to_json(); }

}  // namespace

std::string upload_suffix(std::string_view filename) {
  std::string_view last = filename;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  return unicode::lower(last.substr(dot));
}

std::string safe_download_name(std::string_view name) {
  std::string out;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(name.data(), i, length, c);
    bool keep = c == '.' || c == '_' || c == '-' || c == ' ';
    if (!keep && c >= 0) {
      switch (u_charType(c)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
          keep = true;
          break;
        default:
          keep = u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
      }
    }
    if (keep) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += '_';
    }
  }
  return out;
}

std::shared_ptr<APIAdaptor> script_adaptor(const std::string& adaptor_id) {
  adaptors::AdaptorPtr found;
  for (const auto& a : ADAPTORS.snapshot()) {
    if (a->id == adaptor_id) {
      found = a;
      break;
    }
  }
  if (!found) throw http::HttpError(404, "Adaptor " + adaptor_id + " not found");
  auto rest = std::dynamic_pointer_cast<APIAdaptor>(found);
  if (!rest) throw http::HttpError(400, "Script actions are only supported for API adaptors");
  if (adaptors::folder_name_problem(rest->name)) throw http::HttpError(400, "Adaptor has no directory configured");
  return rest;
}

namespace {

// The textual normal form: "." dropped, ".." taking the component before
// it, repeated and trailing separators gone; the file system is not asked.
fs::path normal_form(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

bool textually_inside(const fs::path& candidate, const fs::path& folder) {
  const std::string c = candidate.string();
  const std::string f = folder.string();
  return c == f || c.starts_with(f + "/");
}

}  // namespace

fs::path safe_script_path(const fs::path& adaptor_directory, const std::string& filename) {
  const fs::path scripts = normal_form(adaptor_directory / "scripts");
  const fs::path candidate = normal_form(scripts / filename);
  // The folder itself ("", ".", "x/..") is no script: a route would read,
  // rewrite or remove the folder. A name no script of ours can carry
  // (control characters, bytes that are not UTF-8) names none, and would
  // travel back in the answer as it came.
  if (name_characters_problem(filename) || !textually_inside(candidate, scripts) || candidate == scripts) {
    throw http::HttpError(400, "Invalid script filename");
  }
  // A link inside the folder may lead out of it: the real path decides too.
  std::error_code ec;
  const fs::path real_scripts = fs::weakly_canonical(scripts, ec);
  const fs::path real_candidate = ec ? fs::path() : fs::weakly_canonical(candidate, ec);
  if (ec || !textually_inside(real_candidate, real_scripts)) throw http::HttpError(400, "Invalid script filename");
  return candidate;
}

namespace {

// A script's text as the loader reads it: whole, UTF-8, its line ends as
// "\n"; nothing when its bytes are not UTF-8 text (the loader could not
// read it either).
std::optional<std::string> read_script_text(const fs::path& path) {
  const std::string bytes = read_text_file(path);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      text += bytes[i];
      continue;
    }
    text += '\n';
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
  }
  return text;
}

// What the editor is told of a script whose bytes are not UTF-8 text.
constexpr const char* kNotUtf8 = "The script file is not UTF-8 text";

// The script a file route works on: the adaptor looked up, the name kept
// inside its scripts folder, and a file there (a link counts by what it
// leads to). A name that leads to a folder or another kind of entry is no
// script: refused like a name that leads outside, with nothing touched.
fs::path existing_script(const std::string& adaptor_id, const std::string& filename) {
  const auto adaptor = script_adaptor(adaptor_id);
  fs::path path = safe_script_path(adaptor->directory(), filename);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw http::HttpError(404, "Script file not found: " + filename);
  if (!fs::is_regular_file(status)) throw http::HttpError(400, "Invalid script filename");
  return path;
}

// Why a script name cannot be given to a new file, or nothing: the rule of
// every name that becomes a file or folder of ours (one plain name, UTF-8
// text without control characters).
std::optional<std::string> script_name_problem(const std::string& name) {
  if (auto problem = adaptors::folder_name_problem(name)) return problem;
  return name_characters_problem(name);
}

// What script_name_problem refuses, as a pattern: an empty name, "." and
// "..", and '/', '\\' or a control character (NUL among them) anywhere.
Value script_name_keywords() {
  return http::object(
      {{"minLength", 1}, {"pattern", "^(?!\\.{1,2}$)[^/\\\\\\u0000-\\u001f\\u007f-\\u009f]+$"}});
}

Value string_list(const std::vector<std::string>& items) {
  std::vector<Value> out(items.begin(), items.end());
  return http::array(std::move(out));
}

Value script_findings(const std::string& filename, const std::vector<std::string>& errors) {
  return model::to_value(schemas::ScriptFindings{filename, errors});
}

}  // namespace

void replace_script(const fs::path& path, const std::string& code) {
  // Whole or not at all; a failure names its cause (a full disk above all)
  // and leaves the old script as it was.
  json::write_file_atomic(path, code);
}

namespace {

// The two test routes answer every failure of their own inside the test's
// answer record, with status 200: the editor shows it beside the test. A
// page the request cannot ask for is refused like any other bad body field.
schemas::TestEndpointResponse test_endpoint(const schemas::TestEndpointRequest& request) {
  try {
    const auto found = adaptors::find_loaded_connection(request.connection_id);
    if (!found) return schemas::TestEndpointResponse::failure("Connection with ID '" + request.connection_id + "' not found.");
    const auto* connection = dynamic_cast<const adaptors::api::APIConnection*>(found.get());
    if (found->type() != "APIConnection" || connection == nullptr) {
      return schemas::TestEndpointResponse::failure("Connection '" + request.connection_id +
                                                    "' is not an API connection.");
    }
    return adaptors::api::test_endpoint::execute_test_endpoint(request, *connection, http::client_stop_check());
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const adaptors::api::test_endpoint::PagingRefused& e) {
    throw http::ValidationError({http::ValidationIssue{{"body", e.field()}, std::string("Value error, ") + e.what(),
                                                       "value_error"}});
  } catch (const std::exception& e) {
    const std::string message = std::string("Error testing endpoint: ") + e.what();
    logger.error(message);
    logger.debug(stack_trace());
    return schemas::TestEndpointResponse::failure(message);
  }
}

// The request's connection is not looked up: the filter query resolves its
// own table through its connection id and table name.
schemas::TestQueryLanguageResponse test_query_language(const schemas::TestQueryLanguageRequest& request) {
  try {
    return adaptors::api::test_endpoint::execute_test_query_language(request);
  } catch (const ExecutionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Error testing query language: ") + e.what();
    logger.error(message);
    logger.debug(stack_trace());
    return schemas::TestQueryLanguageResponse::failure(message);
  }
}


Value api_adaptor_schema(model::JsonSchemaBuilder& b) { return b.ref(APIAdaptor().kind_schema()); }

// An adaptor's id is shown, typed and stored beside its name, and follows
// the rule of the names we give files and folders: no control characters,
// not only dots or white space, at most 255 characters, none of the
// characters Windows keeps for itself. White space around it cannot be seen
// in a listing, where "csv " would pass for the built-in "csv".
std::optional<std::string> adaptor_id_problem(const std::string& id) {
  if (name_characters_problem(id)) return "the id cannot contain control characters";
  if (!id.empty() && (std::isspace(static_cast<unsigned char>(id.front())) ||
                      std::isspace(static_cast<unsigned char>(id.back())))) {
    return "the id cannot begin or end with white space";
  }
  if (!is_valid_filename(id)) {
    return "the id must be usable as a file name: 1 to 255 characters, not only dots or white space, without "
           "< > : \" / \\ | ? * and no device name such as CON";
  }
  return std::nullopt;
}

// The adaptor's name becomes its folder and file, and its id what its
// connections and projects find it by: each is refused, naming it, when it
// is not text that can serve so.
void refuse_identity_text(const Value& body) {
  if (!body.is_map()) return;
  if (const Value* name = body.as_map().find("name"); name && name->is_string()) {
    if (auto problem = path_text_problem(name->as_string())) {
      throw http::ValidationError({http::ValidationIssue{{"body", "name"}, "Value error, " + *problem, "value_error"}});
    }
  }
  if (const Value* id = body.as_map().find("id"); id && id->is_string()) {
    if (auto problem = path_segment_id_problem(id->as_string())) {
      throw http::ValidationError({http::ValidationIssue{{"body", "id"}, problem->msg, problem->type}});
    }
    if (auto problem = adaptor_id_problem(id->as_string())) {
      throw http::ValidationError({http::ValidationIssue{{"body", "id"}, "Value error, " + *problem, "value_error"}});
    }
  }
}

// Endpoints, schemes and strategies are found by id: a second one of an id
// would never be reached.
void refuse_repeated_ids(const APIAdaptor& adaptor) {
  const auto check = [](const auto& items, const char* member, const char* what) {
    if (auto at = first_repeated_id(items)) {
      throw http::ValidationError({http::ValidationIssue{
          std::vector<std::string>{"body", member, std::to_string(*at), "id"},
          "Value error, another " + std::string(what) + " has the id '" + items[*at]->id + "'", "value_error"}});
    }
  };
  check(adaptor.endpoints, "endpoints", "endpoint");
  check(adaptor.auth_schemes, "auth_schemes", "authentication scheme");
  check(adaptor.pagination_schemes, "pagination_schemes", "pagination scheme");
  check(adaptor.retry_strategies, "retry_strategies", "retry strategy");
  check(adaptor.data_schemes, "data_schemes", "data scheme");
  check(adaptor.field_schemes, "field_schemes", "field scheme");
}

}  // namespace

http::Router adaptors_router() {
  http::Router router("/adaptors", "adaptors");

  router.get("/", [](http::Request& req) {
    const bool force_fetch = req.query_bool("force_fetch", false);
    return http::guard("fetching all adaptors", [&] {
      return http::Response::json(model::Codec<std::vector<schemas::AdaptorLight>>::write(AdaptorService::all(force_fetch)));
    }, administration());
  }, {.summary = "List the loaded adaptors.",
.query = {{.name = "force_fetch", .type = http::QueryParam::Type::Boolean, .default_value = Value(false)}},
.answer = http::list_of<schemas::AdaptorLight>,
.refusals = {400}});

  router.get("/database-types", [](http::Request&) {
    std::vector<Value> out;
    for (const auto& info : schemas::database_types()) out.push_back(model::to_value(info));
    return http::Response::json(http::array(std::move(out)));
  }, {.summary = "List the database types.",
.description = "The kinds of database a database connection can be made for: each kind's key (the connection's `db_type`), its name and label, the connection fields it asks for, its drivers and its default port.",
.answer = http::list_of<schemas::DatabaseTypeInfo>});

  router.get("/upgrades", [](http::Request&) {
    return http::guard("checking adaptor upgrades", [&] {
      std::vector<Value> out;
      for (const auto& info : AdaptorService::get_available_upgrades()) out.push_back(model::to_value(info));
      return http::Response::json(http::array(std::move(out)));
    }, administration());
  }, {.summary = "List the upgrades the shipped adaptors offer.",
.answer = http::list_of<schemas::AdaptorUpgradeInfo>,
.refusals = {400}});

  router.post("/{adaptor_id}/upgrade", [](http::Request& req) {
    const std::string id = req.path_param("adaptor_id");
    http::GuardOptions options = administration();
    options.value_error_status = 400;
    options.detail = [](const std::string&, const std::string& message) {
      return "Error upgrading adaptor: " + message;
    };
    return http::guard("upgrading adaptor " + id, [&] {
      return http::Response::json(adaptor_json(*AdaptorService::upgrade_adaptor(id)));
    }, options);
  }, {.summary = "Upgrade an adaptor to its shipped version.",
.answer = schemas::adaptor_record_schema,
.refusals = {400}});

  router.get("/{adaptor_id}", [](http::Request& req) {
    const std::string id = req.path_param("adaptor_id");
    return http::guard("fetching adaptor " + id, [&] {
      return http::Response::json(adaptor_json(*AdaptorService(id).adaptor));
    }, administration());
  }, {.summary = "One loaded adaptor.",
.description = "The adaptor of that id as it is loaded: for a REST adaptor its whole definition (endpoints, tables, paging, query languages, authentication schemes). 404 when no adaptor has that id.",
.answer = schemas::adaptor_record_schema,
.refusals = {400}});

  router.post("/save", [](http::Request& req) {
    // A body the model refuses answers 422; a name it cannot live under is
    // the route's own failure. Reading an adaptor makes its folder, so what
    // is refused is refused before that read.
    std::exception_ptr refused;
    auto adaptor = http::read_body_with(req, [&](const Value& body) -> std::shared_ptr<APIAdaptor> {
      refuse_identity_text(body);
      try {
        refuse_repeated_ids(*APIAdaptor::from_value_in_memory(body));
        return APIAdaptor::from_value(body);
      } catch (const model::ModelValidationError&) {
        throw;
      } catch (const http::ValidationError&) {
        throw;
      } catch (...) {
        refused = std::current_exception();
        return nullptr;
      }
    });
    return http::guard("saving adaptor", [&] {
      if (refused) std::rethrow_exception(refused);
      AdaptorService::save(adaptor);
      return http::Response::json(Value());
    }, administration());
  }, {.summary = "Save a REST adaptor.",
.body = api_adaptor_schema,
.answer = http::nothing,
.refusals = {400}});

  router.post("/new", [](http::Request& req) {
    const std::string name = req.query_required("name");
    // The name becomes the adaptor's folder and file.
    if (auto problem = path_text_problem(name)) {
      throw http::ValidationError({http::ValidationIssue{{"query", "name"}, "Value error, " + *problem, "value_error"}});
    }
    return http::guard("creating new adaptor", [&] {
      return http::Response::json(adaptor_json(*AdaptorService::create(name)));
    }, administration());
  }, {.summary = "Create a REST adaptor.",
.query = {{.name = "name", .required = true}},
.answer = schemas::adaptor_record_schema,
.refusals = {400}});

  router.post("/load", [](http::Request& req) {
    const std::string file_path = req.query_required("file_path");
    return http::guard("loading adaptor from " + file_path, [&] {
      return http::Response::json(adaptor_json(*AdaptorService::load(file_path)));
    }, administration());
  }, {.summary = "Install an adaptor from a path on this machine.",
.query = {{.name = "file_path", .required = true}},
.answer = schemas::adaptor_record_schema,
.refusals = {400}});

  router.post("/upload", [](http::Request& req) {
    http::UploadedFile& file = req.file_required("file");
    const std::string filename = file.filename();
    const std::string suffix = upload_suffix(filename);
    if (suffix != ".zip" && suffix != ".json") {
      return http::Response::detail(400, "Invalid file type '" + suffix + "'. Only .zip and .json files are supported.");
    }
    const std::uint64_t limit = input_limits().max_upload_bytes;
    if (file.size() > limit) {
      return http::Response::detail(400, "The file is larger than " + std::to_string(limit) + " bytes.");
    }
    http::GuardOptions options;
    options.status = 400;
    options.map_known_errors = false;
    options.detail = [](const std::string&, const std::string& message) {
      return "Error uploading and loading adaptor: " + message;
    };
    return http::guard("uploading and loading adaptor from '" + filename + "'", [&] {
      const UploadFolder temp(suffix);
      fs::copy_file(file.path(), temp.file());
      logger.info("Uploaded adaptor file '" + filename + "' saved to temporary location: " + temp.file().string());
      const auto adaptor = AdaptorService::load(temp.file().string());
      logger.info("Successfully loaded adaptor '" + adaptor->name + "' from uploaded file '" + filename + "'");
      return http::Response::json(adaptor_json(*adaptor));
    }, options);
  }, {.summary = "Install an uploaded adaptor file or archive.",
.description = "Installs an adaptor from an uploaded file: a `.json` adaptor file, or a `.zip` archive as `GET /api/adaptors/{adaptor_id}/export` writes it (the adaptor file with its scripts). An adaptor of the same id is replaced, for every connection that uses it. Answers the installed adaptor; a file that is not a valid adaptor is refused with 400 and installs nothing.",
.form = {{.name = "file", .description = "The adaptor: a `.json` adaptor file or a `.zip` archive of one with its scripts."}},
.answer = schemas::adaptor_record_schema,
.refusals = {400}});

  router.post("/test-endpoint", [](http::Request& req) {
    const auto request = http::read_body_with(
        req, [](const Value& body) { return model::from_value<schemas::TestEndpointRequest>(body); });
    return http::Response::json(model::to_value(test_endpoint(request)));
  }, {.summary = "Test an endpoint against a connection, returning full request/response details. The full, possibly unsaved "
     "adaptor JSON is accepted so that the user can test a configuration in progress.",
.description = "Sends one request of one endpoint of an adaptor through a saved connection and answers what was sent and received: the request, the raw response and the records or values read from it. The adaptor is taken from the body as given, so an unsaved change can be tried before it is uploaded.",
.body = http::model_of<schemas::TestEndpointRequest>,
.answer = http::model_of<schemas::TestEndpointResponse>});

  router.post("/test-query-language", [](http::Request& req) {
    const auto request = http::read_body_with(
        req, [](const Value& body) { return model::from_value<schemas::TestQueryLanguageRequest>(body); });
    return http::Response::json(model::to_value(test_query_language(request)));
  }, {.summary = "Test a query language by building query instances from a filter query. The full, possibly unsaved adaptor "
     "JSON is accepted so that the user can test a configuration in progress.",
.body = http::model_of<schemas::TestQueryLanguageRequest>,
.answer = http::model_of<schemas::TestQueryLanguageResponse>});

  router.get("/{adaptor_id}/export", [](http::Request& req) {
    const std::string id = req.path_param("adaptor_id");
    http::GuardOptions options;
    options.status = 400;
    options.map_known_errors = false;
    return http::guard("exporting adaptor " + id, [&] {
      adaptors::AdaptorPtr adaptor;
      for (const auto& a : ADAPTORS.snapshot()) {
        if (a->id == id) {
          adaptor = a;
          break;
        }
      }
      if (!adaptor) throw http::HttpError(404, "Adaptor " + id + " not found");
      std::string archive = export_archive(*adaptor);
      const auto* rest = dynamic_cast<const APIAdaptor*>(adaptor.get());
      const std::string download =
          safe_download_name(adaptor->name) + "-v" + std::to_string(rest ? rest->version : 1) + ".zip";
      http::Response answer = http::Response::text(std::move(archive), "application/zip");
      answer.set_header("Content-Disposition", http::download_disposition(download));
      return answer;
    }, options);
  }, {.summary = "Export an adaptor as a ZIP archive.",
.description = "A ZIP file of every file in the adaptor's folder (its adaptor file and scripts), to install elsewhere with `POST /api/adaptors/upload`. 404 when no adaptor has that id.",
.answer_type = "application/zip",
.refusals = {400}});

  router.get("/{adaptor_id}/scripts", [](http::Request& req) {
    const auto adaptor = script_adaptor(req.path_param("adaptor_id"));
    return http::Response::json(string_list(adaptors::api::list_scripts(adaptor->directory().string())));
  }, {.summary = "The names of an adaptor's scripts.",
.description = "The file names of the scripts in the adaptor's folder, the Python files its script actions run.",
.answer = http::codec_of<std::vector<std::string>>,
.refusals = {400}});

  router.get("/{adaptor_id}/scripts-info", [](http::Request& req) {
    const auto adaptor = script_adaptor(req.path_param("adaptor_id"));
    std::vector<Value> out;
    for (const auto& info : adaptors::api::list_scripts_info(adaptor->directory().string())) {
      out.push_back(info.to_json());
    }
    return http::Response::json(http::array(std::move(out)));
  }, {.summary = "An adaptor's scripts with their action and findings.",
.answer = http::list_of<adaptors::api::ScriptInfo>,
.refusals = {400}});

  // Before the file routes: "descriptions" is never read as a script.
  router.get("/{adaptor_id}/scripts/descriptions", [](http::Request&) {
    return http::Response::json(model::Codec<adaptors::api::TemplateTable>::write(adaptors::api::action_descriptions()));
  }, {.summary = "What each table action's script does.",
.answer = http::codec_of<adaptors::api::TemplateTable>});

  router.post("/{adaptor_id}/scripts", [](http::Request& req) {
    const std::string id = req.path_param("adaptor_id");
    const std::string name = req.query_required("name");
    const std::string action_name = req.query_required("action_name");
    if (auto problem = script_name_problem(name)) {
      throw http::ValidationError({http::ValidationIssue{{"query", "name"}, "Value error, " + *problem, "value_error"}});
    }
    const auto adaptor = script_adaptor(id);
    const fs::path directory = adaptor->directory();
    (void)safe_script_path(directory, name);
    std::optional<std::string> auth_type_name;
    std::optional<std::vector<std::string>> connection_fields;
    if (!adaptor->auth_schemes.empty()) {
      auth_type_name = std::string(adaptor->auth_schemes.front()->type_name());
      connection_fields = adaptor->auth_schemes.front()->connection_fields;
    }
    http::GuardOptions options;
    options.status = 400;
    options.map_known_errors = false;
    options.detail = [](const std::string&, const std::string& message) { return "Error creating script: " + message; };
    return http::guard("creating script for adaptor " + id, [&] {
      try {
        const std::string relative =
            adaptors::api::create_script_file(directory.string(), name, action_name, adaptor->name, auth_type_name,
                                              connection_fields, adaptor->variable_names());
        const std::optional<std::string> code = read_script_text(directory / relative);
        if (!code) throw ValueError(kNotUtf8);
        return http::Response::json(model::to_value(schemas::CreatedScript{relative, *code}));
      } catch (const FileExists& e) {
        return http::Response::detail(409, e.what());
      }
    }, options);
  }, {.summary = "Create a script from its action's template.",
.description = "Creates a new script in the adaptor's folder from the template of the table action it is for (`action_name`, such as `extract` or `insert`), under the file name `name`. An existing script of that name is refused with 409.",
.query = {{.name = "name", .required = true, .description = "The new script's file name in the adaptor's folder.", .keywords = script_name_keywords()}, {.name = "action_name", .required = true, .description = "The table action whose template the script starts from, such as `extract` or `insert`."}},
.answer = http::model_of<schemas::CreatedScript>,
.refusals = {400, 409}});

  router.get("/{adaptor_id}/scripts/{filename}", [](http::Request& req) {
    const std::string& filename = req.path_param("filename");
    const fs::path path = existing_script(req.path_param("adaptor_id"), filename);
    const std::optional<std::string> code = read_script_text(path);
    // Bytes that are not text cannot travel as the answer's code.
    if (!code) throw http::HttpError(400, std::string(kNotUtf8) + ": " + filename);
    return http::Response::json(model::to_value(schemas::ScriptText{filename, *code}));
  }, {.summary = "One script's text.",
.answer = http::model_of<schemas::ScriptText>,
.refusals = {400}});

  router.put("/{adaptor_id}/scripts/{filename}", [](http::Request& req) {
    const auto body = http::read_body_with(
        req, [](const Value& v) { return model::from_value<schemas::UpdateScriptRequest>(v); });
    const std::string& filename = req.path_param("filename");
    const fs::path path = existing_script(req.path_param("adaptor_id"), filename);
    // An invalid script is saved all the same: the answer says what is wrong.
    const auto errors = adaptors::api::validate_script_source(body.code, filename);
    http::GuardOptions options;
    options.status = 400;
    return http::guard("updating script " + filename, [&] {
      replace_script(path, body.code);
      return http::Response::json(script_findings(filename, errors));
    }, options);
  }, {.summary = "Rewrite a script whole.",
.description = "Replaces the whole text of one of the adaptor's scripts and answers what checking the new text found.",
.body = http::model_of<schemas::UpdateScriptRequest>,
.answer = http::model_of<schemas::ScriptFindings>,
.refusals = {400}});

  router.del("/{adaptor_id}/scripts/{filename}", [](http::Request& req) {
    const std::string& filename = req.path_param("filename");
    const fs::path path = existing_script(req.path_param("adaptor_id"), filename);
    // unlink, never rmdir: a name that resolves to a folder is no script.
    if (::unlink(path.c_str()) != 0) {
      throw OSError("Could not remove '" + path.string() + "': " + std::strerror(errno));
    }
    return http::Response::json(model::to_value(schemas::DeletedScript{filename}));
  }, {.summary = "Delete a script.",
.answer = http::model_of<schemas::DeletedScript>,
.refusals = {400}});

  router.post("/{adaptor_id}/scripts/{filename}/validate", [](http::Request& req) {
    const std::string& filename = req.path_param("filename");
    const fs::path path = existing_script(req.path_param("adaptor_id"), filename);
    const std::optional<std::string> code = read_script_text(path);
    // Undecodable bytes are a finding about the script, as its listing
    // reports them.
    const auto errors = code ? adaptors::api::validate_script_source(*code, filename)
                             : std::vector<std::string>{kNotUtf8};
    return http::Response::json(model::to_value(schemas::ScriptValidation{filename, errors, errors.empty()}));
  }, {.summary = "Check a script's text.",
.answer = http::model_of<schemas::ScriptValidation>,
.refusals = {400}});

  return router;
}

}  // namespace vx::api
