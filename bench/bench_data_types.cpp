// Decoding text cells into typed values, per data type: integer, decimal,
// ISO date, free-form date, date-time with zone, boolean and price. Each
// type decodes 1,000,000 cells here; /usr/bin/python3 does the same
// conversions with its standard library and python3-dateutil in a child
// process on the same cells (a 100,000-cell slice for the dateutil types,
// whose per-cell cost would otherwise make the run take minutes).
//
//   build/release/bin/bench_data_types [cells]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backend/core/normalised_price.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/data_types.hpp"
#include "bench_check.hpp"

namespace {

using vx::Value;
using vx::DataType;
using vx::DataTypes;


// One data type's share of the run. The name ties the parts together: it is the key of FUNCS in
// the Python script, the file name of the cells handed to the child, and the word matched in
// VX_BENCH_TYPES. Our timing decodes all of texts, while the child and the tally comparison take
// only the first python_cells of them.
struct Column {
  std::string name;
  const DataType* type;
  std::vector<std::string> texts;
  std::size_t python_cells;
};

// Builds the cells of every column in one pass from a fixed seed, so repeated runs of one build
// time the same texts. The pushes below address columns by position, so the order of the list and
// the indices 0 to 6 must change together.
std::vector<Column> make_columns(std::size_t cells) {
  const std::size_t slice = std::min<std::size_t>(cells, 100'000);
  std::mt19937_64 rng(42);
  // Both bounds are included: pick(1950, 2049) takes the remainder by 100 and adds 1950.
  auto pick = [&](int lo, int hi) { return static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)) + lo; };
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  std::vector<Column> cols = {
      {"integer", &DataTypes::Integer(), {}, cells},
      {"decimal", &DataTypes::Numeric(), {}, cells},
      {"iso_date", &DataTypes::Date(), {}, slice},
      {"free_date", &DataTypes::DateTime(), {}, slice},
      {"datetime_tz", &DataTypes::DateTime(), {}, slice},
      {"boolean", &DataTypes::Boolean(), {}, cells},
      {"price", &DataTypes::Currency(), {}, cells},
  };
  char buf[96];
  for (std::size_t i = 0; i < cells; ++i) {
    // Days stop at 28, so the date exists in every month, February included.
    int y = pick(1950, 2049), m = pick(1, 12), d = pick(1, 28), h = pick(0, 23), mi = pick(0, 59), s = pick(0, 59);
    // The remainder becomes signed before the subtraction, since unsigned arithmetic would wrap
    // for the lower half. The range is -1,000,000,000 to 999,999,999.
    cols[0].texts.push_back(std::to_string(static_cast<long long>(rng() % 2'000'000'000) - 1'000'000'000));
    std::snprintf(buf, sizeof buf, "%d.%02d", pick(0, 999999), pick(0, 99));
    cols[1].texts.emplace_back(buf);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    cols[2].texts.emplace_back(buf);
    // Four free-form shapes in turn. In the first, h % 12 + 1 stays within 1 to 12, as a
    // twelve-hour clock needs: h = 0 gives 1 AM and h = 23 gives 12 PM. In the second the day
    // comes first, so 05/03/2001 can be read two ways. dateutil takes the month first by default,
    // and our decoder has to settle it alike for the tallies to agree.
    switch (i % 4) {
      case 0: std::snprintf(buf, sizeof buf, "%s %d, %d %d:%02d %s", kMonths[m - 1], d, y, h % 12 + 1, mi, h < 12 ? "AM" : "PM"); break;
      case 1: std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", d, m, y, h, mi); break;
      case 2: std::snprintf(buf, sizeof buf, "%d %s %d", d, kMonths[m - 1], y); break;
      default: std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", m, d, y); break;
    }
    cols[3].texts.emplace_back(buf);
    // Odd cells lie east of UTC and even ones west, with offset minutes cycling through 00, 15, 30
    // and 45. Cell 3 therefore ends in a plus sign, an hour from 00 to 12, and :45.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", y, m, d, h, mi, s, i % 2 ? '+' : '-',
                  pick(0, 12), (i % 4) * 15);
    cols[4].texts.emplace_back(buf);
    // Mixed case and surrounding blanks make the decoder trim and fold case, as dec_bool does with
    // strip and lower.
    static const char* kBools[] = {"true", "False", "1", "0", " yes ", "NO", "TRUE", "false"};
    cols[5].texts.emplace_back(kBools[i % 8]);
    // Each template must take exactly two integers, whole part then cents, because the same two
    // arguments are passed whichever one is chosen.
    static const char* kPrices[] = {"$%d.%02d", "%d.%02d EUR", "£%d.%02d", "USD %d.%02d"};
    std::snprintf(buf, sizeof buf, kPrices[i % 4], pick(0, 99999), pick(0, 99));
    cols[6].texts.emplace_back(buf);
  }
  return cols;
}

