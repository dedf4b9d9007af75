#pragma once
// The adaptor as the process-wide registry sees it. Deliberately minimal:
// only what the registry reads (the identifier). The full adaptor model
// (REST, database and CSV kinds) replaces this struct; keep the field.
#include <string>

namespace vx::adaptors {

struct Adaptor {
  std::string id;

  Adaptor() = default;
  explicit Adaptor(std::string adaptor_id) : id(std::move(adaptor_id)) {}
  virtual ~Adaptor() = default;
};

// Any kind of adaptor.
using AdaptorUnion = Adaptor;

}  // namespace vx::adaptors
