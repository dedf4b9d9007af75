/*
 * Turns a configured action into one response object. Each outcome has its own switch, whose cases
 * log the action, note it in the debug map and build the response, then set the value or flag that
 * tells the caller what to do. The two anonymous helpers carry the debug part and run in a fixed
 * order, set_action before respond. An action that the caller declares unsupported leaves the
 * switch by break and ends in the ValueError below it.
 */
#include "backend/projects/steps/field_mappings/reference_actions.hpp"

#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/record.hpp"
#include "backend/projects/steps/field_mappings/mapping_support.hpp"

namespace vx::projects {

namespace {

// Does nothing when the debug details are not a map, so the cases below need no check of their own
// for a null value.
void set_action(Value& debug_details, const std::string& action) {
  if (debug_details.is_map()) debug_details.as_map().set(Value("action"), Value(action));
}

// The response comes back with its value and flags at their defaults, and the calling case fills
// in what its action needs. The debug details are taken as they stand at this moment, which is why
// the action entry is written first.
FieldMappingResponsePtr respond(Value& debug_details) {
  auto r = std::make_shared<FieldMappingResponse>();
  r->debug_details = debug_details;
  return r;
}

}  // namespace

// Sets at most one of the flags ignore, skip and error. Those three outcomes leave the value
// unassigned, so a caller has to look at the flags before it uses the value.
FieldMappingResponsePtr reference_no_match(const FieldMapping& mapping, NoMatchAction action, bool warn,
                                           bool use_source_supported, Record& source_record, Logging* logger,
                                           const Value& source_value, Value& debug_details,
                                           const ReferenceTexts& texts) {
  // SKIP and ERROR are left out because their cases write an entry of their own to the report;
  // with the warning they would leave two entries for one outcome.
  if (warn && action != NoMatchAction::SKIP && action != NoMatchAction::ERROR)
    source_record.record_report().warning(texts.warning);
  const std::string& field = mapping.target_field;
  switch (action) {
    case NoMatchAction::SET_NONE: {
      log_line(logger, LogLevel::DEBUG, "Applying no match action - setting '" + field + "' to None.");
      set_action(debug_details, "no match: set none");
      return respond(debug_details);
    }
    case NoMatchAction::SET_DEFAULT: {
      log_line(logger, LogLevel::DEBUG, "Applying no match action - setting '" + field + "' to default value.");
      set_action(debug_details, "no match: set default (" + py_str(mapping.default_value) + ")");
      auto r = respond(debug_details);
      // The default goes out as configured, with no conversion to the target type here.
      r->value = mapping.default_value;
      return r;
    }
    case NoMatchAction::IGNORE: {
      log_line(logger, LogLevel::DEBUG, "Applying no match action - ignoring '" + field + "'.");
      set_action(debug_details, "no match: ignore");
      auto r = respond(debug_details);
      r->ignore = true;
      return r;
    }
    case NoMatchAction::SKIP: {
      log_line(logger, LogLevel::DEBUG, "Applying no match action - skipping the record.");
      set_action(debug_details, "no match: skip record");
      source_record.record_report().skipped(texts.skip);
      auto r = respond(debug_details);
      r->skip = true;
      return r;
    }
    case NoMatchAction::USE_SOURCE: {
      // With use_source_supported false the action counts as invalid: break leads to the
      // ValueError before anything is logged or noted in the debug map.
      if (!use_source_supported) break;
      log_line(logger, LogLevel::DEBUG, "Applying no match action - using source value for '" + field + "'.");
      set_action(debug_details, "no match: use source (" + py_str(source_value) + ")");
      auto r = respond(debug_details);
      r->value = source_value;
      return r;
    }
    case NoMatchAction::ERROR: {
      log_line(logger, LogLevel::ERROR, texts.error);
      source_record.record_report().error(texts.error);
      set_action(debug_details, "no match: error");
      auto r = respond(debug_details);
      r->error = true;
      r->message = texts.error;
      return r;
    }
  }
  // Also catches a value outside the enumerators handled above, since the switch has no default
  // label.
  throw ValueError("Invalid 'no match' value 'NoMatchAction." + std::string(action_name(action)) + "'.");
}

FieldMappingResponsePtr reference_multi_match(const FieldMapping& mapping, MultiMatchAction action, bool warn,
                                              bool list_supported, Record& source_record,
                                              const std::vector<RecordPtr>& match_records, const std::string& field,
                                              Logging* logger, Value& debug_details, const ReferenceTexts& texts) {
  if (warn && action != MultiMatchAction::SKIP && action != MultiMatchAction::ERROR)
    source_record.record_report().warning(texts.warning);
  // Two field names are in play: target is the field being filled and appears in the log texts,
  // while the parameter field is the one read from the matched records.
  const std::string& target = mapping.target_field;
  switch (action) {
    case MultiMatchAction::SET_FIRST: {
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - using the first match.");
      set_action(debug_details, "multi match: use first");
      auto r = respond(debug_details);
      // The first match is index 0 in the caller's order; nothing is sorted here. at(0) throws
      // std::out_of_range on an empty vector, so this action needs at least one matched record.
      r->value = match_records.at(0)->data().at(field);
      return r;
    }
    case MultiMatchAction::SET_NONE: {
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - setting '" + target + "' to None.");
      set_action(debug_details, "multi match: set none");
      return respond(debug_details);
    }
    case MultiMatchAction::SET_DEFAULT: {
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - setting '" + target + "' to default value.");
      set_action(debug_details, "multi match: set default (" + py_str(mapping.default_value) + ")");
      auto r = respond(debug_details);
      r->value = mapping.default_value;
      return r;
    }
    case MultiMatchAction::LIST: {
      if (!list_supported) break;
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - gathering all matches into a list.");
      std::vector<Value> values;
      values.reserve(match_records.size());
      // Order and duplicates are kept: matches holding 7, 3 and 7 give the list 7, 3, 7. A record
      // without the field ends the call before the action entry is written.
      for (const auto& m : match_records) values.push_back(m->data().at(field));
      set_action(debug_details, "multi match: list all");
      auto r = respond(debug_details);
      r->value = Value::list(std::move(values));
      return r;
    }
    case MultiMatchAction::IGNORE: {
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - ignoring '" + target + "'.");
      set_action(debug_details, "multi match: ignore");
      auto r = respond(debug_details);
      r->ignore = true;
      return r;
    }
    case MultiMatchAction::SKIP: {
      log_line(logger, LogLevel::DEBUG, "Applying multi match action - skipping the record.");
      set_action(debug_details, "multi match: skip record");
      source_record.record_report().skipped(texts.skip);
      auto r = respond(debug_details);
      r->skip = true;
      return r;
    }
    case MultiMatchAction::ERROR: {
      log_line(logger, LogLevel::ERROR, texts.error);
      source_record.record_report().error(texts.error);
      set_action(debug_details, "multi match: error");
      auto r = respond(debug_details);
      r->error = true;
      r->message = texts.error;
      return r;
    }
  }
  // LIST arrives here when list_supported is false.
  throw ValueError("Invalid 'multi match' value 'MultiMatchAction." + std::string(action_name(action)) + "'.");
}

}  // namespace vx::projects