// The same conversions in Python, each as the data type does it. Prints a
// line a type: "<type> <cells> <seconds> <tally of the decoded values>".
const char* kPythonScript = R"PY(
import re, sys, time
from decimal import Decimal, InvalidOperation
from dateutil import parser as dparser
import datetime

def dec_int(v):
    if v is None or v == "": return None
    if isinstance(v, int): return v
    return int(v)

def dec_numeric(v):
    if v is None or v == "": return None
    if isinstance(v, Decimal): return v
    try: return Decimal(v)
    except InvalidOperation: raise ValueError(f"Could not parse numeric value from string '{v}'.")

def dec_date(v):
    if isinstance(v, datetime.date): return v
    if not v: return None
    return dparser.parse(v).date()

def by_epoch(s):
    digits = "".join(c for c in s if c.isdigit())
    if len(digits) < 10 or digits not in s: return None
    n = int(digits)
    if len(digits) <= 12: return datetime.datetime.fromtimestamp(n)
    if len(digits) <= 15: return datetime.datetime.fromtimestamp(n / 1000.0)
    return datetime.datetime.fromtimestamp(n / 1000000.0)

def dec_datetime(v):
    if isinstance(v, datetime.date): return v
    if not v: return None
    try: return dparser.parse(v)
    except (dparser.ParserError, OverflowError):
        r = by_epoch(v)
        if r is not None: return r
    raise ValueError(f"Could not parse datetime from string '{v}'.")

def dec_bool(v):
    if v is None or v == "": return None
    if isinstance(v, bool): return v
    s = str(v).strip().lower()
    if s in ("1", "yes", "true"): return True
    if s in ("0", "no", "false"): return False
    raise ValueError(f"Could not parse boolean value from string '{s}'.")

SYMBOLS = {"$": ["USD"], "€": ["EUR"], "£": ["FKP", "GBP", "GIP", "SHP"], "USD": ["USD"], "EUR": ["EUR"]}
PREF = ["USD", "EUR", "GBP", "JPY", "AUD", "CAD", "CHF", "CNY", "INR", "SGD"]
CUR_RE = re.compile("|".join(re.escape(s) for s in sorted(SYMBOLS, key=len, reverse=True)))
NUM_RE = re.compile(r"\d[\d.,]*")
class Price:
    __slots__ = ("amount", "currency", "amount_text")
    def __init__(self, amount, amount_text=None, currency=None):
        self.amount = amount
        self.amount_text = amount_text or (f"{amount:.2f}" if isinstance(amount, (int, float)) else str(amount))
        self.currency = currency
        if currency and currency not in ("USD", "EUR", "GBP"):
            codes = SYMBOLS.get(currency.lower()) or SYMBOLS.get(currency) or []
            for p in PREF:
                if p in codes: self.currency = p; break
            else:
                if codes: self.currency = codes[0]

def dec_price(v):
    if v is None or v == "": return None
    m = CUR_RE.search(v)
    n = NUM_RE.search(v)
    text = n.group(0) if n else None
    amount = Decimal(text.replace(",", "")) if text else None
    return Price(amount, text, m.group(0).strip() if m else None)

