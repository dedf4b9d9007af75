// The Migrate Records report after every chunk: rows made from the chunk's
// records, appended to the report file and counted, for 1,000,000 records in
// chunks of 10,000 at report level ALL and log level INFO (and DEBUG, where
// every row carries its debug information as JSON), beside python3's
// csv.writer writing the same eleven fields of the same rows (plus
// json.dumps of the debug information at DEBUG), timed inside python3.
//
//   build/relwithdebinfo/bin/bench_report [records]   (VX_BENCH_ONLY=info: the INFO run alone)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/data_model/field_types.hpp"
#include "backend/projects/execution.hpp"
#include "backend/projects/steps/migrate_records_report/report.hpp"
#include "backend/projects/execution_support.hpp"
#include "bench_check.hpp"

namespace fs = std::filesystem;
using namespace vx;

namespace {

// Both sides use this size: run_ours steps by it, and run_python splices it into its script as
// CHUNK, so a change here keeps the two loops in step.
constexpr long kChunk = 10000;

// Builds a table of two String fields, the key and "Name", with the key as primary key. The
// records made for it below fill the key alone.
std::shared_ptr<Table> table(const std::string& name, const std::string& key) {
  auto t = std::make_shared<Table>(name);
  for (const auto& n : {key, std::string("Name")}) {
    auto f = FieldTypes::kind(FieldKindId::String).make();
    f->name = n;
    t->fields.set(n, std::move(f));
  }
  t->primary_key_field_name = key;
  return t;
}

// Builds the debug information of record i, which has to carry the same content as the dictionary
// `info(i)` in run_python's script. The comparison parses both JSON texts and sorts their keys, so
// key order may differ, but a value, field or step changed on one side shows up as a difference.
std::shared_ptr<projects::RecordDebugInfo> debug_info(long i) {
  auto info = std::make_shared<projects::RecordDebugInfo>();
  for (const char* field : {"Email", "FirstName", "LastName", "Phone", "Status"}) {
    projects::FieldMappingDebugEntry e;
    e.field_name = field;
    e.mapping_type = "Simple";
    e.group_index = 0;
    // The single quotes are part of the value: record 7 gives 'value 7' with its quotes, as the
    // script's own format string does.
    e.result_value = "'value " + std::to_string(i) + "'";
    e.steps = {{std::string("Read source field [") + field + "]"}};
    info->field_mappings.push_back(std::move(e));
  }
  // The script also writes a match count of 0 and None for the ids of existing matches. Those are
  // not set here, so the two sides agree through the defaults of this struct.
  projects::KeyMappingDebugEntry k;
  k.key_fields = {{"Email", "user" + std::to_string(i) + "@example.com"}};
  k.action_taken = "none";
  k.reason = "No matches found; action: Create";
  info->key_mapping = std::move(k);
  return info;
}

// Makes the records first to first + count - 1 and returns the source records alone, each with its
// target attached. The created status and the warning go on the target's report, while the debug
// information goes on the source's.
std::vector<RecordPtr> make_chunk(long first, long count, const std::shared_ptr<Table>& source,
                                  const std::shared_ptr<Table>& target, bool debug) {
  std::vector<RecordPtr> chunk;
  chunk.reserve(static_cast<std::size_t>(count));
  for (long i = first; i < first + count; ++i) {
    RecordInit s;
    s.table = source;
    s.data.set("Id", Value(std::to_string(i)));
    auto src = Record::make(std::move(s));
    RecordInit t;
    t.table = target;
    // Record 42 gets source id "42" and target id 1000042. The script writes the same pair as
    // str(i) and str(i+1000000), so the offset must be equal in both places.
    t.data.set("TId", Value(i + 1000000));
    auto tgt = Record::make(std::move(t));
    src->set_target_record(tgt);
    tgt->record_report().created();
    // Every tenth record, starting with 0, carries a warning. Its text holds both double quotes
    // and a comma, so the CSV field has to be quoted and its inner quotes doubled, and reading the
    // file back checks that.
    if (i % 10 == 0) tgt->record_report().warning("Value of \"Phone\" shortened, to 20 characters");
    if (debug) src->record_report().debug_info = debug_info(i);
    chunk.push_back(std::move(src));
  }
  return chunk;
}

// Seconds spent in construct_chunk_report over all chunks; `file` is the
// report written.
double run_ours(long records, bool debug, const fs::path& dir, std::uintmax_t& bytes, fs::path& file) {
  auto project = std::make_shared<test::FakeProject>();
  // Each level has its own project directory, so the DEBUG and INFO runs do not write into the
  // same place.
  project->path = dir / (debug ? "debug" : "info");
  project->add_procedure("proc00000001", "Bench", {{"s1", "Migrate Records", "Contacts", true}});
  // The log level follows the same flag that decides whether make_chunk attaches debug
  // information, so the two change together.
  project->procedures.back().execution_settings->log_level = debug ? LogLevel::DEBUG : LogLevel::INFO;
  auto run = projects::Execution::create({.project = project, .procedure_id = "proc00000001", .execution_name = "Run"});
  auto report = std::make_shared<projects::MigrateRecordsReport>();
  // The procedure above has a single step, hence index 0. This is a reference into the run, which
  // stays alive until the function returns.
  auto& step = *run->step_executions().at(0);
  step.set_report(report);
  report->model_post_init(nullptr);
  const auto source = table("contacts", "Id");
  const auto target = table("people", "TId");
  double secs = 0;
  // The last chunk takes what is left: 25,000 records give chunks of 10,000, 10,000 and 5,000.
  // Building a chunk happens before the clock starts, so only the reporting is counted.
  for (long first = 0; first < records; first += kChunk) {
    auto chunk = make_chunk(first, std::min(kChunk, records - first), source, target, debug);
    // The run keeps its chunk; freeing the records is not the report's work.
    const auto start = std::chrono::steady_clock::now();
    report->construct_chunk_report(chunk, step);
    // Time is added up chunk by chunk. The chunk itself is destroyed at the end of the iteration,
    // after this reading of the clock.
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The final sync is timed too, so that work left until the end of the run still counts. The
  // script flushes its file inside its timed part in the same way.
  const auto start = std::chrono::steady_clock::now();
  report->sync_report_file();
  secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  file = *report->path();
  // The size is taken after the sync, when the report file has been brought up to date.
  bytes = fs::file_size(file);
  return secs;
}

// Seconds python3 spent writing; `out` is its file.
double run_python(long records, bool debug, const fs::path& dir, fs::path& out) {
  // The name differs per level, so the second run does not overwrite the file of the first.
  out = dir / (debug ? "py_debug.csv" : "py_info.csv");
  // The script builds the rows of a chunk before it starts its clock, then times json.dumps,
  // writerow and the flush. Its timestamp is a constant cut to milliseconds by [:-3], which turns
  // .123456 into .123. Header names and row values are spelled out here again, so a change to the
  // report's columns or to make_chunk needs the same change in this text.
  const std::string script = std::string("import csv, json, time\n") + "N=" + std::to_string(records) +
                             "\nCHUNK=" + std::to_string(kChunk) + "\nDEBUG=" + (debug ? "True" : "False") +
                             "\n"
                             "def info(i):\n"
                             "    fm=[{'field_name':f,'mapping_type':'Simple','group_index':0,'result_value':\"'value %d'\" % i,\n"
                             "         'steps':[{'description':'Read source field [%s]' % f}],'formula':None,'lookup_name':None,\n"
                             "         'lookup_field':None,'correlation_name':None,'correlation_source_expression':None,\n"
                             "         'lookup_debug':None,'correlation_source_lookup':None,'correlation_target_lookup':None,\n"
                             "         'parent_correlations':[]} for f in ('Email','FirstName','LastName','Phone','Status')]\n"
                             "    km={'key_fields':{'Email':'user%d@example.com' % i},'match_count':0,'action_taken':'none',\n"
                             "        'reason':'No matches found; action: Create','existing_record_id':None,'multiple_match_ids':None}\n"
                             "    return {'field_mappings':fm,'key_mapping':km,'attachments':[],'output_variables':[]}\n"
                             "total=0.0\n"
                             "with open('" + out.string() + "','w',newline='',encoding='utf-8') as f:\n"
                             "    w=csv.writer(f)\n"
                             "    w.writerow(['source_id','target_id','status','timestamp','message','warning_message','error_message',\n"
                             "                'attachments_created','attachments_skipped','attachments_errors','debug_info'])\n"
                             "    for first in range(0,N,CHUNK):\n"
                             "        rows=[]\n"
                             "        for i in range(first,min(N,first+CHUNK)):\n"
                             "            warn='Value of \"Phone\" shortened, to 20 characters' if i%10==0 else None\n"
                             "            rows.append([str(i),str(i+1000000),'CREATED','2026-12-18 06:00:00.123456'[:-3],None,warn,None,0,0,0,\n"
                             "                         info(i) if DEBUG else None])\n"
                             "        t=time.perf_counter()\n"
                             "        for r in rows:\n"
                             "            if r[10] is not None: r[10]=json.dumps(r[10],separators=(',',':'),ensure_ascii=False)\n"
                             "            w.writerow(r)\n"
                             "        f.flush()\n"
                             "        total+=time.perf_counter()-t\n"
                             "print('seconds', total)\n";
  const fs::path py = dir / "write.py";
  // The stream is a temporary that is destroyed at the end of this statement, so the script is
  // written out and closed before python3 opens it.
  std::ofstream(py) << script;
  // The figure comes from the script's last line, which prints the word `seconds` and the total.
  return bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string())).positive("seconds");
}

