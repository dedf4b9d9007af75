// The stored forms of a connection: its folder with connection.json, and the
// older single XML file that is converted on load.
#include <libxml/tree.h>

#include <memory>
#include <optional>

#include "backend/adaptors/connection.hpp"
#include "backend/adaptors/xml_document.hpp"
#include "backend/core/helpers.hpp"
#include "backend/adaptors/registries.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/core/pytext.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"
#include "encryption/aes.hpp"

namespace vx::adaptors {

namespace {

// The pointer refers into the map and is null when the key is absent, which lets callers tell a
// missing key from a stored null.
const Value* member(const ValueMap& m, std::string_view key) { return m.find(key); }

// Here a missing key and a stored null give the same result, for settings where the difference
// does not matter.
Value member_or_none(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  return v ? *v : Value();
}

// Absent, null and "" count as not set. Other values count as present, including 0, false and an
// empty map.
bool present_and_not_empty(const Value* v) {
  if (v == nullptr || v->is_none()) return false;
  return !(v->is_string() && v->as_string().empty());
}

void log_missing_adaptor(const Value& name, const Value& adaptor_name, const Value& adaptor_id) {
  logger.error("Failed to open connection '" + py_str(name) + "' - adaptor '" + py_str(adaptor_name) + "' with id '" +
               py_str(adaptor_id) + "' could not be found.");
}

// Null entries in the list are skipped, and an id that is not a text matches nothing. The result
// is null when no adaptor fits, and both loaders turn that into a logged error and a null
// connection.
AdaptorPtr find_adaptor(const std::vector<AdaptorPtr>& adaptors, const Value& adaptor_id) {
  for (const auto& a : adaptors) {
    if (a && adaptor_id.is_string() && a->id == adaptor_id.as_string()) return a;
  }
  return nullptr;
}

// A stored file written under another installation's key is told as such,
// not as the cipher's "MAC check failed".
Value decode_details(const std::string& encrypted) {
  std::string text;
  try {
    text = decrypt_text(encrypted);
  } catch (const std::exception&) {
    throw ValueError(
        "The credentials in this file cannot be decrypted here: they were written by another installation.");
  }
  // Parsing stays outside the try block, so text that decrypts but is not valid JSON raises its
  // own parse error instead of the message about another installation.
  return json::parse(text);
}

// Reads one value through the model codec for T. Problems are collected in the context and thrown
// together at the end, as one validation error for "Connection".
template <class T>
T read_typed(const Value& v, const char* key) {
  T out{};
  model::ReadContext ctx;
  {
    // The scope adds the key to the path of any issue found while it is open, so the error tells
    // which setting was wrong. It closes before the issues are gathered.
    model::ReadContext::Scope at(ctx, std::string(key));
    model::Codec<T>::read(v, out, ctx);
  }
  if (ctx.issue_count() > 0) throw model::ModelValidationError("Connection", ctx.issues());
  return out;
}

// The settings make_connection does not take, restored as stored.
void restore_settings(Connection& c, const ValueMap& json_data) {
  // The flags and the record limit are read whenever their key is present, even if the value is
  // null. The proxy and the two dates below are read only when they hold something, so null or ""
  // keeps what make_connection set. An absent key does the same for all of them.
  if (const Value* v = member(json_data, "is_production")) c.is_production = read_typed<bool>(*v, "is_production");
  if (const Value* v = member(json_data, "redirect_localhost")) {
    c.redirect_localhost = read_typed<bool>(*v, "redirect_localhost");
  }
  if (const Value* v = member(json_data, "small_table_max_records")) {
    c.small_table_max_records = read_typed<std::int64_t>(*v, "small_table_max_records");
  }
  if (const Value* v = member(json_data, "proxy_id"); present_and_not_empty(v)) {
    c.proxy_id = read_typed<std::string>(*v, "proxy_id");
  }
  if (const Value* v = member(json_data, "created_at"); present_and_not_empty(v)) {
    c.created_at = read_typed<DateTime>(*v, "created_at");
  }
  if (const Value* v = member(json_data, "updated_at"); present_and_not_empty(v)) {
    c.updated_at = read_typed<DateTime>(*v, "updated_at");
  }
}

// Returns the attributes of the root element as texts; child elements are not read. Both kinds of
// parse failure become a ValueError, so callers need not know the XML exceptions.
ValueMap root_attributes(std::string_view xml_text) {
  // The optional lets the document be built inside the try block and still be alive below. The
  // root and its attributes belong to it, so it must outlive the loop.
  std::optional<XmlDocument> parsed;
  try {
    parsed.emplace(XmlDocument::parse(xml_text));
  } catch (const XmlDoctypeError&) {
    throw ValueError("Invalid connection XML: document type declarations are not allowed.");
  } catch (const XmlSyntaxError& e) {
    throw ValueError(std::string("Invalid connection XML: ") + e.what());
  }
  xmlNodePtr root = parsed->root();
  ValueMap attrs;
  for (xmlAttrPtr a = root->properties; a != nullptr; a = a->next) {
    // The returned text is a newly allocated string with entities replaced. It is copied into the
    // map before xmlFree releases it. An attribute without content can come back as null and is
    // stored as an empty text, so the key is still found.
    xmlChar* value = xmlNodeListGetString(root->doc, a->children, 1);
    attrs.set(Value(reinterpret_cast<const char*>(a->name)),
              Value(value ? std::string(reinterpret_cast<const char*>(value)) : std::string()));
    if (value) xmlFree(value);
  }
  return attrs;
}

// The result refers into attrs, so the map must stay alive and unchanged while it is used;
// load_from_xml keeps its map const for the whole call. The KeyError carries the key in quotes.
const std::string& required_attribute(const ValueMap& attrs, std::string_view key) {
  const Value* v = attrs.find(key);
  if (!v) throw KeyError(py_repr(Value(std::string(key))));
  return v->as_string();
}

// int(text), as the legacy loader read numbers.
std::int64_t parse_decimal_integer(const std::string& text) {
  // Surrounding spaces are trimmed before parsing, but the error shows the text as it was stored.
  if (auto parsed = model::detail::parse_int_text(trim(text))) return *parsed;
  throw ValueError("invalid literal for int() with base 10: " + py_repr(Value(text)));
}

// Changes only ASCII letters, independent of the locale. Digits and underscores stay, so
// "sql_server" becomes "SQL_SERVER".
std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

// --- save and remove --------------------------------------------------------

void Connection::save() {
  const auto dir = directory();
  const auto path = json_filepath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // Folders are keyed by name: a folder holding another connection is
    // never overwritten by this one.
    std::optional<std::string> stored_id;
    // Only the stored id matters here. A file that cannot be read, or that has no text id, leaves
    // stored_id empty, and the save goes ahead.
    try {
      const Value stored = json::parse_file(path);
      if (stored.is_map()) {
        if (const Value* sid = stored.as_map().find("id"); sid && sid->is_string()) stored_id = sid->as_string();
      }
    } catch (const std::exception&) {
    }
    // The same id means this connection is being saved again, which is the normal update.
    if (stored_id && *stored_id != id) {
      throw FileExists("A connection named '" + name + "' already exists with another id ('" + *stored_id + "').");
    }
  }
  // Set after the id check, so a refused save does not change the time, and before to_json(), so
  // the new time is in the written file.
  updated_at = model::utc_now();
  // True only when the folder was created by this call. The cleanup below depends on it, so that a
  // folder that existed before is left in place.
  const bool made_folder = std::filesystem::create_directories(dir);
  json::WriteOptions options;
  options.indent = model::kFileIndent;
  options.ensure_ascii = false;
  try {
    json::write_file_atomic(path, json::dump(to_json(), options));
  } catch (...) {
    // A folder left empty by a write that failed (a full disk) would hold
    // the connection's name without a connection.
    if (made_folder) std::filesystem::remove(dir, ec);
    throw;
  }
  bool has_tables = false;
  {
    // The lock is held only for this check, because save_cache takes the same lock again through
    // tables().
    std::lock_guard lock(cache_mutex_);
    has_tables = tables_.has_value();
  }
  // Writes the table cache only when tables are in memory and no cache file exists yet, for
  // example when the tables were fetched before the first save. An existing cache file is left to
  // save_cache's other callers.
  if (metadata_cache_enabled && has_tables && !std::filesystem::exists(cache_filepath(), ec)) save_cache();
}

// Removes both stored forms, the folder with everything in it (the caches too if they lie there)
// and the older single file, so that neither can bring the connection back on a later load.
void Connection::remove() {
  const auto dir = directory();
  const auto legacy = filepath();
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) std::filesystem::remove_all(dir, ec);
  if (std::filesystem::exists(legacy)) std::filesystem::remove(legacy);
}

