// Cost of applying a Migrate Records step's field mappings to many records:
// 12 simple mappings (source fields with type coercion, a mapping variable,
// a procedure variable, a constant) and the 5 formulas of bench_formula,
// applied chunk by chunk as the engine applies them, one response per record
// and mapping with its debug details.
//
//   build/release/bin/bench_field_mappings [records]
//
// References, in a python3 child process of the same run, over the same
// records as dicts: (1) the same 17 mappings written in plain Python after
// the same rules (value, coercion, a response object with debug details per
// record and mapping); (2) a bare hand-written loop computing only the 17
// values. Both sides build their records with the same Python code.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pybind11/eval.h>

#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/data_model/record.hpp"
#include "backend/logging/csv_logging.hpp"
#include "backend/projects/steps/field_mappings/list.hpp"
#include "backend/projects/variables.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"
#include "bench_check.hpp"

namespace {

namespace py = pybind11;
using vx::Value;
using namespace vx::projects;

// Both sides split the records by this size; the script gets it as its second argument. It is also
// the number of per-record variable lists, so a record's place in its chunk picks its `segment`
// value.
constexpr std::size_t kChunk = 1000;
// Governs our timed runs only. The script repeats its bare loop by a count of its own, so a change
// here has to be made there too if the two are to stay alike.
constexpr int kRepeats = 3;

// Twelve fields: the seven of bench_formula and five texts that need decoding.
constexpr const char* kMakeRecords = R"PY(
from decimal import Decimal
FIELDS = ['Price', 'Quantity', 'Shipping', 'First', 'Last', 'Age', 'Code',
          'qty_text', 'price_text', 'date_text', 'email', 'active_text']
def make(i):
    return {'Price': Decimal(i % 1000) / 10 + Decimal('0.99'), 'Quantity': i % 7, 'Shipping': Decimal('4.50'),
            'First': 'Ann%d' % (i % 100), 'Last': 'Lee', 'Age': i % 90, 'Code': 'ABC'[i % 3],
            'qty_text': str(i % 500), 'price_text': '%d.%02d' % (i % 300, i % 100),
            'date_text': '2024-%02d-%02d' % (i % 12 + 1, i % 28 + 1), 'email': 'user%d@example.com' % i,
            'active_text': 'true' if i % 2 else 'false'}
)PY";

// The mappings, as a project file holds them.
struct Simple {
  // Put unescaped into both a JSON text and a Python literal, so it must hold no quote or
  // backslash. The same goes for the two members below.
  const char* target;
  // Must be a name the mapping reader accepts and also a key of the script's TYPES, since both
  // sides look it up.
  const char* type;
  // One of the names in FIELDS. In the script, a name missing from a record gives an error
  // response in place of a value.
  const char* field;
};
// The order counts: results are compared as lists by position, and the bare loop writes its tuple
// in this same order. Some entries pass a value through, others convert it: `Price` is already a
// decimal, while `Age` 19 becomes the text '19' and `qty_text` '499' the integer 499.
constexpr std::array<Simple, 9> kSourceFields = {{
    {"price", "numeric", "Price"},
    {"quantity", "integer", "Quantity"},
    {"first", "string", "First"},
    {"last", "string", "Last"},
    {"age_text", "string", "Age"},
    {"code", "string", "Code"},
    {"qty", "integer", "qty_text"},
    {"unit_price", "numeric", "price_text"},
    {"when", "date", "date_text"},
}};
// Each row holds the target, the expression as our formula mapping reads it, and the same
// expression in plain Python. The script compiles the third but searches the second for field
// references when it builds debug details, so the two must mean the same. In `[[Code]]` the outer
// brackets index the dict and the inner ones name the field.
constexpr std::array<std::array<const char*, 3>, 5> kFormulas = {{
    {"total", "[Price] * [Quantity] + [Shipping]", "source['Price'] * source['Quantity'] + source['Shipping']"},
    {"full_name", "[First] + ' ' + [Last]", "source['First'] + ' ' + source['Last']"},
    {"band", "'adult' if [Age] >= 18 else 'minor'", "'adult' if source['Age'] >= 18 else 'minor'"},
    {"bulk", "[Quantity] >= 3", "source['Quantity'] >= 3"},
    {"code_number", "{'A': 1, 'B': 2, 'C': 3}[[Code]]", "{'A': 1, 'B': 2, 'C': 3}[source['Code']]"},
}};

