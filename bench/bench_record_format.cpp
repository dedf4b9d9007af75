// Cost of shaping records for a REST write: a four-row field format scheme
// (four of twelve fields formatted) and then a Custom JSON template, against
// python3 in a child process doing the same steps on the same records as
// dicts (formulas compiled once, the template filled variable by variable
// with JSON escaping, json.loads).
//
//   build/relwithdebinfo/bin/bench_record_format [records]
//   (VX_BENCH_NO_REFERENCE=1 skips python3 and prints our figures only)
//
// Both sides build their records with the same Python code, so the values
// are the same; both sides' results, written as JSON, must agree (the first
// record shown, all of them by count and digest) before the RESULT line.
// Extra lines, without a goal: each record format alone over the formatted
// records, the scheme alone, and a 5 MB adaptor file loaded against
// python3's json.load of the same file.
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <pybind11/eval.h>

#include "backend/adaptors/api/adaptor.hpp"
#include "backend/adaptors/api/field_format_scheme.hpp"
#include "backend/adaptors/api/install.hpp"
#include "backend/adaptors/api/pagination.hpp"
#include "backend/adaptors/api/record_format_methods.hpp"
#include "backend/core/json.hpp"
#include "backend/core/model.hpp"
#include "backend/data_model/table.hpp"
#include "backend/formula/calls.hpp"
#include "backend/formula/formula_expressions.hpp"
#include "backend/util/utils.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"

namespace {

namespace py = pybind11;
using vx::Value;
using vx::ValueMap;
using vx::adaptors::api::FieldFormatScheme;
using vx::adaptors::api::RecordFormatMethod;

// Python source run twice: by pybind11 in main() and at the head of the python3 script. Each value
// follows from i alone, so both sides hold equal records. For i = 1 the score is 7919 % 1000 - 500
// = 419; for i = 0 the note is None. Quotes, a tab, backslashes and non-ASCII text are there to
// exercise the escaping, so an edit here changes what both sides are compared on.
constexpr const char* kMakeRecords = R"PY(
from decimal import Decimal
from datetime import date, timedelta
CITIES = ['Zürich', 'Kraków', '東京', 'São Paulo']
def make(i):
    return {'id': i, 'name': 'Zoë "Zed" O\'Brien %d' % i, 'email': 'Zoe.%d@Example.COM' % i,
            'city': CITIES[i % 4], 'age': i % 90, 'balance': Decimal(i % 100000) / 100,
            'rate': Decimal('0.%03d' % (i % 1000)), 'joined': date(2020, 1, 1) + timedelta(days=i % 1500),
            'active': i % 3 == 0, 'note': None if i % 5 == 0 else 'line %d\twith "quotes" and \\ slashes' % i,
            'score': (i * 7919) % 1000 - 500, 'code': 'C-%05d' % i}
)PY";

// Field names and type names have to stay in step with the keys make() returns and with
// kPythonFields. The scheme's conditions test these names, and the reference looks up meta[k] for
// each key, which raises KeyError for a field it doesn't list.
constexpr const char* kTable = R"({"name": "Customers", "fields": {
    "id": {"name": "id", "type_name": "Integer"}, "name": {"name": "name", "type_name": "String"},
    "email": {"name": "email", "type_name": "String"}, "city": {"name": "city", "type_name": "String"},
    "age": {"name": "age", "type_name": "Integer"}, "balance": {"name": "balance", "type_name": "Numeric"},
    "rate": {"name": "rate", "type_name": "Numeric"}, "joined": {"name": "joined", "type_name": "Date"},
    "active": {"name": "active", "type_name": "Boolean"}, "note": {"name": "note", "type_name": "String"},
    "score": {"name": "score", "type_name": "Integer"}, "code": {"name": "code", "type_name": "String"}}})";

// The table's fields as the reference's dicts see them.
constexpr const char* kPythonFields =
    "[('id', 'Integer'), ('name', 'String'), ('email', 'String'), ('city', 'String'), ('age', 'Integer'), "
    "('balance', 'Numeric'), ('rate', 'Numeric'), ('joined', 'Date'), ('active', 'Boolean'), ('note', 'String'), "
    "('score', 'Integer'), ('code', 'String')]";