// --- loading connection.json -----------------------------------------------

std::shared_ptr<Connection> Connection::load_from_json(const Value& json_data_value) {
  // Returns null, after logging, when the adaptor is unknown, and throws when the stored data
  // itself is malformed. Callers have to handle both.
  if (!json_data_value.is_map()) throw TypeError("A stored connection must be a JSON object.");
  const ValueMap& json_data = json_data_value.as_map();
  const Value adaptor_id = member_or_none(json_data, "adaptor_id");
  const Value adaptor_name = member_or_none(json_data, "adaptor_name");
  const Value name = member_or_none(json_data, "name");
  // The adaptor is looked up before the credentials are decrypted, so a connection whose adaptor
  // is gone is reported as that and not as a decryption failure.
  AdaptorPtr adaptor = find_adaptor(ADAPTORS.snapshot(), adaptor_id);
  if (!adaptor) {
    log_missing_adaptor(name, adaptor_name, adaptor_id);
    return nullptr;
  }
  // The default of 1 applies only when the key is absent; a stored null is passed on as it is. The
  // cache flag below differs, since there null also means the default, true.
  const Value max_threads = json_data.find("max_threads") ? *json_data.find("max_threads") : Value(1);
  Value details;
  // Encrypted details win over plain ones when both are stored. With neither, an empty map is
  // used, and the adaptor branches decide what they need from it.
  if (const Value* encrypted = json_data.find("encrypted_connection_details")) {
    if (!encrypted->is_string()) throw TypeError("encrypted_connection_details must be a text");
    details = decode_details(encrypted->as_string());
  } else if (const Value* plain = json_data.find("connection_details")) {
    details = *plain;
  } else {
    details = Value::map();
  }
  const Value* cache_flag = json_data.find("metadata_cache_enabled");
  const Value metadata_cache_enabled = cache_flag && !cache_flag->is_none() ? *cache_flag : Value(true);
  // Checked before the dereference of find("id") below, which relies on the key being there. Only
  // presence is checked, so a null value passes.
  for (const char* key : {"id", "name"}) {
    if (!json_data.find(key)) throw KeyError(py_repr(Value(key)));
  }

  ConnectionParams params;
  // These four parameters are common to all kinds; each branch below adds its own.
  params.set(Value("id"), *json_data.find("id"));
  params.set(Value("name"), name);
  params.set(Value("metadata_cache_enabled"), metadata_cache_enabled);
  params.set(Value("max_threads"), max_threads);
  const std::string_view kind = adaptor->type_name();
  if (kind == "API Adaptor") {
    if (const Value* root = json_data.find("api_root")) {
      if (!details.is_map()) throw TypeError("connection_details must be a mapping");
      // The top-level root is written with its password masked: when it is
      // the masked form of the stored root, the stored root (with its
      // password) stays. A root of older files, written in clear, wins.
      const Value* stored = details.as_map().find(std::string_view("api_root"));
      // The second comparison covers a top-level root that was written after localhost had been
      // resolved. Example: if the details hold a root with a password and the top level holds that
      // same root masked, they match and the details stay unchanged. If the top level names
      // another host, neither form matches and it replaces the stored root. Without a stored root
      // the top-level one is taken.
      const bool masked_form = stored && stored->is_string() && root->is_string() &&
                               (mask_url_password(stored->as_string()) == root->as_string() ||
                                mask_url_password(resolve_localhost(stored->as_string())) == root->as_string());
      // Must run before details is put into params below, since that is the value make_connection
      // receives.
      if (!masked_form) details.as_map().set(Value("api_root"), *root);
    }
    const Value* verify = json_data.find("verify_ssl");
    params.set(Value("connection_details"), details);
    params.set(Value("proxy_id"), member_or_none(json_data, "proxy_id"));
    params.set(Value("verify_ssl"), verify && !verify->is_none() ? *verify : Value(true));
    params.set(Value("adaptor_version"), member_or_none(json_data, "adaptor_version"));
    params.set(Value("auth_scheme_id"), member_or_none(json_data, "auth_scheme_id"));
    params.set(Value("default_timeout_seconds"), member_or_none(json_data, "default_timeout_seconds"));
  } else if (kind == "Database Adaptor") {
    const Value db_type = member_or_none(json_data, "db_type");
    // The type has to be a text, so an absent key, a null and a number are all refused here,
    // before the adaptor is asked to build anything. The driver may be missing and is then passed
    // as null.
    if (!db_type.is_string()) throw KeyError(py_repr(db_type));
    params.set(Value("connection_details"), details);
    params.set(Value("proxy_id"), member_or_none(json_data, "proxy_id"));
    params.set(Value("db_type"), db_type);
    params.set(Value("db_driver"), member_or_none(json_data, "db_driver"));
  } else if (kind == "CSV Adaptor") {
    const Value* path = json_data.find("path");
    Value chosen;
    // A path at the top level comes first, and the one in the details is used when that is absent,
    // null or empty. If neither gives one, a null path is passed on.
    if (present_and_not_empty(path)) {
      chosen = *path;
    } else if (details.is_map()) {
      chosen = member_or_none(details.as_map(), "path");
    }
    params.set(Value("path"), chosen);
  } else {
    throw ValueError("Unknown adaptor type: " + std::string(kind));
  }
  std::shared_ptr<Connection> connection = adaptor->make_connection(params);
  // Runs on the finished connection, so a stored value replaces the default that make_connection
  // left. The XML loader has no such step.
  restore_settings(*connection, json_data);
  return connection;
}