// The plain-Python side: the same mappings after the same rules, and the
// bare loop. Prints "mapped <seconds>", "bare <seconds>", the responses
// made, and as repr lines the values of the first records, of the last
// record and of the bare loop's last record.
constexpr const char* kPythonScript = R"PY(
import sys, time
from datetime import date

N = int(sys.argv[1]); CHUNK = int(sys.argv[2])
records = [make(i) for i in range(N)]
RAW_TO_SAFE = {f: f for f in FIELDS}

class Response:
    __slots__ = ('value', 'ignore', 'skip', 'error', 'message', 'debug_details')
    def __init__(self, value=None, ignore=False, skip=False, error=False, message=None, debug_details=None):
        self.value = value; self.ignore = ignore; self.skip = skip; self.error = error
        self.message = message; self.debug_details = debug_details

class Variable:
    __slots__ = ('id', 'name', 'value')
    def __init__(self, id, name, value):
        self.id = id; self.name = name; self.value = value

class DataType:
    py_class = object
    def validate(self, v): return isinstance(v, self.py_class)
    def convert(self, v): return self.py_class(v)
    def str_decode(self, v):
        if v is None or v == '': return None
        if self.validate(v): return v
        return self.convert(v)
    def str_encode(self, v): return '' if v is None else str(v)

class StringType(DataType):
    py_class = str
    def convert(self, v): return str(v)
class IntegerType(DataType):
    py_class = int
class NumericType(DataType):
    py_class = Decimal
    def convert(self, v): return Decimal(str(v))
class DateType(DataType):
    py_class = date
    def convert(self, v):
        if isinstance(v, str): return date.fromisoformat(v)
        raise TypeError('Cannot convert %r to date' % type(v).__name__)
    def str_encode(self, v): return '' if v is None else v.isoformat()
class BooleanType(DataType):
    py_class = bool

STRING, INTEGER, NUMERIC, DATE, BOOLEAN = StringType(), IntegerType(), NumericType(), DateType(), BooleanType()
TYPES = {'string': STRING, 'integer': INTEGER, 'numeric': NUMERIC, 'date': DATE}
BY_CLASS = {str: STRING, int: INTEGER, Decimal: NUMERIC, float: NUMERIC, date: DATE, bool: BOOLEAN}
FAILURES = (ValueError, TypeError, AttributeError, OverflowError, ArithmeticError)

def coerce_to_target(target, value):
    if value is None or target is None: return value
    if type(value) is target.py_class: return value
    try:
        direct = target.str_decode(value)
        if direct is None or type(direct) is target.py_class: return direct
    except FAILURES:
        pass
    try:
        text = value if isinstance(value, str) else BY_CLASS.get(type(value), STRING).str_encode(value)
        return target.str_decode(text)
    except FAILURES:
        return value

def handle_error(report, message, on_error='ERROR'):
    report.append(message)
    return Response(error=True, message=message)

def apply_source_field(records, reports, field, target, target_field):
    out = []
    for r, report in zip(records, reports):
        if field not in r:
            out.append(handle_error(report, "Could not find source field '%s' in record: %r." % (field, r)))
            continue
        out.append(Response(value=coerce_to_target(target, r[field]), debug_details={'source_field': field}))
    return out

def apply_variable(records, reports, variables, name, target):
    out = []
    for r, report, own in zip(records, reports, variables):
        found = None
        for v in own:
            if v.name == name:
                found = v; break
        if found is None:
            out.append(handle_error(report, "Could not find variable '%s'." % name))
            continue
        out.append(Response(value=coerce_to_target(target, found.value), debug_details={'variable': name}))
    return out

def apply_procedure_variable(records, procedure_variables, stored_id, target):
    found = None
    for v in procedure_variables:
        if v.id == stored_id:
            found = v; break
    if found is None: raise ValueError('procedure variable not found')
    response = Response(value=coerce_to_target(target, found.value), debug_details={'procedure_variable': found.name})
    return [response] * len(records)

def apply_constant(records, constant, target):
    response = Response(value=coerce_to_target(target, constant), debug_details={'constant': constant})
    return [response] * len(records)

def build_expression_debug(text, data, variable_dict):
    result = {'expression': text}
    fields = {}
    for raw, value in data.items():
        safe = RAW_TO_SAFE.get(raw, raw)
        for ref in ('[%s]' % raw, '[%s]' % safe, 'source["%s"]' % raw, "source['%s']" % raw):
            if ref in text:
                fields[ref] = value
                break
    if fields: result['source_fields'] = fields
    found = {k: v for k, v in variable_dict.items() if k in text}
    if found: result['variables'] = found
    return result

