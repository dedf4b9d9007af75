// The adaptor list's entries carry a REST adaptor's connection form help
// unchanged, and an empty map for the database and CSV adaptors.
#include <string>

#include <gtest/gtest.h>

#include "api/services/adaptors.hpp"
#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/database/adaptor.hpp"
#include "backend/core/json.hpp"
#include "backend/formula/formula_expressions.hpp"

namespace vx::test {
namespace {

// Passes a REST, a database and a CSV adaptor through AdaptorService::lighten and compares the
// connection_field_help entry of each result as dumped JSON text. Because text is compared, key
// order and escaping count as well as values. The entry must be present even when it is empty,
// since the lookup result is dereferenced directly.
std::string help_of(const Value& light) { return json::dump(*light.as_map().find("connection_field_help")); }

TEST(AdaptorListHelp, RestAdaptorsShowTheirMapOtherKindsAnEmptyOne) {
  formula::install_formula_expressions();
  adaptors::api::install_rest_kinds();
  const auto rest = adaptors::api::APIAdaptor::from_value(json::parse(
      R"({"name": "Helpful", "connection_field_help": {"token": {"help_text": "Aus dem Profil – Schlüssel"},
          "api_root": {}, "region": {"placeholder": "eu", "help_text": "", "unknown": 1}}})"));
  EXPECT_EQ(help_of(api::AdaptorService::lighten(*rest)),
            R"({"token": {"placeholder": "", "help_text": "Aus dem Profil \u2013 Schl\u00fcssel"}, )"
            R"("api_root": {"placeholder": "", "help_text": ""}, "region": {"placeholder": "eu", "help_text": ""}})");
  EXPECT_EQ(help_of(api::AdaptorService::lighten(adaptors::database::DatabaseAdaptor())), "{}");
  EXPECT_EQ(help_of(api::AdaptorService::lighten(adaptors::csv::CSVAdaptor())), "{}");
}

}  // namespace
}  // namespace vx::test
