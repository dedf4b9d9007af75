#pragma once
// The three kinds of table action, told apart by `action_type`: an
// endpoint action calls an endpoint of the adaptor, a procedure action runs
// a procedure of the adaptor's own project, a script action runs a script
// of the adaptor (action_endpoint.hpp, action_procedure.hpp,
// action_script.hpp).
//
// Everything else takes ACTION_NAMES, ActionSet and Action from here too.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adaptors/api/action_base.hpp"
#include "backend/adaptors/api/action_endpoint.hpp"
#include "backend/adaptors/api/action_procedure.hpp"
#include "backend/adaptors/api/action_script.hpp"

namespace vx::adaptors::api {}  // namespace vx::adaptors::api