// One scheme row as two Python expressions, kept as plain text so that the C++ scheme and the
// reference's compile() start from the same source.
struct Row {
  // In the reference this sees only the field's metadata (name, type_name and so on), not the
  // value.
  const char* condition;
  // In the reference this sees the same metadata plus value, and its result replaces the field's
  // value.
  const char* format;
};
// Order counts: the reference stops at the first row whose condition holds. Here active, joined,
// email and balance match one row each and the other eight fields pass through unchanged. The
// Boolean row also makes the template work: True becomes the text true, which is valid JSON where
// <active> stands without quotes, while str(True) would give True and fail to parse. A balance of
// 123.45 becomes 246.90.
constexpr Row kRows[] = {
    {"type_name == 'Boolean'", "'true' if value else 'false'"},
    {"type_name == 'Date'", "value.isoformat()"},
    {"name == 'email'", "value.lower()"},
    {"name == 'balance'", "value * 2"},
};

// Text placeholders have their quotes in the template, because the reference's fill() puts in the
// escaped text without any. Bare ones (<id>, <age>, <balance>, <active>, <score>) must therefore
// fill to valid JSON on their own. None fills to nothing, so record 0 gets "note": "", and a bare
// placeholder could not take a None.
constexpr const char* kTemplate =
    R"({"id": <id>, "customer": {"name": "<name>", "email": "<email>", "city": "<city>"}, "age": <age>, )"
    R"("balance": <balance>, "rate": "<rate>", "joined": "<joined>", "active": <active>, "note": "<note>", )"
    R"("score": <score>, "code": "<code>", "source": "bench"})";
// Filled once per field, so a record gives a list of twelve objects. The value is quoted here, so
// numbers come back as strings: an age of 5 gives "value": "5".
constexpr const char* kFieldTemplate = R"({"field": "<name>", "value": "<value>"})";

// Records handed to one apply_many() call; the last chunk holds what is left over.
constexpr std::size_t kChunk = 1000;
// Also passed to python3 as its REPEATS, so both sides take the best of the same number of runs.
constexpr int kRepeats = 3;

// Runs only after Tally, make and FIELDS have been defined by the text python_figures() puts
// before it. It takes its arguments by position: record count, repeats, rows as JSON, template,
// field template. Each print is a key followed by its figure, and main() looks the figures up by
// those keys, so a key renamed here must be renamed there. The formatted records are built outside
// the timings, so the single formats are measured without the scheme.
constexpr const char* kReference = R"PY(
import json, sys, time
import xml.etree.ElementTree as ET
N, REPEATS = int(sys.argv[1]), int(sys.argv[2])
ROWS = json.loads(sys.argv[3])
TEMPLATE, FIELD_TEMPLATE = sys.argv[4], sys.argv[5]
records = [make(i) for i in range(N)]
meta = {n: {'name': n, 'label': None, 'description': None, 'type_name': t, 'api_object': {}} for n, t in FIELDS}
rows = [(compile(c, '<condition>', 'eval'), compile(f, '<format>', 'eval')) for c, f in ROWS]

def apply_scheme(data):
    out = {}
    for k, v in data.items():
        cvars = dict(meta[k])
        fvars = dict(cvars)
        fvars['value'] = v
        for c, f in rows:
            if eval(c, {}, cvars):
                v = eval(f, {}, fvars)
                break
        out[k] = v
    return out

def fill(s, variables):
    variables = dict(variables)
    variables.update(TRUE=True, FALSE=False, NONE=None)
    for k, v in variables.items():
        ph = '<' + k + '>'
        if ph in s:
            if isinstance(v, str):
                v = json.dumps(v)[1:-1]
            if s == ph:
                return v
            s = s.replace(ph, '' if v is None else str(v))
    return s

def custom_json(data):
    return json.loads(fill(TEMPLATE, data))

