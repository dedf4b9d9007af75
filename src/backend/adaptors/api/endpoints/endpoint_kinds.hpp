#pragma once
// The twenty endpoint kinds an adaptor may hold, told apart by `name`, and
// the reader registry of that family, in which each kind (kinds.hpp) reads
// itself. Kind tests go by the kind table below.
#include <array>
#include <string_view>

#include "backend/adaptors/api/kind_registry.hpp"

namespace vx::adaptors::api {

struct Endpoint;
using AdaptorEndpoint = Endpoint;

struct EndpointKind {
  std::string_view class_name;
  std::string_view name;  // the stored `name`
  std::string_view base;  // the class it derives from; "" for the base kind
};

// In registry order. AbstractInsertEndpoint, the common base of the insert
// and update kinds, is no member: it has no name of its own.
inline constexpr std::array<EndpointKind, 20> ENDPOINT_KINDS = {{
    {"Endpoint", "Basic", ""},
    {"TestEndpoint", "Test", "Endpoint"},
    {"ExtractEndpoint", "Extract", "Endpoint"},
    {"SourceCountEndpoint", "Source Count", "Endpoint"},
    {"ExtractSingleEndpoint", "Extract Single", "Endpoint"},
    {"ExtractHTMLEndpoint", "Extract HTML", "Endpoint"},
    {"ExtractAttachmentEndpoint", "Extract Attachment", "Endpoint"},
    {"AttachmentMetadataEndpoint", "Extract Attachment Metadata", "ExtractEndpoint"},
    {"InsertEndpoint", "Insert", "AbstractInsertEndpoint"},
    {"InsertMultipleEndpoint", "Insert Multiple", "AbstractInsertEndpoint"},
    {"InsertAttachmentEndpoint", "Insert Attachment", "Endpoint"},
    {"UpdateEndpoint", "Update", "InsertEndpoint"},
    {"UpdateMultipleEndpoint", "Update Multiple", "InsertMultipleEndpoint"},
    {"TablesEndpoint", "Metadata Tables", "ExtractEndpoint"},
    {"FieldsEndpoint", "Metadata Fields", "ExtractEndpoint"},
    {"ChoiceFieldEndpoint", "Metadata Choice Fields", "ExtractEndpoint"},
    {"RelationshipSearchEndpoint", "Metadata Relationships", "ExtractEndpoint"},
    {"OAuth2Endpoint", "OAuth 2.0", "Endpoint"},
    {"JsonWebTokenEndpoint", "JSON Web Token", "Endpoint"},
    {"TokenAuthEndpoint", "Token Auth", "Endpoint"},
}};

// Whether the kind stored as `kind_name` is the class `class_name` or
// derives from it ("AbstractInsertEndpoint" and "Endpoint" included).
[[nodiscard]] bool endpoint_kind_is_a(std::string_view kind_name, std::string_view class_name) noexcept;

// The reader registry of the endpoint family (tag "name").
[[nodiscard]] KindRegistry<AdaptorEndpoint>& endpoint_kinds();

}  // namespace vx::adaptors::api