def stop_check():
    pass

def apply_formula(code, text, target_field, records, reports, variables, procedure_variables):
    proc = {v.name: v.value for v in procedure_variables}
    out = []
    for r, report, own in zip(records, reports, variables):
        values = {v.name: v.value for v in own}
        values.update(proc)
        debug = build_expression_debug(text, r, values)
        try:
            scope = dict(values)
            scope.setdefault('source', r)
            scope.setdefault('record_data', r)
            out.append(Response(value=eval(code, {}, scope), debug_details=debug))
        except Exception as e:
            debug['error'] = str(e)
            response = handle_error(report, "Error processing formula mapping '%s' for '%s': %s" % (text, target_field, e))
            response.debug_details = debug
            out.append(response)
        stop_check()
    return out

SOURCE_FIELDS = [(t, TYPES[ty], f) for t, ty, f in eval(sys.argv[3])]
FORMULAS = [(t, ours, compile(py, '<formula>', 'eval')) for t, ours, py in eval(sys.argv[4])]
segments = [Variable('v%d' % k, 'segment', 'seg%d' % k) for k in range(CHUNK)]
chunk_variables = [[segments[k]] for k in range(CHUNK)]
region = Variable('region-id', 'region', 'EMEA')
procedure_variables = [Variable('other-id', 'other', 1), region]
CONSTANT = INTEGER.str_decode('5')

def run_mapped():
    first = None
    last = None
    responses = 0
    for start in range(0, N, CHUNK):
        chunk = records[start:start + CHUNK]
        reports = [[] for _ in chunk]
        columns = []
        for t, target, f in SOURCE_FIELDS:
            columns.append(apply_source_field(chunk, reports, f, target, t))
        columns.append(apply_variable(chunk, reports, chunk_variables, 'segment', STRING))
        columns.append(apply_procedure_variable(chunk, procedure_variables, 'region-id', STRING))
        columns.append(apply_constant(chunk, CONSTANT, INTEGER))
        for t, ours, code in FORMULAS:
            columns.append(apply_formula(code, ours, t, chunk, reports, chunk_variables, procedure_variables))
        if first is None:
            first = [[c[i].value for c in columns] for i in range(min(3, len(chunk)))]
        last = [c[-1].value for c in columns]
        responses += sum(len(c) for c in columns)
    return first, last, responses

def run_bare():
    out = None
    for i, r in enumerate(records):
        out = (r['Price'], r['Quantity'], r['First'], r['Last'], str(r['Age']), r['Code'], int(r['qty_text']),
               Decimal(r['price_text']), date.fromisoformat(r['date_text']), segments[i % CHUNK].value, region.value, 5,
               r['Price'] * r['Quantity'] + r['Shipping'], r['First'] + ' ' + r['Last'],
               'adult' if r['Age'] >= 18 else 'minor', r['Quantity'] >= 3, {'A': 1, 'B': 2, 'C': 3}[r['Code']])
    return out

start = time.perf_counter(); first, last, responses = run_mapped(); mapped = time.perf_counter() - start
bare = None
for _ in range(3):
    start = time.perf_counter(); bare_last = run_bare(); took = time.perf_counter() - start
    bare = took if bare is None else min(bare, took)
print('mapped', mapped)
print('bare', bare)
print('responses', responses)
print('first', repr(first))
print('last', repr(last))
print('bare_last', repr(list(bare_last)))
sys.stdout.flush()
)PY";

// Wall time, not processor time. The steady clock never steps back when the system time is set, so
// a difference cannot turn negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the table as a Python list of tuples, such as `[('price', 'numeric', 'Price'),...]`,
// which the script evaluates. The comma after the last tuple is valid Python, so the loop needs no
// special case for it.
std::string python_literal_source_fields() {
  std::string out = "[";
  for (const auto& s : kSourceFields)
    out += std::string("('") + s.target + "', '" + s.type + "', '" + s.field + "'),";
  return out + "]";
}

// Unlike the source fields, the formulas contain single quotes, as in 'adult', which would end a
// hand-quoted literal early. Each text therefore goes through the Python repr function.
std::string python_literal_formulas() {
  std::string out = "[";
  for (const auto& f : kFormulas)
    out += "(" + vx::py_repr_string(f[0]) + ", " + vx::py_repr_string(f[1]) + ", " + vx::py_repr_string(f[2]) + "),";
  return out + "]";
}