// --- the legacy XML file ----------------------------------------------------

std::shared_ptr<Connection> Connection::load_from_xml(const std::vector<AdaptorPtr>& adaptors,
                                                      std::string_view xml_text) {
  // The map owns the texts that the references below point to, so it has to live until the end of
  // the function.
  const ValueMap attrs = root_attributes(xml_text);
  const std::string& adaptor_id = required_attribute(attrs, "adaptor_id");
  const std::string& adaptor_name = required_attribute(attrs, "adaptor_name");
  const std::string& name = required_attribute(attrs, "name");
  AdaptorPtr adaptor = find_adaptor(adaptors, Value(adaptor_id));
  // Same rule as in load_from_json: an unknown adaptor is logged and gives null, before the
  // details are decrypted.
  if (!adaptor) {
    log_missing_adaptor(Value(name), Value(adaptor_name), Value(adaptor_id));
    return nullptr;
  }
  const Value* threads = attrs.find("max_threads");
  const std::int64_t max_threads =
      !threads || threads->as_string() == "None" ? 1 : parse_decimal_integer(threads->as_string());
  Value details;
  // The plain attribute is required only when there is no encrypted one. Both hold JSON text,
  // unlike connection.json, where plain details are already a parsed value.
  if (const Value* encrypted = attrs.find("encrypted_connection_details")) {
    details = decode_details(encrypted->as_string());
  } else {
    details = json::parse(required_attribute(attrs, "connection_details"));
  }
  const std::string& id = required_attribute(attrs, "id");
  // Only the exact text "True" turns the cache on; "true" or "1" leave it off. A missing attribute
  // throws.
  const bool cache_enabled = required_attribute(attrs, "metadata_cache_enabled") == "True";
  auto attr_or_none = [&](std::string_view key) -> Value {
    const Value* v = attrs.find(key);
    return v ? *v : Value();
  };

  ConnectionParams params;
  params.set(Value("id"), Value(id));
  params.set(Value("name"), Value(name));
  params.set(Value("metadata_cache_enabled"), Value(cache_enabled));
  const std::string_view kind = adaptor->type_name();
  if (kind == "Database Adaptor") {
    const Value* db_type_attr = attrs.find("db_type");
    const Value* db_driver_attr = attrs.find("db_driver");
    std::string db_type;
    std::string db_driver;
    // Both attributes must be there to be used. If one is missing, both values are taken from the
    // connection string, so type and driver come from the same source.
    if (db_type_attr && db_driver_attr) {
      db_type = db_type_attr->as_string();
      db_driver = db_driver_attr->as_string();
    } else {
      if (!details.is_map()) throw TypeError("connection_details must be a mapping");
      const Value* cs = details.as_map().find("connection_string");
      if (!cs || !cs->is_string()) throw KeyError("'connection_string'");
      const std::string& text = cs->as_string();
      const std::string scheme = text.substr(0, text.find(':'));
      const std::size_t plus = scheme.find('+');
      // Exactly one plus sign is accepted. A scheme with none, such as "sqlite", has no driver
      // part and is refused, and so is one with two.
      if (plus == std::string::npos || scheme.find('+', plus + 1) != std::string::npos) {
        throw ValueError("not enough values to unpack (expected 2, got 1)");
      }
      db_type = scheme.substr(0, plus);
      db_driver = scheme.substr(plus + 1);
      // The scheme's name for this database differs from the db_type name, so upper-casing alone
      // would give "MSSQL". A string starting with "mssql+pyodbc:" therefore yields SQL_SERVER and
      // "pyodbc".
      if (db_type == "mssql") db_type = "SQL_SERVER";
    }
    params.set(Value("max_threads"), Value(max_threads));
    // Upper-cased on both paths, so an attribute "postgresql" and the same word from a connection
    // string give one type name, "POSTGRESQL".
    params.set(Value("db_type"), Value(upper(db_type)));
    params.set(Value("db_driver"), Value(db_driver));
    params.set(Value("connection_details"), details);
    params.set(Value("proxy_id"), attr_or_none("proxy_id"));
  } else if (kind == "API Adaptor") {
    const Value* verify = attrs.find("verify_ssl");
    const Value* version = attrs.find("adaptor_version");
    const Value* timeout = attrs.find("default_timeout_seconds");
    params.set(Value("max_threads"), Value(max_threads));
    params.set(Value("connection_details"), details);
    params.set(Value("proxy_id"), attr_or_none("proxy_id"));
    // Verification is on when the attribute is absent and when it is exactly "True"; any other
    // text turns it off.
    params.set(Value("verify_ssl"), Value(!verify || verify->as_string() == "True"));
    // The defaults for missing attributes, version 1 here and 60 seconds for the timeout below,
    // are filled in at this point, while load_from_json passes null for both. A present attribute
    // that is not a whole number makes the load fail.
    params.set(Value("adaptor_version"), Value(version ? parse_decimal_integer(version->as_string()) : 1));
    params.set(Value("auth_scheme_id"), attr_or_none("auth_scheme_id"));
    params.set(Value("default_timeout_seconds"),
               Value(timeout ? parse_decimal_integer(timeout->as_string()) : 60));
  } else if (kind == "CSV Adaptor") {
    // The path can come only from the details here; details that are not a map, or that have no
    // path, give null.
    params.set(Value("path"), details.is_map() ? member_or_none(details.as_map(), "path") : Value());
  } else {
    throw ValueError("Unknown adaptor type: " + std::string(kind));
  }
  return adaptor->make_connection(params);
}

}  // namespace vx::adaptors