def field_dicts(data):
    return [json.loads(fill(FIELD_TEMPLATE, {'name': k, 'value': v})) for k, v in data.items()]

def xml(data):
    root = ET.Element('record')
    for k, v in data.items():
        ET.SubElement(root, k).text = str(v)
    return ET.tostring(root, encoding='unicode')

def best_of(fn, items):
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        for r in items:
            fn(r)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best

def tally_of(results, text):
    t = Tally()
    for r in results:
        t.add(text(r))
    return t

pipeline = lambda r: custom_json(apply_scheme(r))
print('pipeline', best_of(pipeline, records))
formatted = [apply_scheme(r) for r in records]
results = [custom_json(r) for r in formatted]
print('first', json.dumps(results[0]))
print('pipeline_tally', tally_of(results, json.dumps))
print('scheme', best_of(apply_scheme, records))
print('dict', best_of(lambda r: r, formatted))
print('dict_tally', len(formatted))
print('field_dicts', best_of(field_dicts, formatted))
print('field_dicts_tally', tally_of((field_dicts(r) for r in formatted), json.dumps))
print('custom', best_of(custom_json, formatted))
print('xml', best_of(xml, formatted))
print('xml_tally', tally_of((xml(r) for r in formatted), lambda s: s))
)PY";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the shortest of kRepeats runs, as the reference's best_of does: 3.0, 2.0 and 2.5 seconds
// give 2.0. The first run replaces the starting 0, which std::min would otherwise keep for good.
// The body runs several times, so counters it adds to grow with each repeat.
double best_of(const std::function<void()>& run) {
  double best = 0;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double took = seconds_since(start);
    best = repeat == 0 ? took : std::min(best, took);
  }
  return best;
}

// Gives a JSON list of [condition, format] pairs, the shape the reference unpacks with "for c, f
// in ROWS".
std::string rows_json() {
  Value rows = Value::list();
  for (const auto& r : kRows) rows.as_list().items.push_back(Value::list({Value(r.condition), Value(r.format)}));
  return vx::json::dump(rows);
}

vx::bench::Reference python_figures(long records) {
  // The order matters: the reference calls Tally, make and FIELDS, so their definitions come
  // first.
  const std::string script = std::string(vx::bench::kPythonTally) + kMakeRecords + "FIELDS = " + kPythonFields +
                             "\n" + kReference;
  // The script travels in the environment and the shell expands it inside double quotes. An
  // expanded value isn't parsed again, so the script's own quotes, backslashes and newlines reach
  // python3 unchanged.
  setenv("VX_BENCH_SCRIPT", script.c_str(), 1);
  // The arguments follow the order in which kReference reads sys.argv[1] to sys.argv[5]. The rows
  // and both templates hold quotes, angle brackets and spaces, so they are quoted for the shell.
  // -I keeps the user's Python settings and site packages out of the run.
  const std::string command = "/usr/bin/python3 -I -c \"$VX_BENCH_SCRIPT\" " + std::to_string(records) + " " +
                              std::to_string(kRepeats) + " " + vx::bench::shell_quote(rows_json()) + " " +
                              vx::bench::shell_quote(kTemplate) + " " + vx::bench::shell_quote(kFieldTemplate);
  return vx::bench::run_reference(command);
}

