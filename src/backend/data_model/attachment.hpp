#pragma once
// Files attached to records. `AttachmentMetadata` describes a file without
// its content; `Attachment` carries the content as base64 text. Both describe
// a file the same way on the source and target side, which is what lets a
// migration ask `match` whether the target already holds a file.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/core/model.hpp"
#include "backend/core/value.hpp"
#include "backend/python/python_object.hpp"

namespace vx {


// The MIME type for a file name's extension (letter case ignored), or
// "application/octet-stream" when none is known.
[[nodiscard]] std::string guess_mimetype(std::string_view file_name);

class Attachment;

struct AttachmentMetadata {
  Value record_id;  // None, text or integer, as given
  std::string file_name;
  std::optional<std::string> file_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> url;
  std::int64_t schema_version = 1;

  // Same file: equal names (case-sensitive); a missing or zero size on
  // either side never prevents a match, otherwise the sizes must agree.
  [[nodiscard]] bool match(const AttachmentMetadata& other) const;
  [[nodiscard]] bool match(const Attachment& other) const;

  [[nodiscard]] Value to_json() const;
  [[nodiscard]] static AttachmentMetadata from_json(const Value& v);
  static const model::SchemaBase& model_schema();
};

// A file's content travels inside values (the file data type's values,
// record cells), so an attachment is also a value object. Python code sees
// it as a read-only `Attachment` with its fields as attributes
// (`base64_data` as bytes).
class Attachment final : public ObjectBase, public python::PythonAttributes {
 public:
  Attachment() = default;  // for reading; call complete() afterwards
  // Runs the completion step: a missing type is guessed from the name and a
  // missing or zero size is taken from the decoded content.
  Attachment(std::string file_name, std::optional<std::string> url, std::string base64_data,
             std::optional<std::string> file_type = std::nullopt, std::optional<std::int64_t> file_size = std::nullopt,
             Value record_id = {});

  std::string file_name;
  std::optional<std::string> file_type;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> url;
  std::string base64_data;
  Value record_id;  // None, text or integer, as given

  // The completion step (type from the name, size from the content).
  void complete();

  // Reads the whole file; file-system errors (vx::FileNotFound, vx::OSError)
  // reach the caller.
  [[nodiscard]] static Attachment load_from_path(const std::string& path);

  [[nodiscard]] const std::string& base64_string() const noexcept { return base64_data; }
  // Standard base64 decoding, skipping characters outside the alphabet;
  // throws vx::ValueError ("Incorrect padding", ...) for malformed content.
  [[nodiscard]] std::string decoded_data() const;

  [[nodiscard]] Value to_json() const;
  // Reads and completes; throws ModelValidationError, or the decoding
  // error when the size has to be taken from malformed content.
  [[nodiscard]] static Attachment from_json(const Value& v);
  static const model::SchemaBase& model_schema();
  // Every field but the content, for logs.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] std::string type_name() const override { return "Attachment"; }
  [[nodiscard]] std::string repr() const override { return "Attachment(" + to_string() + ")"; }

  [[nodiscard]] std::string_view python_class() const override { return "Attachment"; }
  [[nodiscard]] std::span<const std::string_view> python_attributes() const override;
  [[nodiscard]] Value python_attribute(std::string_view name) const override;
};

}  // namespace vx