// Both files read back by python3's csv module: the header, and a tally of
// the rows with the timestamp left out (each side stamps its own time) and
// the debug information as parsed JSON with sorted keys.
constexpr const char* kCompare = R"PY(
import csv, json, sys
for name, path in (('ours', sys.argv[1]), ('theirs', sys.argv[2])):
    with open(path, newline='', encoding='utf-8') as f:
        reader = csv.reader(f)
        header = next(reader)
        stamp, debug = header.index('timestamp'), header.index('debug_info')
        tally = Tally()
        for row in reader:
            row[stamp] = ''
            if row[debug]: row[debug] = json.dumps(json.loads(row[debug]), sort_keys=True)
            tally.add('\x1f'.join(row))
    print(name + '_header', ','.join(header))
    print(name, tally)
)PY";

// Runs kCompare over both files and checks its answers. The order of the two paths on the command
// line matters, because the script labels the first one `ours` and the second `theirs`.
void compare_files(const fs::path& dir, const fs::path& ours, const fs::path& theirs, long records, const char* level) {
  const fs::path py = dir / "compare.py";
  // kCompare uses a Tally class that it does not define, so the shared python text has to come
  // before it.
  std::ofstream(py) << bench::kPythonTally << kCompare;
  const bench::Reference r = bench::run_reference(std::string(bench::kInterpreter) + " " + bench::shell_quote(py.string()) + " " +
                                                  bench::shell_quote(ours.string()) + " " +
                                                  bench::shell_quote(theirs.string()));
  const std::string what = std::string(level) + " report ";
  // The header is compared on its own, because the tally covers the data rows alone.
  bench::agree(what + "header", r["ours_header"], r["theirs_header"]);
  bench::agree(what + "rows (count, digest)", r["ours"], r["theirs"]);
  // Two files that lack the same rows would still agree, so the count is also held against the
  // number asked for. The trailing space ends the number: for 20000 records a tally starting with
  // "200000 " does not pass.
  bench::require(r["ours"].starts_with(std::to_string(records) + " "), what + "rows: " + r["ours"]);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = bench::size_arg(argc, argv, 1, 1'000'000L, 20'000L);
  vx::bench::WorkDir dir;
  double info_rate = 0, py_info_rate = 0;
  const char* only = std::getenv("VX_BENCH_ONLY");  // "info" skips the DEBUG run
  // DEBUG comes first and can be skipped. INFO runs in either case, so the two rates behind the
  // RESULT line are set.
  for (const bool debug : {true, false}) {
    if (debug && only != nullptr && std::string(only) == "info") continue;
    std::uintmax_t bytes = 0;
    fs::path our_file, their_file;
    const double ours = run_ours(records, debug, dir.path(), bytes, our_file);
    const double theirs = run_python(records, debug, dir.path(), their_file);
    compare_files(dir.path(), our_file, their_file, records, debug ? "DEBUG" : "INFO");
    // Both rates divide the same number of records, so theirs / ours in seconds equals the ratio
    // of the rates: 2 s against 4 s gives 2.00, and above 1 means ours is faster.
    const double ours_rate = records / ours;
    const double theirs_rate = records / theirs;
    std::printf("%s: %ld records in chunks of %ld: ours %.2f s (%.0f rows/s, file %.1f MB), python3 csv.writer%s %.2f s "
                "(%.0f rows/s), ratio %.2f\n",
                debug ? "DEBUG" : "INFO", records, kChunk, ours, ours_rate, static_cast<double>(bytes) / 1e6,
                debug ? " + json.dumps" : "", theirs, theirs_rate, theirs / ours);
    // The RESULT line reports the INFO run, so the DEBUG rates are printed above but not kept.
    if (!debug) {
      info_rate = ours_rate;
      py_info_rate = theirs_rate;
    }
  }
  std::printf("RESULT report %.0f rows/s vs python_csv %.0f rows/s ratio %.2f\n", info_rate, py_info_rate,
              info_rate / py_info_rate);
  return 0;
}
