/*
 * Builds attachments from given fields, a file on disk or a JSON value, and matches stored
 * metadata against them by name and size. The constructor and the JSON reader both end in
 * complete(), which derives a missing type from the file name and a missing size from the decoded
 * content. Loading a file supplies type and size itself and goes through the same constructor. The
 * schema functions list the fields with their checks, and the last two methods offer the fields by
 * name.
 */
#include "backend/data_model/attachment.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "backend/core/base64.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/helpers.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/core/model_schema.hpp"
#include "backend/data_model/json_form.hpp"

namespace vx {

namespace {

// The registered types users meet in practice; anything else is served as
// opaque bytes, which every target accepts.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".aac", "audio/aac"},         {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},         {".bz2", "application/x-bzip2"},
    {".css", "text/css"},          {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eml", "message/rfc822"},    {".gif", "image/gif"},
    {".gz", "application/gzip"},   {".htm", "text/html"},
    {".html", "text/html"},        {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},     {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
    {".js", "text/javascript"},    {".json", "application/json"},
    {".md", "text/markdown"},      {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},       {".msg", "application/vnd.ms-outlook"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".pdf", "application/pdf"},   {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rtf", "application/rtf"},   {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"}, {".tif", "image/tiff"},
    {".tiff", "image/tiff"},       {".tsv", "text/tab-separated-values"},
    {".txt", "text/plain"},        {".wav", "audio/x-wav"},
    {".webm", "video/webm"},       {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},          {".yaml", "application/yaml"},
    {".zip", "application/zip"},   {".7z", "application/x-7z-compressed"},
};

// Zero counts as unknown, just like no value, so a size of 0 never tells two files apart.
bool size_missing(const std::optional<std::int64_t>& size) { return !size || *size == 0; }

// Only the last component names the file; Windows paths use either slash
// and may start with a drive.
std::string last_component(const std::string& path) {
  // "C:\docs\a.txt" is cut at the last slash to "a.txt". "C:a.txt" has no slash, so the drive
  // prefix is dropped instead. A path that ends in a slash gives an empty name.
  std::size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (cut == std::string::npos && name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name = name.substr(2);
  }
  return name;
}

// Identifiers are text or whole numbers; anything else is refused.
std::optional<std::string> record_id_check(const Value& v) {
  // An empty result means accepted; a text is the reason for refusal. Bool is a kind of its own
  // here, so True is refused although Python counts it as an int.
  if (v.is_none() || v.is_string() || v.is_int()) return std::nullopt;
  return "Input should be a valid string or integer";
}

}  // namespace

// Folders are cut off first, so the dot in "v1.2/readme" is not taken for an extension. Only the
// last extension counts, in any letter case: "a.tar.GZ" becomes ".gz" and gives
// "application/gzip". A name whose only dot comes first, such as ".profile", has no extension.
std::string guess_mimetype(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = lower_ascii(base.substr(dot));
  for (const auto& [e, type] : kMimeTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// An unknown size on either side matches any size, so the relation is not transitive: 400 and 500
// both match a missing size but not each other. Do not use it to group or deduplicate.
bool AttachmentMetadata::match(const AttachmentMetadata& other) const {
  if (file_name != other.file_name) return false;
  if (size_missing(file_size) || size_missing(other.file_size)) return true;
  return *file_size == *other.file_size;
}

// Same rule as the overload above; a change to one belongs in both, or metadata and full
// attachments would match differently.
bool AttachmentMetadata::match(const Attachment& other) const {
  if (file_name != other.file_name) return false;
  if (size_missing(file_size) || size_missing(other.file_size)) return true;
  return *file_size == *other.file_size;
}

const model::SchemaBase& AttachmentMetadata::model_schema() {
  using M = AttachmentMetadata;
  // A function-local static, so the chain runs once, on the first call, and later calls return the
  // same schema. Each check or required applies to the field named just before it.
  static const auto& schema = model::Schema<M>::define("AttachmentMetadata")
      .field("record_id", &M::record_id).check(record_id_check)
      .field("file_name", &M::file_name).required()
      .field("file_type", &M::file_type)
      .field("file_size", &M::file_size)
      .field("url", &M::url)
      .field("schema_version", &M::schema_version);
  return schema;
}

Value AttachmentMetadata::to_json() const { return model::to_value(*this); }

AttachmentMetadata AttachmentMetadata::from_json(const Value& v) { return model::from_value<AttachmentMetadata>(v); }

Attachment::Attachment(std::string file_name_, std::optional<std::string> url_, std::string base64_data_,
                       std::optional<std::string> file_type_, std::optional<std::int64_t> file_size_,
                       Value record_id_)
    : file_name(std::move(file_name_)),
      file_type(std::move(file_type_)),
      file_size(file_size_),
      url(std::move(url_)),
      base64_data(std::move(base64_data_)),
      record_id(std::move(record_id_)) {
  // Runs in the body because it reads file_name and base64_data, which must already be set.
  complete();
}

// Fills gaps only: a type or non-zero size that was given is kept, even if it disagrees with the
// content. Without base64 data the size stays as it is. Decoding the whole content just to count
// its bytes is costly, so it happens only when the size is unknown.
void Attachment::complete() {
  if (!file_type || file_type->empty()) file_type = guess_mimetype(file_name);
  if (!base64_data.empty() && size_missing(file_size)) {
    file_size = static_cast<std::int64_t>(decoded_data().size());
  }
}

Attachment Attachment::load_from_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because building the message makes calls that may overwrite errno. The
    // message takes Python's form, such as "[Errno 2] No such file or directory: 'a.txt'", and the
    // number then picks the exception type.
    const int err = errno;
    const std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr(Value(path));
    if (err == ENOENT) throw FileNotFound(message);
    if (err == EACCES) throw PermissionError(message);
    throw OSError(message);
  }
  std::ostringstream content;
  // For an empty file this sets the fail bit on content, yet str() still returns an empty string,
  // so the result is an attachment of size 0.
  content << in.rdbuf();
  if (in.bad()) throw OSError("Could not read " + py_repr(Value(path)));
  const std::string bytes = content.str();
  // The path as given becomes the url, while only its last component becomes the name. The size is
  // that of the raw bytes, before encoding.
  return Attachment(last_component(path), path, base64_encode(bytes), guess_mimetype(path),
                    static_cast<std::int64_t>(bytes.size()));
}

// Decodes afresh on each call; callers that need the bytes more than once should keep the result.
std::string Attachment::decoded_data() const { return base64_decode(base64_data); }

const model::SchemaBase& Attachment::model_schema() {
  using A = Attachment;
  static const auto& schema = model::Schema<A>::define("Attachment")
      .field("file_name", &A::file_name).required()
      .field("file_type", &A::file_type)
      .field("file_size", &A::file_size)
      .field("url", &A::url).required()
      .field("base64_data", &A::base64_data).required()
      .field("record_id", &A::record_id).check(record_id_check);
  return schema;
}

Value Attachment::to_json() const { return model::to_value(*this); }

Attachment Attachment::from_json(const Value& v) {
  Attachment a = model::from_value<Attachment>(v);
  // Gives JSON without a type or size the same derived values as the constructor does.
  a.complete();
  return a;
}

// Leaves out base64_data, so the text does not grow with the file's content.
std::string Attachment::to_string() const {
  return "file_name=" + py_repr(Value(file_name)) + " file_type=" + py_repr(opt_text(file_type)) +
         " file_size=" + py_repr(opt_int(file_size)) + " url=" + py_repr(opt_text(url)) +
         " record_id=" + py_repr(record_id);
}

std::span<const std::string_view> Attachment::python_attributes() const {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::string_view kNames[] = {"file_name", "file_type",   "file_size",
                                                "url",       "base64_data", "record_id"};
  return kNames;
}

Value Attachment::python_attribute(std::string_view name) const {
  if (name == "file_name") return Value(file_name);
  if (name == "file_type") return opt_text(file_type);
  if (name == "file_size") return opt_int(file_size);
  if (name == "url") return opt_text(url);
  // Bytes here holds the base64 text itself, not the decoded content.
  if (name == "base64_data") return Value(Bytes{base64_data});
  // Reached without testing the name, so a name added to python_attributes needs its own branch
  // above, or it would yield record_id.
  return record_id;
}

}  // namespace vx