// Runs the script in a child process and returns the figures it prints by label. The record maker
// has to come first in the joined text, because the rest uses its `Decimal`, `FIELDS` and `make`.
vx::bench::Reference python_figures(long records) {
  const std::string script = std::string(kMakeRecords) + kPythonScript;
  // The script and both literals travel in environment variables because they mix quotes, dollar
  // signs and line breaks. The shell does not scan the result of a double-quoted expansion again,
  // so each arrives as one unchanged argument.
  setenv("VX_BENCH_SCRIPT", script.c_str(), 1);
  setenv("VX_BENCH_FIELDS", python_literal_source_fields().c_str(), 1);
  setenv("VX_BENCH_FORMULAS", python_literal_formulas().c_str(), 1);
  // `-I` keeps the user's Python environment variables and user packages out of the measurement.
  // With `-c` the arguments start at `sys.argv[1]`, so their order here must match the script:
  // record count, chunk size, source fields, formulas.
  const std::string command = "/usr/bin/python3 -I -c \"$VX_BENCH_SCRIPT\" " + std::to_string(records) + " " +
                              std::to_string(kChunk) + " \"$VX_BENCH_FIELDS\" \"$VX_BENCH_FORMULAS\"";
  return vx::bench::run_reference(command);
}

// Builds one simple mapping from JSON text. `rest` must be empty or start with a comma, as it is
// pasted right after the data type object: target `qty` and type `integer` give `{"type_name":
// "Simple", "target_field": "qty", "target_data_type": {"name": "integer"}` followed by `rest` and
// the closing brace. Nothing is escaped here, so callers pass text that is already valid JSON.
FieldMappingPtr simple_json(const std::string& target, const std::string& type, const std::string& rest) {
  return read_field_mapping(vx::json::parse(R"({"type_name": "Simple", "target_field": ")" + target +
                                            R"(", "target_data_type": {"name": ")" + type + R"("})" + rest + "}"));
}

}  // namespace

