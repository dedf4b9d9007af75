// links: vx_backend
// Filter text as users type it: any text parses or is refused with a
// ValueError; what parses strictly, written through the built-in language
// and parsed again, gives the same conditions. The first byte picks strict or lenient
// parsing, the rest is the text.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/adaptors/registries.hpp"
#include "backend/core/errors.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/table.hpp"
#include "backend/filter/language/vxn_query_language.hpp"
#include "backend/filter/query.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/formula/function_files_library.hpp"
#include "fuzz_common.hpp"
#include "support/in_memory_connection.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace vx;
using namespace vx::filter;

void set_up_world() {
  static const bool done = [] {
    (void)vx::test::isolate_process_data_root();
    formula::install_formula_expressions();
    const std::filesystem::path functions = std::filesystem::path(VX_FIXTURES_DIR) / "formula_functions";
    formula::configure_function_folders(functions / "otb", functions / "custom");
    formula::install_formula_functions();
    auto table = std::make_shared<Table>("people");
    const std::pair<const char*, FieldKindId> fields[] = {
        {"id", FieldKindId::Integer}, {"status", FieldKindId::String}, {"age", FieldKindId::Integer},
        {"name", FieldKindId::String}, {"joined", FieldKindId::Date},   {"amount", FieldKindId::Numeric},
        {"extra", FieldKindId::Other}, {"a b", FieldKindId::String}};
    for (const auto& [n, kind] : fields) table->fields.set(n, vx::test::make_field(kind, n));
    table->primary_key_field_name = "id";
    auto connection = vx::test::InMemoryConnection::bare("c1", "a1", "Conn One");
    connection->set_tables(adaptors::TableMap{{table->name, table}});
    adaptors::CONNECTIONS.append(connection);
    return true;
  }();
  (void)done;
}

std::vector<std::string> leaves_of(const StandardQueryPtr& q) {
  std::vector<AtomicQueryPtr> leaves;
  if (auto* c = dynamic_cast<CombinedStandardQuery*>(q.get())) {
    leaves = c->leaves();
  } else {
    leaves.push_back(std::static_pointer_cast<AtomicStandardQuery>(q));
  }
  std::vector<std::string> out;
  for (const auto& l : leaves) {
    out.push_back(l->field + " " + std::string(Connectives::name(l->connective)) + " " +
                  l->expression->expression_string());
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to the largest input the fuzzer is given (filter_query.options):
  // deep brackets and NOT, and long AND/OR runs, need room.
  if (size < 1 || size > 65536) return 0;
  set_up_world();
  const bool strict = (data[0] & 1) != 0;
  const std::string text(fuzz::as_text(data + 1, size - 1));
  // Filter texts reach the parser as text (JSON strings, decoded files),
  // never as arbitrary bytes.
  if (utf8::strict_decode_error(text)) return 0;
  StandardQueryPtr parsed;
  try {
    parsed = StandardQuery::load_from_vxn_query_string("c1", "people", text, {}, strict);
  } catch (const ValueError&) {
    return 0;
  }
  VX_FUZZ_CHECK(parsed != nullptr);
  // Lenient parsing keeps values it cannot read as formulas (text such as
  // "AND[ a" right after the operator), which the renderer writes back
  // unchanged; the round trip is a promise for strict texts only.
  if (!strict) {
    try {
      (void)build_vxn_query_string(*parsed);
    } catch (const Error&) {
    }
    return 0;
  }
  std::string rendered;
  try {
    rendered = build_vxn_query_string(*parsed);
  } catch (const Error&) {
    // A value whose formula fails while rendering: refused with the
    // formula's own error (query_string() logs it and keeps the typed text).
    return 0;
  }
  StandardQueryPtr again;
  try {
    again = StandardQuery::load_from_vxn_query_string("c1", "people", rendered, {}, strict);
  } catch (const ValueError& e) {
    std::fprintf(stderr, "rendered %s\nrefused: %s\n", rendered.c_str(), e.what());
    VX_FUZZ_CHECK(!"rendered text refused");
  }
  if (leaves_of(again) != leaves_of(parsed)) {
    std::fprintf(stderr, "rendered %s\n", rendered.c_str());
    VX_FUZZ_CHECK(!"rendered text parses to other conditions");
  }
  return 0;
}
