// The credentials side of a REST connection.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/connection.hpp"
#include "backend/adaptors/api/endpoints/kinds.hpp"
#include "backend/adaptors/api/request_templating.hpp"
#include "backend/core/value_map.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/logging/secret_masking.hpp"

namespace vx::adaptors::api {

void APIConnection::seed_credentials() {
  for (auto& secret : connection_secrets(connection_details)) credentials_.add(std::move(secret));
  const auto owner = api_adaptor();
  if (!owner) return;
  for (const auto& input : owner->secret_connection_inputs) {
    const Value* value = connection_details.find(std::string_view(input));
    if (value == nullptr) continue;
    if (value->is_string()) {
      credentials_.add(value->as_string());
    } else if (value->is_int()) {
      credentials_.add(std::to_string(value->as_int()));
    }
  }
}

bool APIConnection::is_secret_detail(std::string_view key) const {
  if (is_credential_key(key)) return true;
  const auto owner = api_adaptor();
  if (!owner) return false;
  const auto& declared = owner->secret_connection_inputs;
  return std::find(declared.begin(), declared.end(), key) != declared.end();
}

std::string APIConnection::mask_credentials(std::string text) const { return credentials_.mask(std::move(text)); }

std::vector<std::string> APIConnection::own_origins() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view url) {
    if (auto origin = url_origin(url); origin && std::find(out.begin(), out.end(), *origin) == out.end()) {
      out.push_back(std::move(*origin));
    }
  };
  if (const Value* root = connection_details.find(std::string_view("api_root")); root && root->is_string()) {
    add(api_root());
  }
  const auto owner = api_adaptor();
  if (!owner) return out;
  // A URL's placeholders filled from what the user set on the connection (a
  // per-tenant token server as `<oauth_root>token`), never from the tokens
  // and other values a service answered with, which a request's variables
  // also hold.
  std::vector<projects::VariablePtr> own_values;
  for (const auto& [key, value] : connection_details) {
    if (key.is_string() && (value.is_string() || value.is_int())) {
      own_values.push_back(make_connection_variable(key.as_string(), value));
    }
  }
  for (const auto& endpoint : owner->endpoints) {
    // Only a URL written as a constant is the adaptor's own: a formula
    // may compute any host.
    if (!endpoint || endpoint->url.is_formula() || !endpoint->url.value.is_string()) continue;
    const std::string& url = endpoint->url.value.as_string();
    if (url.find('<') == std::string::npos) {
      add(url);
      continue;
    }
    const Value filled = fill_placeholders(endpoint->url.value, own_values, PlaceholderUse::url);
    if (!filled.is_string()) continue;
    // A host still naming a placeholder would come from a request's own
    // values: it is no host of the connection's.
    const auto origin = url_origin(filled.as_string());
    if (origin && origin->find_first_of("<>") == std::string::npos) add(*origin);
  }
  return out;
}

bool APIConnection::is_own_url(std::string_view url) const {
  const auto origin = url_origin(url);
  if (!origin) return false;
  const auto own = own_origins();
  return std::find(own.begin(), own.end(), *origin) != own.end();
}

bool APIConnection::withhold_credentials(std::string& url, Value& headers, Value& params, Value& data,
                                         Logging& log) const {
  if (is_own_url(url)) return false;
  if (!credentials_.strip(url, headers, params, data)) return false;
  log.warning("Not sending the connection's credentials to " + url_origin(url).value_or("another host") +
              ": it is not one of the connection's hosts.");
  return true;
}

}  // namespace vx::adaptors::api