def text(v):
    if isinstance(v, Price): return "%s %s %s" % (v.amount, v.currency, v.amount_text)
    return str(v)

FUNCS = {"integer": dec_int, "decimal": dec_numeric, "iso_date": dec_date, "free_date": dec_datetime,
         "datetime_tz": dec_datetime, "boolean": dec_bool, "price": dec_price}
for line in sys.stdin:
    name, path, count = line.split()
    with open(path, encoding="utf-8") as f:
        cells = f.read().split("\n")[: int(count)]
    fn = FUNCS[name]
    t0 = time.perf_counter()
    out = [fn(c) for c in cells]
    dt = time.perf_counter() - t0
    tally = Tally()
    for v in out: tally.add(text(v))
    print(name, len(out), dt, tally, flush=True)
)PY";

// A decoded value as the reference writes it: str() of the value, a price
// as its amount, currency and amount text.
std::string text_of(const Value& v) {
  if (!v.is_price()) return vx::py_str(v);
  const vx::NormalisedPrice& p = v.as_price();
  // The layout has to equal that of text() in the script, character for character, or the digests
  // differ. A missing currency or amount text becomes the word None because Python's %s prints it
  // so.
  return vx::py_str(p.amount) + " " + p.currency.value_or("None") + " " + p.amount_text.value_or("None");
}

// Our tally of the cells the reference decodes.
std::string tally_of(const Column& c) {
  vx::bench::Tally tally;
  // Decodes again, outside the timed loop, and stops at python_cells: a tally over all of texts
  // could not match a child that saw only the slice.
  for (std::size_t i = 0; i < c.python_cells; ++i) tally.add(text_of(c.type->str_decode(Value(c.texts[i]))));
  return tally.str();
}

// What the child reported for one type: cells per second, and its tally as the count and digest
// joined by a space.
struct Theirs {
  double rate = 0;
  std::string tally;
};

