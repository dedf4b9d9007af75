// A run's record report stays readable when a message names a value that
// no UTF-8 text can hold: PostgreSQL's json keeps "\ud800" (a lone
// surrogate) as written, and a target column that cannot take it names the
// value in the record's warning. The report is read back whole, through
// the report route and its export, with the value in the form Python's
// encode("utf-8", "backslashreplace") gives it (\ud800), for each target
// kind whose columns refuse the value; the target's own client reads the
// row as written with a null.
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/executions_http.hpp"
#include "api/instant_targets.hpp"
#include "api/rest_adaptor_files.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/url_encode.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = fs::path(VX_FIXTURES_DIR) / "unheld" / "surrogates.py";

std::optional<std::string> script(const std::vector<std::string>& args) { return python_output(kScript, args); }

class ReportEscapes : public InstantTargets, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReportEscapes, AWarningNamingALoneSurrogateLeavesTheReportReadable) {
  const std::string target_kind = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
  const std::string target_place =
      target_kind == "postgresql" ? pg : service_address("VX_TEST_MARIADB");
  const std::string prefix = "re" + std::to_string(::getpid()) + "_" + target_kind.substr(0, 2);
  struct Dropped {
    std::string pg, kind, place, prefix;
    ~Dropped() {
      (void)script({"drop", "postgresql", pg, prefix});
      (void)script({"drop", kind, place, prefix});
    }
  } dropped{pg, target_kind, target_place, prefix};
  ASSERT_TRUE(script({"seed", pg, prefix}));
  ASSERT_TRUE(script({"create", target_kind, target_place, prefix}));

  start();
  const auto [source_id, source_table] = save(postgresql_connection_body("Source", pg), prefix + "_src");
  const auto [target_id, target_table] = save(target_body(target_kind, target_place), prefix + "_dst");
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  OJson project = new_project("Escapes");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array(
      {migrate_records(source_table, target_table, {{"id", simple_mapping("id")}, {"j", simple_mapping("j")}})}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  ASSERT_EQ(final_status(run), "COMPLETED") << slurp(run / "execution.log").substr(0, 4000);

  // id -> the value as Python's backslashreplace writes it (surrogates.py).
  const auto listed = script({"escaped"});
  ASSERT_TRUE(listed);
  const OJson escaped = OJson::parse(*listed);
  const HttpAnswer report = record_report(run);
  ASSERT_EQ(report.status, 200) << report.text;
  const OJson rows = report.json()["record_reports"];
  ASSERT_EQ(rows.size(), escaped.size()) << report.text;
  const HttpAnswer exported = get("/api/executions/export_record_report?execution_path=" +
                                  url_encode(run.string()) + "&step_id=mr1");
  ASSERT_EQ(exported.status, 200) << exported.text;
  const fs::path exported_file = server.home() / "exported.csv";
  write_file(exported_file, exported.text);
  EXPECT_TRUE(script({"strict", exported_file.string()})) << "the export is not UTF-8:\n" << exported.text;
  for (const auto& row : rows) {
    const std::string id = row["source_id"];
    SCOPED_TRACE("row " + id);
    EXPECT_EQ(row["status"], "CREATED");
    const std::string message = "Could not cast value '" + escaped[id].get<std::string>() +
                                "' to type Integer for field 'j' in table '" + target_table +
                                "'. This value will be set to None.'";
    EXPECT_EQ(row["warning_message"], message);
    EXPECT_NE(exported.text.find(message), std::string::npos) << exported.text;
  }
  // What the target holds, by its own client: every row, j null.
  const auto held = script({"read", target_kind, target_place, prefix});
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "1|null\n2|null\n");
}

// The same values into a text column and a JSON column of each kind: no
// text column holds a lone surrogate, so the record fails naming the
// column (its bytes are not written as text, nor reported written); a JSON
// column takes the document with JSON's escape for it, as json.dumps
// writes it, where the server accepts that escape.
class LoneSurrogates : public InstantTargets, public ::testing::WithParamInterface<std::string> {};

