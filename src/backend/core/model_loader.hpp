#pragma once
// A member read by a loader of its own (a record's from_json or load, not a
// schema of the model kit), with its failure reported where the member is:
// the loader's validation issues placed below the reader's location, any
// other error as one value error there.
//
//   return model::read_by_loader(ctx, [&] { out = Thing::from_json(v); });
#include <string>

#include "backend/core/errors.hpp"
#include "backend/core/model.hpp"

namespace vx::model {

// True when `load` finished; false when it failed and the failure is in
// `ctx`.
template <class Load>
bool read_by_loader(ReadContext& ctx, Load&& load) {
  try {
    load();
    return true;
  } catch (const ModelValidationError& e) {
    ctx.add_nested(e.issues());
  } catch (const Error& e) {
    ctx.error(std::string("Value error, ") + e.what(), "value_error");
  }
  return false;
}

}  // namespace vx::model
