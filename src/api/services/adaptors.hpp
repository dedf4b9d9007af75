#pragma once
// The adaptor registry's keeper: fills ADAPTORS with the built-in database
// and CSV adaptors and the REST adaptors of the adaptors folder, and answers
// their light views for the adaptor lists.
#include <vector>

#include "backend/adaptors/adaptor.hpp"
#include "backend/core/value.hpp"

namespace vx::api {

class AdaptorService {
 public:
  // The light view of one adaptor: identity, state and what a connection
  // form needs (never a REST adaptor's schemes, endpoints or tables).
  [[nodiscard]] static Value lighten(const adaptors::Adaptor& adaptor);

  // The light views of every loaded adaptor, in registry order. When the
  // registry is empty or `force_fetch` is set, it is rebuilt first: the two
  // built-in adaptors, then each "<name>/<name>.json" of the adaptors folder
  // (folders beginning with "." skipped; a folder without its file is
  // logged as a warning, an adaptor that fails to load as an error, and both
  // are skipped), sorted by name. Only a folder that cannot be listed
  // raises.
  [[nodiscard]] static std::vector<Value> all(bool force_fetch = false);
};

}  // namespace vx::api