TEST_P(LoneSurrogates, FailInTextColumnsAndAreEscapedInJsonDocuments) {
  const std::string kind = GetParam();
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
  const std::string place = kind == "postgresql" ? pg
                            : kind == "mariadb"  ? service_address("VX_TEST_MARIADB")
                                                 : (server.home() / "target.sqlite").string();
  const std::string prefix = "ls" + std::to_string(::getpid()) + "_" + kind.substr(0, 2);
  struct Dropped {
    std::string pg, kind, place, prefix;
    ~Dropped() {
      (void)script({"drop", "postgresql", pg, prefix});
      if (kind != "postgresql") (void)script({"drop", kind, place, prefix});
    }
  } dropped{pg, kind, place, prefix};
  ASSERT_TRUE(script({"seed", pg, prefix}));
  ASSERT_TRUE(script({"columns", kind, place, prefix}));

  start();
  const auto [source_id, source_table] = save(postgresql_connection_body("Source", pg), prefix + "_src");
  const auto [target_id, text_table] = save(target_body(kind, place), prefix + "_txt");
  ASSERT_FALSE(source_id.empty() || target_id.empty());
  // The JSON table beside it, listed the same way.
  const std::string json_table = text_table.substr(0, text_table.size() - 4) + "_doc";
  const OJson mappings = {{"id", simple_mapping("id")}, {"j", simple_mapping("j")}};
  OJson into_text = migrate_records(source_table, text_table, mappings, "Into text");
  OJson into_json = migrate_records(source_table, json_table, mappings, "Into JSON");
  into_json["id"] = "mr2";
  OJson project = new_project("Surrogates");
  project["connection_dict"] = {{"Source", {{"id", "src"}, {"connection_id", source_id}}},
                                {"Target", {{"id", "dst"}, {"connection_id", target_id}}}};
  project["procedures"] = main_procedure(OJson::array({into_text, into_json}));
  const fs::path run = save_and_start(project);
  ASSERT_FALSE(run.empty());
  const std::string status = final_status(run);
  EXPECT_TRUE(status == "COMPLETED" || status == "FAILED") << status;

  const auto listed = script({"escaped"});
  ASSERT_TRUE(listed);
  const OJson escaped = OJson::parse(*listed);
  const HttpAnswer text_report = record_report(run, "mr1");
  ASSERT_EQ(text_report.status, 200) << text_report.text;
  const OJson text_rows = text_report.json()["record_reports"];
  EXPECT_EQ(text_rows.size(), escaped.size()) << text_report.text;
  for (const auto& row : text_rows) {
    const std::string id = row["source_id"];
    EXPECT_EQ(row["status"], "ERROR") << row.dump();
    EXPECT_EQ(row["error_message"], "Cannot convert value '" + escaped[id].get<std::string>() +
                                        "' to String for field 'j': it is not UTF-8 text.")
        << row.dump();
  }
  const auto text_cells = script({"cells", kind, place, prefix + "_txt"});
  ASSERT_TRUE(text_cells);
  EXPECT_EQ(*text_cells, "") << "no row is written into the text column";

  const auto documents = script({"documents"});
  ASSERT_TRUE(documents);
  std::string want;
  const OJson by_id = OJson::parse(*documents);
  // MariaDB's JSON columns check their documents with JSON_VALID, which
  // refuses the escape of a lone surrogate: there the record fails with the
  // server's refusal.
  const bool documents_held = kind != "mariadb";
  if (documents_held) {
    for (const auto& [id, document] : by_id.items()) want += id + "|" + document.get<std::string>() + "\n";
  }
  const auto json_cells = script({"cells", kind, place, prefix + "_doc"});
  ASSERT_TRUE(json_cells);
  EXPECT_EQ(*json_cells, want) << slurp(run / "execution.log").substr(0, 4000);
  const HttpAnswer json_report = record_report(run, "mr2");
  ASSERT_EQ(json_report.status, 200) << json_report.text;
  for (const auto& row : json_report.json()["record_reports"]) {
    EXPECT_EQ(row["status"], documents_held ? "CREATED" : "ERROR") << row.dump();
  }
}

// The explorer's pages of such a table: strict UTF-8 JSON whose every text
// encodes as UTF-8 (python's decoders judge), the value as Python's
// backslashreplace writes it, whole or shortened.
class ExplorerEscapes : public InstantTargets {};

TEST_F(ExplorerEscapes, PagesCarryNoLoneSurrogate) {
  VX_REQUIRE_SERVICE("VX_TEST_PG", pg);
  const std::string prefix = "lx" + std::to_string(::getpid());
  struct Dropped {
    std::string pg, prefix;
    ~Dropped() { (void)script({"drop", "postgresql", pg, prefix}); }
  } dropped{pg, prefix};
  ASSERT_TRUE(script({"seed", pg, prefix}));
  start();
  const auto [source_id, source_table] = save(postgresql_connection_body("Source", pg), prefix + "_src");
  ASSERT_FALSE(source_id.empty());
  const auto listed = script({"escaped"});
  ASSERT_TRUE(listed);
  const OJson escaped = OJson::parse(*listed);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole values" : "shortened values");
    OJson body = {{"table_name", source_table}, {"limit", 10}};
    if (!whole) body["truncate_values"] = 2;
    const HttpAnswer a = post_json("/api/connections/" + source_id + "/query-data", body);
    ASSERT_EQ(a.status, 200) << a.text;
    const fs::path file = server.home() / "answer.json";
    write_file(file, a.text);
    const auto judged = script({"judge", file.string()});
    ASSERT_TRUE(judged);
    const OJson verdict = OJson::parse(*judged);
    EXPECT_EQ(verdict["valid"], true) << verdict.dump() << "\n" << a.text.substr(0, 2000);
    if (whole) {
      EXPECT_EQ(verdict["values"], escaped) << a.text.substr(0, 2000);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoneSurrogates, ::testing::Values("postgresql", "mariadb", "sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Kinds, ReportEscapes, ::testing::Values("postgresql", "mariadb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace vx::test