// An adaptor file of at least `bytes`: pagination and field format schemes,
// extract endpoints that name them, and tables of twenty fields whose
// action sets name the endpoints, in their stored forms.
std::string big_adaptor_text(std::size_t bytes) {
  Value adaptor = vx::json::parse(R"({"type_name": "API Adaptor", "name": "Big", "id": "big-adaptor"})");
  // Refers to the map inside adaptor, so the a.set() calls below change the value that is dumped.
  ValueMap& a = adaptor.as_map();
  Value paginations = Value::list();
  Value field_schemes = Value::list();
  Value endpoints = Value::list();
  Value tables = Value::map();
  // Makes ids p0 to p99 and f0 to f99. The endpoints below pick theirs with i % 100, so the count
  // here must not fall below that divisor; endpoint 250 names p50.
  for (int i = 0; i < 100; ++i) {
    vx::adaptors::api::Pagination p;
    p.id = "p" + std::to_string(i);
    p.name = "Pages " + std::to_string(i);
    p.per_page_parameter = "limit";
    p.offset_parameter = "offset";
    p.total_entries_header = "X-Total-Count";
    paginations.as_list().items.push_back(vx::model::to_value(p));
    FieldFormatScheme f;
    f.id = "f" + std::to_string(i);
    f.name = "Scheme " + std::to_string(i);
    for (const auto& r : kRows) {
      vx::adaptors::api::FieldFormatRow row;
      row.label = r.condition;
      row.condition = vx::adaptors::api::FieldFormatFormula(r.condition);
      row.format = vx::adaptors::api::FieldFormatFormula(r.format);
      f.rows.push_back(std::move(row));
    }
    field_schemes.as_list().items.push_back(vx::model::to_value(f));
  }
  // Stays 0 until the first measurement, so for a target above zero the loop makes at least 50
  // endpoints and tables.
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    const std::string n = std::to_string(i);
    endpoints.as_list().items.push_back(vx::json::parse(
        R"({"name": "Extract", "id": "e)" + n + R"(", "identifier": "List )" + n + R"(", "method": "GET", )"
        R"("url": {"value": "things/)" + n + R"(", "assignment": null, "schema_version": 1}, "retry_strategy_id": null, )"
        R"("endpoint_info": {"params": [], "data": [], "headers": [], "custom_data": null}, "inherit_headers": true, )"
        R"("pagination_id": "p)" + std::to_string(i % 100) + R"(", "query_language_id": null, )"
        R"("record_list_path": {"value": "$.items[*]", "assignment": null, "schema_version": 1}, )"
        R"("schema_version": 1})"));
    Value fields = Value::map();
    for (int k = 0; k < 20; ++k) {
      const std::string f = "field_" + std::to_string(k);
      fields.as_map().set(Value(f), vx::json::parse(R"({"name": ")" + f + R"(", "type_name": "String", "label": "Feld )" +
                                                    std::to_string(k) + R"( – Größe", "description": "The )" + f +
                                                    R"( of each thing"})"));
    }
    // Table i names endpoint "e" + i, made in the same pass, so the reference from table to
    // endpoint resolves. The pasted parts are numbers and plain words, which need no JSON
    // escaping.
    Value table = vx::json::parse(R"({"type": "APITable", "name": "t)" + n + R"(", "label": "Things )" + n +
                                  R"(", "primary_key_field_name": "field_0", "specific_action_set": {"adaptor_id": )"
                                  R"("big-adaptor", "extract": {"action_type": "endpoint", "endpoint_id": "e)" + n +
                                  R"("}}})");
    table.as_map().set(Value("fields"), fields);
    tables.as_map().set(Value("t" + n), table);
    // Measuring means dumping the whole adaptor, so it is done only after every 50th table (i =
    // 49, 99, ...). The loop can end only after such a pass, so the adaptor then holds all
    // endpoints and tables made, and the text overshoots the target by less than 50 tables' worth.
    if (i % 50 == 49) {
      a.set(Value("pagination_schemes"), paginations);
      a.set(Value("field_schemes"), field_schemes);
      a.set(Value("endpoints"), endpoints);
      a.set(Value("tables"), tables);
      vx::json::WriteOptions options;
      options.indent = 4;
      options.ensure_ascii = false;
      size = vx::json::dump(adaptor, options).size();
    }
  }
  // The same options as in the measurement above; with others the returned text could be shorter
  // than the size that ended the loop.
  vx::json::WriteOptions options;
  options.indent = 4;
  options.ensure_ascii = false;
  return vx::json::dump(adaptor, options);
}

double seconds_of(const vx::bench::Reference& ref, const std::string& key) { return ref.positive(key); }

