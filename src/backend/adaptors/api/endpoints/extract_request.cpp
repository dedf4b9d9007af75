/*
 * Turns an endpoint, the caller's variables and the options of one request into the parts and the
 * variable list that the request will be sent with. The filter takes one of several routes:
 * rendered by the endpoint's query language, passed in as finished text, left to a variable the
 * caller already has, or set to an empty text. A rendered filter whose URL text differs travels as
 * one value holding both texts until it becomes a variable again. The steps append to one growing
 * list and check names against it as they go, so their order decides which value a placeholder
 * gets.
 */
#include "backend/adaptors/api/endpoints/extract_request.hpp"

#include <set>
#include <utility>

#include "backend/adaptors/api/endpoints.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/pytext.hpp"
#include "backend/filter/language/query_language.hpp"
#include "backend/logging/csv_logging.hpp"

namespace vx::adaptors::api {
namespace {

bool has_name(const std::vector<projects::VariablePtr>& variables, const std::string& name) {
  for (const auto& v : variables) {
    if (v && v->name == name) return true;
  }
  return false;
}

std::set<std::string> names_of(const std::vector<projects::VariablePtr>& variables) {
  std::set<std::string> names;
  for (const auto& v : variables) {
    if (v) names.insert(v->name);
  }
  return names;
}

// A filter text with its URL text, while it travels to the request.
class QueryText final : public ObjectBase {
 public:
  QueryText(std::string text, std::string url_text) : text(std::move(text)), url_text(std::move(url_text)) {}
  const std::string text;
  const std::string url_text;

  [[nodiscard]] std::string type_name() const override { return "QueryText"; }
  // Shown as the plain text would be, so the URL text does not appear when the value is printed.
  [[nodiscard]] std::string repr() const override { return py_repr(Value(text)); }
  [[nodiscard]] std::string str() const override { return text; }
  // Both texts count: two filters that read the same but are written differently for a URL are not
  // equal.
  [[nodiscard]] bool equals(const ObjectBase& other) const override {
    const auto* o = dynamic_cast<const QueryText*>(&other);
    return o != nullptr && o->text == text && o->url_text == url_text;
  }
};

// The filter variable `name` of a query_string option.
projects::VariablePtr filter_variable(const std::string& name, const Value& query_string) {
  // Plain texts, other values and objects of another type all give null here and are stored
  // unchanged as the variable's value.
  const auto* text = query_string.is_object() ? dynamic_cast<const QueryText*>(query_string.as_object().get()) : nullptr;
  if (text == nullptr) return make_variable(name, "string", query_string);
  return with_url_text(make_variable(name, "string", Value(text->text)), text->url_text);
}

}  // namespace

Value query_text_value(const filter::QueryInstance& instance) {
  return query_text_value(instance.query_string, instance.url_query_string);
}

Value query_text_value(std::string text, std::optional<std::string> url_text) {
  // The pair is built only when it carries something extra. Text "a b" with URL text "a%20b"
  // becomes a QueryText, while "a=1" with the same URL text, or with none, stays a plain text
  // value.
  if (!url_text || *url_text == text) return Value(std::move(text));
  return Value(Value::ObjectPtr(std::make_shared<QueryText>(std::move(text), std::move(*url_text))));
}

projects::VariablePtr make_variable(const std::string& name, const std::string& data_type, Value value) {
  projects::VariableInit init;
  init.name = name;
  init.data_type = projects::variable_type(data_type);
  init.value = std::move(value);
  return projects::Variable::make(std::move(init));
}

PreparedExtractRequest prepare_extract_request(const Endpoint& endpoint, const EndpointInfo* endpoint_info,
                                               const std::vector<projects::VariablePtr>& variables,
                                               const ExtractRequestOptions& options, Logging* logger,
                                               RequestFlavour flavour, const ValueMap* filled_when_sent) {
  const bool counting = flavour == RequestFlavour::source_count;
  const std::string filter_name = counting ? "count_query" : "extract_query";
  PreparedExtractRequest out;
  out.variables = variables;
  // A copy, because the page size below is applied to these parts and the endpoint's own must stay
  // as declared.
  out.endpoint_info = endpoint_info != nullptr ? *endpoint_info : endpoint.endpoint_info;

  if (const Pagination* scheme = pagination_of(endpoint)) {
    // A count asks for pages of one record: it reads a total, never rows.
    const std::int64_t page_size = counting ? 1 : options.limit.value_or(scheme->per_page_value);
    out.variables.push_back(scheme->apply_per_page(out.endpoint_info, page_size));
  }

  const filter::QueryLanguage* language = query_language_of(endpoint);
  if (language != nullptr && options.query) {
    // Checked before rendering, so a missing table name is reported by this message and not by the
    // query language.
    if (!has_name(out.variables, "table_name")) {
      throw Error(std::string("Missing variable 'table_name' in ") + (counting ? "source count" : "extract") +
                  " endpoint - required to build the query.");
    }
    auto instances = language->build_query_instances(*options.query, out.variables);
    // No instance is refused just as several are, since one request has room for one filter. The
    // texts are joined for the debug line, as in "a=1, b=2".
    if (instances.size() != 1) {
      std::string joined;
      for (const auto& instance : instances) joined += (joined.empty() ? "" : ", ") + instance.query_string;
      (logger != nullptr ? *logger : vx::logger.get()).debug("Query strings: " + joined);
      throw AssertionError("Invalid number of query instances returned from query language. Expected 1, got " +
                           std::to_string(instances.size()) + ".");
    }
    out.query_variable = filter_variable(filter_name, query_text_value(instances.front()));
    out.variables.push_back(out.query_variable);
    // Runs after the filter variable was appended, so that name counts as taken for the context
    // too.
    for (auto& v : non_colliding(instances.front().context, out.variables)) out.variables.push_back(std::move(v));
    // The connection's own values (a connection input in the URL, say)
    // are added when the request is sent: they are context all the same.
    auto present = names_of(out.variables);
    // These names join the check alone; their values are not added to the prepared variables.
    if (filled_when_sent != nullptr) {
      for (const auto& [key, value] : *filled_when_sent) {
        if (key.is_string()) present.insert(key.as_string());
      }
    }
    for (const auto& name : endpoint.url_variables()) {
      if (!present.contains(name)) throw AssertionError("No context provided for URL variable '" + name + "'.");
    }
  } else if (options.query_string) {
    // Reached when no query was given or the endpoint has no query language. With both a language
    // and a query, the finished text in `query_string` is not looked at.
    out.query_variable = filter_variable(filter_name, *options.query_string);
    out.variables.push_back(out.query_variable);
  } else if (!has_name(out.variables, filter_name)) {
    // So that a placeholder for the filter always resolves.
    out.query_variable = make_variable(filter_name, "string", Value(""));
    out.variables.push_back(out.query_variable);
  }

  // Has to come last: a default fills a name only if the caller, the page size, the filter and its
  // context all left it free.
  append_parameter_defaults(endpoint, out.variables);
  return out;
}

void append_parameter_defaults(const Endpoint& endpoint, std::vector<projects::VariablePtr>& variables) {
  const auto present = names_of(variables);
  for (const auto& parameter : endpoint.parameters) {
    if (!parameter.variable || present.contains(parameter.variable->name)) continue;
    // A new variable is built from the declaration's name, type and default, so the list does not
    // share the endpoint's own variable object.
    projects::VariableInit init;
    init.name = parameter.variable->name;
    init.data_type = parameter.variable->data_type;
    init.value = parameter.variable->default_value;
    variables.push_back(projects::Variable::make(std::move(init)));
  }
}

}  // namespace vx::adaptors::api