int main(int argc, char** argv) {
  const long records = vx::bench::size_arg(argc, argv, 1, 1'000'000L, 2'000L);

  // The reference first, so the two sides never hold their records at once.
  const vx::bench::Reference python = python_figures(records);
  // The labels are those the script prints. `mapped` is the time of one run, `bare` the smallest
  // of three.
  const double theirs_mapped = python.positive("mapped"), theirs_bare = python.positive("bare");

  // Records: the same Python code makes the values, read into a chunk layout.
  auto table = std::make_shared<vx::Table>("Orders");
  // Taken from the script's own list, so the names and their order are written down once. This
  // order later decides which value goes to which position of a record.
  std::vector<std::string> field_names;
  {
    // Every use of a Python object needs the interpreter lock. It is declared before the
    // namespace, so the namespace is destroyed first, while the lock is still held. The names are
    // copied into C++ strings and outlive the block.
    vx::python::Gil gil;
    py::dict ns;
    py::exec(kMakeRecords, ns);
    for (const auto& f : ns["FIELDS"]) field_names.push_back(py::str(f));
  }
  for (const auto& name : field_names) {
    // Every field is declared as a string field, also those that hold decimals and integers. The
    // mappings' target types come from their own JSON, not from here.
    auto field = vx::FieldTypes::kind(vx::FieldKindId::String).make();
    field->name = name;
    table->fields.set(name, std::move(field));
  }
  // Taken once, after all twelve fields are in the table, and shared by all records. A record then
  // carries only a row of values, which must follow the field order.
  const auto layout = table->record_layout();
  std::vector<vx::RecordPtr> data;
  data.reserve(static_cast<std::size_t>(records));
  {
    // Held for the whole build, since each record is made by a Python call. The namespace is
    // filled anew because the earlier one went with its block.
    vx::python::Gil gil;
    py::dict ns;
    py::exec(kMakeRecords, ns);
    py::object make = ns["make"];
    for (long i = 0; i < records; ++i) {
      const Value row = vx::python::from_py(make(i));
      std::vector<Value> values;
      values.reserve(field_names.size());
      // Walks the field names rather than the map, so each value lands in its layout position
      // whatever order the map has. The result of `find` is used unchecked: `make` has to return a
      // key for every name in FIELDS.
      for (const auto& name : field_names) values.push_back(*row.as_map().find(name));
      data.push_back(vx::Record::make(table, layout, std::move(values)));
    }
  }

  // The 17 mappings, read as a project file holds them.
  VariableInit region_init;
  // The script finds its copy of this variable by the same id, and our mapping carries the id
  // inside the variable's JSON, so both sides need the same text here.
  region_init.id = "region-id";
  region_init.name = "region";
  region_init.data_type = variable_type("string");
  region_init.value = Value("EMEA");
  const VariablePtr region = Variable::make(region_init);
  // A variable that no mapping uses. It stands ahead of `region` in the list, as in the script, so
  // a search from the front passes one entry that does not match.
  VariableInit other_init;
  other_init.id = "other-id";
  other_init.name = "other";
  other_init.data_type = variable_type("integer");
  other_init.value = Value(1);
  const VariableList procedure_variables = {Variable::make(other_init), region};

  // Filled in the order of the script's columns: nine source fields, the variable, the procedure
  // variable, the constant, then five formulas. Moving an entry on one side only makes the value
  // comparison at the end fail.
  std::vector<FieldMappingPtr> mappings;
  for (const auto& s : kSourceFields)
    mappings.push_back(simple_json(s.target, s.type,
                                   std::string(R"(, "simple_mapping_type": "Source Field", "source_field": ")") + s.field + "\""));
  // The mapping holds just the name. The value depends on the record's place in the chunk, through
  // the variable lists made below.
  mappings.push_back(simple_json("segment", "string", R"(, "simple_mapping_type": "Variable", "variable": "segment")"));
  // Here the mapping stores the whole variable as JSON, not just its name, so the text is dumped
  // from the same object that goes into the procedure's list.
  mappings.push_back(simple_json("region", "string",
                                 R"(, "simple_mapping_type": "Procedure Variable", "procedure_variable": )" +
                                     vx::json::dump(region->to_json())));
  // The constant is given as text with an integer target, so the expected value is the number 5,
  // which the script's list also holds, and not '5'.
  mappings.push_back(simple_json("priority", "integer", R"(, "simple_mapping_type": "Constant Value", "constant_value": "5")"));
  for (const auto& f : kFormulas) {
    // The expression is dumped as a JSON string, which adds the quotes and any escapes it needs.
    // The target name is pasted in as it stands.
    mappings.push_back(read_field_mapping(vx::json::parse(std::string(R"({"type_name": "Formula", "target_field": ")") +
                                                          f[0] + R"(", "expression": )" + vx::json::dump(Value(f[1])) +
                                                          "}")));
  }

  // One list for each place in a chunk, reused by every chunk: the record with index 1999 is at
  // place 999 and gets `seg999`. A shorter last chunk leaves the lists at the end unused.
  std::vector<VariableList> chunk_variables(kChunk);
  for (std::size_t k = 0; k < kChunk; ++k) {
    VariableInit init;
    init.name = "segment";
    init.data_type = variable_type("string");
    init.value = Value("seg" + std::to_string(k));
    chunk_variables[k] = {Variable::make(init)};
  }

  vx::bench::WorkDir dir;
  vx::Logging log((dir / "execution.log").string(), vx::LogLevel::INFO);
  // The context holds plain pointers to the lists and the log. All of them are declared before it
  // in this function and so stay alive through every `apply` call.
  ApplyContext context;
  context.variables = &chunk_variables;
  context.procedure_variables = &procedure_variables;
  context.logger = &log;
  // An empty check, the counterpart of the script's `stop_check`, so that neither side does real
  // work for it.
  context.stop_check = [] {};

  // Zero is only a placeholder until the first repeat stores its time.
  double best = 0;
  std::vector<double> per_mapping(mappings.size(), 0.0);  // seconds, all repeats
  std::size_t responses = 0;  // of the first run
  std::string first, last;
  // Kept across chunks with its space reserved, so refilling it allocates nothing. The records
  // themselves are shared, not copied.
  std::vector<vx::RecordPtr> chunk;
  chunk.reserve(kChunk);
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    // The time covers filling the chunks, applying the mappings and freeing the responses, which
    // happens at the end of each chunk. The first repeat also pays for the counting and the value
    // texts; taking the smallest time lets a later repeat without that work stand.
    const auto start = std::chrono::steady_clock::now();
    // The last chunk may be short: 2,500 records give chunks starting at 0, 1000 and 2000, the
    // last with 500 records.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      chunk.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kChunk)));
      std::vector<FieldMappingResponses> columns;
      columns.reserve(mappings.size());
      // Each mapping handles the whole chunk before the next one starts, so the results are
      // columns, one per mapping, with one response per record.
      for (std::size_t k = 0; k < mappings.size(); ++k) {
        const auto mapping_start = std::chrono::steady_clock::now();
        columns.push_back(mappings[k]->apply(chunk, context));
        // A sum over all chunks and repeats, turned into a mean when printed. It leaves out the
        // chunk filling and the freeing, so these figures need not add up to the best time.
        per_mapping[k] += seconds_since(mapping_start);
      }
      // Counts and values are gathered in the first repeat only. Without this the response count
      // would be three times the script's.
      if (repeat != 0) continue;
      for (const auto& c : columns) responses += c.size();
      // The values of the first records and of the last, as Python writes them.
      auto row = [&](std::size_t i) {
        // Turns the columns back into one record's row, in mapping order. It refers to this
        // chunk's columns, so it must not be used after the iteration ends.
        std::vector<Value> values;
        for (const auto& c : columns) values.push_back(c[i]->value);
        return Value::list(std::move(values));
      };
      // Up to three records of the first chunk, the same limit as the script's, so that very small
      // runs still compare equal.
      if (at == 0) {
        std::vector<Value> rows;
        for (std::size_t i = 0; i < std::min<std::size_t>(3, chunk.size()); ++i) rows.push_back(row(i));
        // Written in Python's repr form, so the comparison is of plain text and sees types as well
        // as values: a decimal 0.99 appears as `Decimal('0.99')`, which differs from a float or a
        // string.
        first = vx::py_repr(Value::list(std::move(rows)));
      }
      // True for the final chunk only. With 2,000 records, 0 + 1000 falls short of 2000, while
      // 1000 + 1000 reaches it, and place 999 of that chunk is the last record.
      if (at + kChunk >= data.size()) last = vx::py_repr(row(chunk.size() - 1));
    }
    const double took = seconds_since(start);
    // The first time is stored as it is, because a minimum with the initial zero would stay zero.
    best = repeat == 0 ? took : std::min(best, took);
  }

  const double n = static_cast<double>(records);
  const double ours_rate = n / best;
  const double mapped_rate = n / theirs_mapped;
  const double bare_rate = n / theirs_bare;
  // Read after all repeats, so the peak covers building the records as well as mapping them. It
  // counts this process alone; the Python child's memory is not in it. Linux reports the figure in
  // KiB.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("records: %ld in chunks of %zu, 17 mappings (12 simple, 5 formulas); %zu responses\n", records, kChunk,
              responses);
  std::printf("ours: %.3f s best of %d, %.3f us/record, %.0f records/s\n", best, kRepeats, best / n * 1e6, ours_rate);
  std::printf("python3 mappings with responses: %.3f s, %.3f us/record, %.0f records/s\n", theirs_mapped,
              theirs_mapped / n * 1e6, mapped_rate);
  std::printf("python3 bare loop of the 17 values: %.3f s best of 3, %.3f us/record, %.0f records/s\n", theirs_bare,
              theirs_bare / n * 1e6, bare_rate);
  // These are means over the repeats, while the totals above use the best repeat.
  std::printf("per mapping, us/record (mean of %d runs):", kRepeats);
  for (std::size_t k = 0; k < mappings.size(); ++k)
    std::printf(" %s %.3f", mappings[k]->target_field.c_str(), per_mapping[k] / kRepeats / n * 1e6);
  std::printf("\n");
  // The checks come after the timing and compare text with what the script printed. The expected
  // count is records times 17, so 34,000 for 2,000 records.
  vx::bench::agree("responses", std::to_string(responses), python["responses"]);
  vx::bench::agree("values of the first records", first, python["first"]);
  vx::bench::agree("values of the last record", last, python["last"]);
  // The bare loop is held to the same last row as the full mappings, which shows that both
  // references compute the same 17 values. The script turns its tuple into a list before printing,
  // as the brackets would differ otherwise.
  vx::bench::agree("values of the last record, bare loop", last, python["bare_last"]);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  // Above 1 means more records per second than the bare loop, which makes no responses or debug
  // details. The result line below compares with the Python mappings that do make them.
  std::printf("ratio against the bare python3 loop: %.3f (goal >= 1)\n", bare_rate > 0 ? ours_rate / bare_rate : 0.0);
  std::printf("RESULT field_mappings %.0f records/s vs python3 %.0f records/s ratio %.3f\n", ours_rate, mapped_rate,
              mapped_rate > 0 ? ours_rate / mapped_rate : 0.0);
  return 0;
}