// Both times are seconds for all the records. The ratio is their time over ours, so above 1 means
// ours is faster: 200,000 records in 0.5 s against 2 s print 400000, 100000 and ratio 4.00.
void line(const char* what, long records, double ours, double theirs) {
  const double n = static_cast<double>(records);
  std::printf("%-34s ours %10.0f records/s  python3 %10.0f records/s  ratio %.2f\n", what, n / ours, n / theirs,
              theirs / ours);
}

}  // namespace

// Times the C++ record work before python3 is first started, then the adaptor file on both sides,
// then the reference on the records. The comparisons come before the table of figures, so that
// table is about results that were checked first.
int main(int argc, char** argv) {
  const long records = vx::bench::size_arg(argc, argv, 1, 200'000L, 2'000L);
  vx::formula::install_formula_functions();

  std::vector<ValueMap> data;
  {
    // Declared before ns and make so that it is destroyed after them: letting go of Python objects
    // needs the GIL. The block ends before any timing starts.
    vx::python::Gil gil;
    py::dict ns;
    py::exec(kMakeRecords, ns);
    py::object make = ns["make"];
    data.reserve(static_cast<std::size_t>(records));
    for (long i = 0; i < records; ++i) data.push_back(vx::python::from_py(make(i)).as_map());
  }
  const auto table = vx::Table::from_json(vx::json::parse(kTable));
  FieldFormatScheme scheme;
  scheme.name = "bench";
  // Rows go in kRows order, the order in which the reference tries them.
  for (const auto& r : kRows) {
    vx::adaptors::api::FieldFormatRow row;
    row.condition = vx::adaptors::api::FieldFormatFormula(r.condition);
    row.format = vx::adaptors::api::FieldFormatFormula(r.format);
    scheme.rows.push_back(std::move(row));
  }
  auto format_of = [](const std::string& stored) {
    return vx::model::from_value_union<RecordFormatMethod>(vx::json::parse(stored));
  };
  // Built as a value, not pasted into JSON text as for the two formats below: the template is full
  // of quotes that would need escaping there.
  Value custom_stored = Value::map();
  custom_stored.as_map().set(Value("type"), Value("Custom JSON"));
  custom_stored.as_map().set(Value("json_string"), Value(kTemplate));
  const auto custom = vx::model::from_value_union<RecordFormatMethod>(custom_stored);
  Value fields_stored = Value::map();
  fields_stored.as_map().set(Value("type"), Value("List of Field Dictionaries"));
  fields_stored.as_map().set(Value("field_json_string"), Value(kFieldTemplate));
  const auto field_dicts = vx::model::from_value_union<RecordFormatMethod>(fields_stored);
  const auto dict = format_of(R"({"type": "Field-Value Dictionary"})");
  // The outer element's name must equal the one in the reference's xml(), or the XML tallies
  // differ.
  const auto xml = format_of(R"({"type": "XML", "outer_element_name": "record"})");

  // The whole path of a write, a chunk at a time: the scheme over the chunk
  // (the interpreter taken once), then the template per record, each result
  // let go as the reference lets go of its own.
  std::vector<Value> results;
  std::size_t failures = 0;
  // Adds up over the warm run and the timed repeats, so with kRepeats = 3 and no failures it ends
  // at four times the record count. Printing it puts the results to use.
  std::size_t made = 0;
  // With keep set, the results are stored in record order for the comparison; otherwise each is
  // destroyed within its loop pass, and that cost is part of the timing.
  auto pipeline = [&](bool keep) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      // The last chunk may be short: 2,500 records go as 1000, 1000 and 500. The span only points
      // into data, which must not be resized meanwhile.
      const std::size_t n = std::min(kChunk, data.size() - at);
      auto formatted = scheme.apply_many(*table, std::span<const ValueMap>(data.data() + at, n));
      for (std::size_t i = 0; i < n; ++i) {
        // A failed record is counted and skipped, so it leaves no entry in results.
        if (formatted[i].error) {
          ++failures;
          continue;
        }
        // The formatted map is moved, not copied, into the value the template reads;
        // formatted[i].data must not be used after this.
        Value result = custom->apply(Value(std::make_shared<ValueMap>(std::move(formatted[i].data))));
        made += result.is_map() ? 1 : 0;
        if (keep) results.push_back(std::move(result));
      }
    }
  };
  // Only this run keeps its results. If the timed runs did too, results would hold each record
  // several times and the tally could not match.
  pipeline(true);  // warm (the formulas' analysis, the interpreter), and the results to compare
  const double ours_pipeline = best_of([&] { pipeline(false); });
  vx::bench::expect("records that failed", failures, 0U);

  const double ours_scheme = best_of([&] {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, data.size() - at);
      failures += scheme.apply_many(*table, std::span<const ValueMap>(data.data() + at, n)).size() != n;
    }
  });
  // Input for the single formats: the scheme's output in record order, made outside their timings.
  std::vector<Value> formatted;
  formatted.reserve(data.size());
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    for (auto& r : scheme.apply_many(*table, std::span<const ValueMap>(data.data() + at, n))) {
      formatted.push_back(Value(std::make_shared<ValueMap>(std::move(r.data))));
    }
  }
  std::size_t kept = 0;
  // Returns a timing body for one format. The body refers to f and to main's variables instead of
  // copying them, so the method passed in has to outlive best_of(); the four used here live to the
  // end of main().
  auto each = [&](const RecordFormatMethod& f) {
    return [&] {
      for (const auto& r : formatted) kept += f.apply(r).is_none() ? 0 : 1;
    };
  };
  const double ours_dict = best_of(each(*dict));
  const double ours_fields = best_of(each(*field_dicts));
  const double ours_custom = best_of(each(*custom));
  const double ours_xml = best_of(each(*xml));

  // The tallies are made from the written text, outside the timings. Key order, spacing, number
  // form and escaping therefore have to match Python's json.dumps, not just the parsed values. XML
  // results are text already and go in as they are.
  vx::bench::Tally pipeline_tally;
  for (const auto& r : results) pipeline_tally.add(vx::json::dump(r));
  vx::bench::Tally fields_tally;
  vx::bench::Tally xml_tally;
  for (const auto& r : formatted) {
    fields_tally.add(vx::json::dump(field_dicts->apply(r)));
    xml_tally.add(xml->apply(r).as_string());
  }

  // The variable only has to exist: getenv returns a non-null pointer for an empty value too.
  if (std::getenv("VX_BENCH_NO_REFERENCE") != nullptr) {
    std::printf("ours: scheme + Custom JSON %.0f records/s, scheme %.0f, dict %.0f, field dictionaries %.0f, "
                "Custom JSON %.0f, XML %.0f\n",
                static_cast<double>(records) / ours_pipeline, static_cast<double>(records) / ours_scheme,
                static_cast<double>(records) / ours_dict, static_cast<double>(records) / ours_fields,
                static_cast<double>(records) / ours_custom, static_cast<double>(records) / ours_xml);
    vx::bench::fail("VX_BENCH_NO_REFERENCE is set: python3 not run");
  }
  // A 5 MB adaptor file (200 KB in a smoke run), read and built.
  const vx::bench::WorkDir work_dir("adaptor");
  const std::filesystem::path& work = work_dir.path();
  const std::filesystem::path adaptor_file = work / "big.json";
  const std::string adaptor_text = big_adaptor_text(vx::bench::smoke_or<std::size_t>(5'000'000, 200'000));
  vx::json::write_file_atomic(adaptor_file, adaptor_text);
  vx::formula::install_formula_expressions();
  vx::adaptors::api::install_rest_kinds();
  // Named so that it lives to the end of main(); an unnamed temporary would be gone after this
  // statement, before any adaptor is built.
  vx::adaptors::api::AdaptorsRootOverride adaptors_root(work / "Adaptors");
  std::size_t endpoints = 0;
  std::size_t tables = 0;
  // The file is read again in each repeat, as json.load(open(...)) does on the other side.
  const double ours_parse = best_of([&] { tables += vx::json::parse(vx::read_text_file(adaptor_file)).is_map() ? 0 : 1; });
  const double ours_adaptor = best_of([&] {
    auto adaptor = vx::adaptors::api::APIAdaptor::from_value(vx::json::parse(vx::read_text_file(adaptor_file)));
    // Assigned, not added: the body runs kRepeats times, while python3 prints the counts of a
    // single load.
    endpoints = adaptor->endpoints.size();
    tables = adaptor->tables.size();
  });
  // One load time serves both adaptor lines below. Python only parses, so in the second line our
  // side does the extra work of building the adaptor.
  const vx::bench::Reference python_adaptor = vx::bench::run_reference(
      "/usr/bin/python3 -I -c " +
      vx::bench::shell_quote("import json, sys, time\nbest = None\nfor _ in range(" + std::to_string(kRepeats) +
                             "):\n    start = time.perf_counter()\n    d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             "    took = time.perf_counter() - start\n    best = took if best is None else min(best, took)\n"
                             "print('load', best)\nprint('endpoints', len(d['endpoints']))\nprint('tables', len(d['tables']))\n") +
      " " + vx::bench::shell_quote(adaptor_file.string()));
  vx::bench::agree("adaptor endpoints", std::to_string(endpoints), python_adaptor["endpoints"]);
  vx::bench::agree("adaptor tables", std::to_string(tables), python_adaptor["tables"]);

  const vx::bench::Reference python = python_figures(records);
  // Needs at least one result, since front() on an empty vector is undefined. Both sides show
  // record 0, which makes a mismatch easier to read than two digests.
  vx::bench::agree("first record", vx::json::dump(results.front()), python["first"]);
  vx::bench::agree("records (count, digest)", pipeline_tally.str(), python["pipeline_tally"]);
  vx::bench::agree("field dictionaries (count, digest)", fields_tally.str(), python["field_dicts_tally"]);
  vx::bench::agree("XML (count, digest)", xml_tally.str(), python["xml_tally"]);
  vx::bench::agree("dictionaries", std::to_string(formatted.size()), python["dict_tally"]);

  std::printf("records: %ld of 12 fields, chunks of %zu, best of %d (made %zu, kept %zu)\n", records, kChunk, kRepeats,
              made, kept);
  line("scheme + Custom JSON (the goal)", records, ours_pipeline, seconds_of(python, "pipeline"));
  line("field format scheme alone", records, ours_scheme, seconds_of(python, "scheme"));
  line("Field-Value Dictionary alone", records, ours_dict, seconds_of(python, "dict"));
  line("List of Field Dictionaries alone", records, ours_fields, seconds_of(python, "field_dicts"));
  line("Custom JSON alone", records, ours_custom, seconds_of(python, "custom"));
  line("XML alone", records, ours_xml, seconds_of(python, "xml"));
  std::printf("%-34s ours %10.1f ms         python3 json.load %7.1f ms  ratio %.2f (%.1f MB)\n",
              "adaptor file parsed", ours_parse * 1e3, python_adaptor.positive("load") * 1e3,
              python_adaptor.positive("load") / ours_parse, static_cast<double>(adaptor_text.size()) / 1e6);
  std::printf("%-34s ours %10.1f ms         python3 json.load %7.1f ms  ratio %.2f\n",
              "adaptor file parsed and built", ours_adaptor * 1e3, python_adaptor.positive("load") * 1e3,
              python_adaptor.positive("load") / ours_adaptor);
  struct rusage usage {};
  // RUSAGE_SELF leaves the python3 children out. The peak covers the whole run, including the kept
  // results and the adaptor text, not just the pipeline.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  const double n = static_cast<double>(records);
  const double theirs = seconds_of(python, "pipeline");
  // The same two times as the first line of the table, so the ratio again rises as ours gets
  // faster.
  std::printf("RESULT record_format %.0f records/s vs python3 %.0f records/s ratio %.2f\n", n / ours_pipeline,
              n / theirs, theirs / ours_pipeline);
  return 0;
}