// Runs one child for all columns. Each column's cells go to a file of their own, and input.txt,
// the child's standard input, holds a line of name, path and cell count for each. The child
// answers with a line per type, which is checked and turned into a rate here.
std::map<std::string, Theirs> run_python(const std::vector<Column>& cols) {
  // The process id keeps runs going on at the same time out of each other's files.
  std::string dir = "/tmp/vx_bench_data_types_" + std::to_string(::getpid());
  std::string mk = "mkdir -p " + dir;
  if (std::system(mk.c_str()) != 0) vx::bench::fail("could not make " + dir);
  vx::bench::remove_at_exit(dir);
  std::string script = dir + "/ref.py", input = dir + "/input.txt";
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // python3 starts. The tally code goes first because the script uses Tally without defining it.
  std::ofstream(script) << vx::bench::kPythonTally << kPythonScript;
  {
    // The enclosing block closes this stream, and so flushes it, before the child reads the file.
    std::ofstream in(input);
    for (const auto& c : cols) {
      std::string path = dir + "/" + c.name + ".txt";
      std::ofstream f(path);
      // No newline follows the last cell, so splitting the file on newlines gives exactly
      // python_cells pieces and no empty one at the end.
      for (std::size_t i = 0; i < c.python_cells; ++i) f << c.texts[i] << (i + 1 < c.python_cells ? "\n" : "");
      in << c.name << " " << path << " " << c.python_cells << "\n";
    }
  }
  // A failing reference (python3-dateutil missing, say) stops the benchmark.
  const vx::bench::Reference python = vx::bench::run_reference("/usr/bin/python3 " + script + " < " + input);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  std::map<std::string, Theirs> out;
  for (const auto& c : cols) {
    std::istringstream line(python[c.name]);
    // Zero is also the failure value: a line that is short or does not parse leaves cells or
    // seconds at zero, and the check below stops the run before the division.
    std::size_t cells = 0;
    double seconds = 0;
    std::string count, digest;
    line >> cells >> seconds >> count >> digest;
    vx::bench::require(cells == c.python_cells && seconds > 0,
                       c.name + ": the reference decoded " + std::to_string(cells) + " cells of " +
                           std::to_string(c.python_cells));
    // For example, 100,000 cells in 5 seconds give a rate of 20,000.
    out[c.name] = {static_cast<double>(cells) / seconds, count + " " + digest};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = vx::bench::size_arg<std::size_t>(argc, argv, 1, 1'000'000, 1'000);
  std::vector<Column> cols = make_columns(count);
  // VX_BENCH_TYPES=integer,price limits the run to those types (for
  // profiling); VX_BENCH_NO_REFERENCE=1 skips the python3 child.
  if (const char* only = std::getenv("VX_BENCH_TYPES")) {
    // Commas around both the list and the name make only whole names match: "date" selects neither
    // iso_date nor free_date. Blanks count too, so "integer, price" would select integer alone.
    std::string list = std::string(",") + only + ",";
    std::erase_if(cols, [&](const Column& c) { return list.find("," + c.name + ",") == std::string::npos; });
  }
  std::map<std::string, double> ours;
  for (const auto& c : cols) {
    // The values are built before the clock starts, so the timing covers decoding and not the
    // copying of texts.
    std::vector<Value> cells;
    cells.reserve(c.texts.size());
    for (const auto& t : c.texts) cells.emplace_back(t);
    std::size_t non_null = 0;
    // A short warm-up, so one-time set-up (tables, caches) is not counted.
    for (std::size_t i = 0; i < std::min<std::size_t>(10'000, cells.size()); ++i) non_null += !c.type->str_decode(cells[i]).is_none();
    // The warm-up has already counted up to 10,000 cells; left in, they would make the total
    // exceed cells.size() and fail the check below.
    non_null = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Counting the results feeds the check after the loop and gives each decoded value a use.
    for (const Value& cell : cells) non_null += !c.type->str_decode(cell).is_none();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // No generated cell is empty, so a None here means that a text was not decoded.
    vx::bench::require(non_null == cells.size(),
                       c.name + ": " + std::to_string(cells.size() - non_null) + " cells gave None");
    ours[c.name] = static_cast<double>(cells.size()) / secs;
  }
  std::map<std::string, double> theirs;
  if (std::getenv("VX_BENCH_NO_REFERENCE") == nullptr) {
    for (const auto& [name, figure] : run_python(cols)) {
      // The lookup always succeeds, because run_python returns only names taken from cols.
      const auto c = std::find_if(cols.begin(), cols.end(), [&](const Column& col) { return col.name == name; });
      // A rate is kept only after both sides have produced the same values.
      vx::bench::agree(name + " values decoded (count, digest)", tally_of(*c), figure.tally);
      theirs[name] = figure.rate;
    }
  }

  std::printf("%-12s %16s %16s %8s\n", "type", "ours cells/s", "python3 cells/s", "ratio");
  std::string slowest;
  double slowest_ratio = 0;
  for (const auto& c : cols) {
    // Above 1 means we are faster: 20 million cells a second against 2 million gives 10. Without a
    // reference the ratio is shown as 0 and takes no part in the choice below.
    double r = theirs.count(c.name) ? ours[c.name] / theirs[c.name] : 0;
    std::printf("%-12s %16.0f %16.0f %8.1f\n", c.name.c_str(), ours[c.name], theirs.count(c.name) ? theirs[c.name] : 0.0, r);
    // The empty name lets the first type in; slowest_ratio starts at 0, so the comparison alone
    // would never accept one.
    if (theirs.count(c.name) && (slowest.empty() || r < slowest_ratio)) {
      slowest = c.name;
      slowest_ratio = r;
    }
  }
  // With no reference there are no ratios to rank, so the integer rate stands for the run.
  if (slowest.empty()) {
    std::printf("RESULT data_types %.0f cells/s\n", ours["integer"]);
    return 0;
  }
  // The headline is the type with the lowest ratio, so a gain in one type cannot hide a loss in
  // another.
  std::printf("RESULT data_types %.0f cells/s vs python3 %.0f cells/s ratio %.1f\n", ours[slowest], theirs[slowest],
              slowest_ratio);
  return 0;
}
