#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../adaptors_fixture.hpp"
#include "backend/adaptors/csv/adaptor.hpp"
#include "backend/adaptors/csv/connection.hpp"
#include "backend/adaptors/csv/text_codec.hpp"
#include "backend/core/json.hpp"
#include "backend/core/pytext.hpp"
#include "backend/core/utf8.hpp"
#include "backend/data_model/decimal_digits.hpp"
#include "backend/data_model/field_types.hpp"
#include "backend/filter/query.hpp"
#include "settings/settings.hpp"
#include "support/child_process.hpp"
#include "support/process_state.hpp"

namespace vx::test {
namespace {

using adaptors::csv::CSVAdaptor;
using adaptors::csv::CSVConnection;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class CsvTest : public AdaptorsTest {
 protected:
  void SetUp() override {
    AdaptorsTest::SetUp();
    adaptors::ADAPTORS.append(std::make_shared<CSVAdaptor>());
    fs::create_directories(folder());
    saved_prefs = settings().preferences();
  }
  void TearDown() override {
    settings().set_preferences(saved_prefs);
    AdaptorsTest::TearDown();
  }
  fs::path folder() const { return dir.path() / "data"; }
  std::shared_ptr<CSVConnection> connect(const std::string& path) {
    ValueMap params;
    params.set(Value("name"), Value("Files"));
    params.set(Value("metadata_cache_enabled"), Value(false));
    params.set(Value("path"), Value(path));
    return std::dynamic_pointer_cast<CSVConnection>(std::make_shared<CSVAdaptor>()->make_connection(params));
  }
  std::shared_ptr<CSVConnection> connect() { return connect(folder().string()); }
  // A column of cells and the field kind discovery must give it.
  struct ColumnCells {
    std::vector<std::string> cells;
    const char* kind;
  };
  // Writes each column into a file of its own (its cells quoted when
  // `quoted`), discovers the folder and expects each column's kind.
  void expect_kinds(const std::vector<ColumnCells>& cases, bool quoted) {
    auto c = connect();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string text = "n\r\n";
      for (const auto& cell : cases[i].cells) text += (quoted ? "\"" + cell + "\"" : cell) + "\r\n";
      write_bytes(folder() / ("t" + std::to_string(i) + ".csv"), text);
    }
    c->fetch_tables(true);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto t = c->get_table_by_name("t" + std::to_string(i));
      ASSERT_NE(t, nullptr) << i;
      EXPECT_EQ(std::string(t->fields.find("n")->type_name()), cases[i].kind) << "'" << cases[i].cells.front() << "'";
    }
  }
  std::shared_ptr<CSVTable> table_of(CSVConnection& c, const std::string& name) {
    c.fetch_tables(true);
    return std::dynamic_pointer_cast<CSVTable>(c.get_table_by_name(name));
  }
  static std::vector<adaptors::RecordList> all_chunks(adaptors::RecordChunks s) {
    std::vector<adaptors::RecordList> out;
    while (auto c = s->next()) out.push_back(std::move(*c));
    return out;
  }
  // A UTF-8 table `name` of text fields.
  static std::shared_ptr<CSVTable> text_table(const std::string& name, std::initializer_list<const char*> fields) {
    auto t = std::make_shared<CSVTable>(name);
    t->encoding = "utf-8";
    for (const char* f : fields) t->fields.add(make_field(FieldKindId::String, f));
    return t;
  }
  void set_row_limit(std::int64_t n) {
    auto p = settings().preferences();
    p.CSV_ROW_LOAD_LIMIT = n;
    settings().set_preferences(p);
  }
  static RecordPtr record(const std::shared_ptr<Table>& t, std::initializer_list<std::pair<std::string, Value>> vals) {
    RecordInit init;
    init.table = t;
    ValueMap m;
    for (const auto& [k, v] : vals) m.set(Value(k), v);
    init.data = RecordData::from_map(m);
    return Record::make(std::move(init));
  }
  Preferences saved_prefs;
};

TEST(CsvEncoding, DetectsFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    bool whole;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"\xEF\xBB\xBFid", true, "utf-8-sig"},
      {"\xFF\xFEi\0", true, "utf-16-le"},
      {"\xFE\xFF\0i", true, "utf-16-be"},
      {"id,name\r\n", true, "utf-8"},
      {"", true, "utf-8"},
      {"caf\xE9!", true, "windows-1252"},
      {"ab\x81x\xE9", true, nullptr},
      {"ok \xC3\xA9 \xE2\x82", false, "utf-8"},       // cut by the sample's end
      {"ok \xC3\xA9 \xE2\x82", true, "windows-1252"},  // broken at the file's end
      {"\xED\xA0\x80", true, "windows-1252"},          // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(adaptors::csv::detect_encoding(c.bytes, c.whole), c.expected) << c.bytes;
    } else {
      EXPECT_THROW((void)adaptors::csv::detect_encoding(c.bytes, c.whole), ValueError);
    }
  }
  TempDir d;
  std::string big(1000000 - 1, 'a');
  write_bytes(d / "f.csv", big + "\xC3\xA9" + "\xFF");  // é cut at 1,000,000; later bytes not UTF-8
  EXPECT_EQ(CSVConnection::check_encoding(d / "f.csv"), "utf-8");
}

// Characters and line ends that the reader's 1 MiB blocks cut in two read
// as one, and a byte that does not decode is named at its place in the file.
TEST(CsvEncoding, DecodesAcrossBlocks) {
  constexpr std::size_t block = 1 << 20;
  struct Case {
    const char* name;
    std::string encoding;
    std::string unit;  // the filler character in the encoding
    std::string bytes;
    std::string text;  // what the bytes decode to; none: refused
  };
  const std::string le_pair("\x3D\xD8\x00\xDE", 4);  // U+1F600 in UTF-16-LE
  const std::vector<Case> cases = {
      {"two_bytes", "utf-8", "a", "\xC3\xA9", "\xC3\xA9"},
      {"three_bytes", "utf-8", "a", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four_bytes", "utf-8", "a", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"crlf", "utf-8", "a", "\r\n\r\n", "\n\n"},
      {"lone_cr", "utf-8", "a", "\rx\r\r", "\nx\n\n"},
      {"after_a_bom", "utf-8-sig", "a", "\xF0\x9F\x98\x80\r\n", "\xF0\x9F\x98\x80\n"},
      {"cp1252", "windows-1252", "a", "\x93\r\n\xE9", "\xE2\x80\x9C\n\xC3\xA9"},
      {"surrogate_pair", "utf-16-le", std::string("a\0", 2), le_pair + std::string("\r\0\n\0", 4),
       "\xF0\x9F\x98\x80\n"},
  };
  TempDir d;
  int file = 0;
  for (const auto& c : cases) {
    // The case's bytes start 1 to 6 bytes before a block ends (whole
    // filler characters before them).
    for (std::size_t before = 1; before <= 6; ++before) {
      const std::string bom = c.encoding == "utf-8-sig" ? "\xEF\xBB\xBF" : "";
      if ((block - before - bom.size()) % c.unit.size() != 0) continue;
      const std::size_t fill = (block - before - bom.size()) / c.unit.size();
      std::string bytes = bom;
      for (std::size_t i = 0; i < fill; ++i) bytes += c.unit;
      bytes += c.bytes;
      const fs::path path = d / ("f" + std::to_string(file++) + ".csv");
      write_bytes(path, bytes);
      adaptors::csv::TextFileReader reader(path, c.encoding);
      std::string text;
      while (reader.read(text)) {
      }
      EXPECT_EQ(text, std::string(fill, 'a') + c.text) << c.name << " " << before;
    }
  }

  // A byte that does not decode, at every place in a run of ASCII and
  // two-byte characters, and a character begun at a block's end and broken
  // in the next.
  auto refusal = [&](const std::string& bytes) {
    write_bytes(d / "bad.csv", bytes);
    adaptors::csv::TextFileReader reader(d / "bad.csv", "utf-8");
    std::string text;
    try {
      while (reader.read(text)) {
      }
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  auto refused_at = [&](std::size_t position, const char* byte) {
    return "'utf-8' codec can't decode byte " + std::string(byte) + " in position " + std::to_string(position) +
           ": invalid start or continuation byte (file '" + (d / "bad.csv").string() + "')";
  };
  const std::string run = "abcdefgh\xC3\xA9ijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC3\xA9-";
  for (std::size_t at = 0; at <= run.size(); ++at) {
    if (at < run.size() && (static_cast<unsigned char>(run[at]) & 0xC0) == 0x80) continue;
    EXPECT_EQ(refusal(run.substr(0, at) + "\xFF" + run.substr(at)), refused_at(at, "0xff")) << at;
  }
  EXPECT_EQ(refusal(std::string(block - 1, 'a') + "\xC3" + "b"), refused_at(block - 1, "0xc3"));
}

TEST_F(CsvTest, AdaptorAndConnectionRecord) {
  CSVAdaptor a;
  {
    adaptors::ContainerModeOverride docker(true);
    EXPECT_EQ(a.connection_inputs(), std::vector<std::string>{"name"});
  }
  {
    adaptors::ContainerModeOverride desktop(false);
    EXPECT_EQ(a.connection_inputs(), (std::vector<std::string>{"name", "path"}));
  }
  EXPECT_EQ(a.id, "csv");
  EXPECT_EQ(a.to_json().as_map().find("type_name")->as_string(), "CSV Adaptor");
  auto c = connect((dir.path() / "missing").string());
  EXPECT_EQ(c->max_threads, 1);
  EXPECT_EQ(c->connection_details.size(), 1U);
  EXPECT_FALSE(c->test_connection());
  EXPECT_EQ(*c->errors, std::vector<std::string>{"Invalid path '" + (dir.path() / "missing").string() + "'."});
  EXPECT_FALSE(connect("")->test_connection());
  auto good = connect();
  EXPECT_TRUE(good->test_connection());
  EXPECT_TRUE(good->errors->empty());
  const Value json = good->to_json();
  EXPECT_EQ(json.as_map().find("type")->as_string(), "CSVConnection");
  EXPECT_EQ(json.as_map().find("server")->as_string(), folder().string());
  EXPECT_EQ(json.as_map().find("attachment_directory")->as_string(), "attachments");
  EXPECT_EQ(json.as_map().find("tables"), nullptr);

  const std::string f = folder().string() + "/";
  for (auto [name, file] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a/b:c", "a_b_c.csv"}, {"orders.csv", "orders.csv"}, {"Orders.CSV", "Orders.CSV.csv"}, {"\"?", "__.csv"}}) {
    EXPECT_EQ(good->csv_filepath(Table(name)), f + file);
  }
}

// The layout against Python's csv.DictReader (fixture made by generate.py).
TEST_F(CsvTest, ReadsAsPythonsDictReader) {
  const Value cases = json::parse(read_bytes(fs::path(VX_FIXTURES_DIR) / "csv_connection" / "layout_cases.json"));
  auto c = connect();
  for (const auto& kase : cases.as_list().items) {
    const auto& m = kase.as_map();
    const std::string name = m.find("name")->as_string();
    write_bytes(folder() / (name + ".csv"), unhex(m.find("hex")->as_string()));
    auto table = std::make_shared<CSVTable>(name);
    table->encoding = m.find("encoding")->as_string();
    for (const auto& fname : m.find("fieldnames")->as_list().items) {
      if (!table->fields.contains(fname.as_string())) table->fields.add(make_field(FieldKindId::String, fname.as_string()));
    }
    std::vector<RecordPtr> got;
    for (auto& chunk : all_chunks(c->extract(table))) got.insert(got.end(), chunk.begin(), chunk.end());
    const auto& rows = m.find("rows")->as_list().items;
    ASSERT_EQ(got.size(), rows.size()) << name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const auto& [k, v] : rows[i].as_map().entries()) {
        const Value* mine = got[i]->data().find(k.as_string());
        ASSERT_NE(mine, nullptr) << name;
        EXPECT_TRUE(*mine == v) << name << " row " << i << " " << k.as_string();
      }
    }
    EXPECT_EQ(c->source_count(table), static_cast<std::int64_t>(rows.size())) << name;
  }
}

// The file's decoding checks its text: every text cell comes marked as
// checked UTF-8 (a write then does not scan it again), whatever the file's
// encoding, and is UTF-8 by the strict check too. The bytes of each file
// are those Python's str.encode gives for the same text.
TEST_F(CsvTest, TextCellsComeMarkedAsCheckedUtf8InEveryEncoding) {
  struct Case {
    const char* encoding;
    const char* hex;  // "id,note\r\n1,café €\r\n2,\r\n" encoded so
  };
  const Case cases[] = {
      {"utf-8", "69642c6e6f74650d0a312c636166c3a920e282ac0d0a322c0d0a"},
      {"utf-8-sig", "efbbbf69642c6e6f74650d0a312c636166c3a920e282ac0d0a322c0d0a"},
      {"utf-16-le", "690064002c006e006f0074006500"
                    "0d000a0031002c00630061006600e9002000ac200d000a0032002c000d000a00"},
      {"windows-1252", "69642c6e6f74650d0a312c636166e920800d0a322c0d0a"},
  };
  auto c = connect();
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.encoding);
    const std::string name = std::string("marked_") + std::to_string(&kase - cases);
    write_bytes(folder() / (name + ".csv"), unhex(kase.hex));
    auto table = text_table(name, {"id", "note"});
    table->encoding = kase.encoding;
    std::vector<RecordPtr> got;
    for (auto& chunk : all_chunks(c->extract(table))) got.insert(got.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(got.size(), 2U);
    const Value* note = got[0]->data().find("note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->as_string(), "caf\xc3\xa9 \xe2\x82\xac");
    for (const auto& record : got) {
      for (const char* field : {"id", "note"}) {
        const Value* v = record->data().find(field);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->is_checked_utf8()) << field;
        EXPECT_TRUE(utf8::is_strict(v->as_string())) << field;
      }
    }
  }
}

// Records that span the reader's 1 MiB blocks read whole.
TEST_F(CsvTest, RecordsAcrossBlocks) {
  std::string text = "id,note\r\n";
  std::vector<std::string> notes;
  for (int i = 0; text.size() < 3'000'000; ++i) {
    notes.push_back("a \"q\" " + std::string(static_cast<std::size_t>(i % 37), 'x') + "\n,b");
    text += std::to_string(i) + ",\"a \"\"q\"\" " + std::string(static_cast<std::size_t>(i % 37), 'x') + "\r\n,b\"\r\n";
  }
  write_bytes(folder() / "big.csv", text);
  auto c = connect();
  auto t = std::make_shared<CSVTable>("big");
  t->encoding = "utf-8";
  t->fields.add(make_field(FieldKindId::String, "id"));
  t->fields.add(make_field(FieldKindId::String, "note"));
  std::size_t i = 0;
  for (auto& chunk : all_chunks(c->extract(t))) {
    for (const auto& r : chunk) {
      ASSERT_LT(i, notes.size());
      ASSERT_EQ(r->data().find("note")->as_string(), notes[i]) << i;
      ++i;
    }
  }
  EXPECT_EQ(i, notes.size());
}

// A file's records as an extract gives them, counted.
std::int64_t extracted(CSVConnection& c, const std::shared_ptr<CSVTable>& t) {
  std::int64_t n = 0;
  auto chunks = c.extract(t);
  while (auto chunk = chunks->next()) n += static_cast<std::int64_t>(chunk->size());
  return n;
}

// The count without a filter scans for record ends; it must agree with the
// data rows python3's csv module finds and with the records an extract
// gives, and fail as the extract fails.
TEST_F(CsvTest, CountsEqualTheRecordsAnExtractGives) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string encoding = "utf-8";
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"header_only", "a,b"},
      {"header_line_only", "a,b\r\n"},
      {"bom_only", "\xEF\xBB\xBF", "utf-8-sig"},
      {"bom", "\xEF\xBB\xBF" "a\r\n1\r\n2", "utf-8-sig"},
      {"no_trailing_newline", "a\r\n1\r\n2"},
      {"blank_first_line", "\r\n1\r\n\r\n2\r\n"},
      {"blank_lines", "a\n\n\n1\n\n2\n\n"},
      {"lone_cr", "a\r1\r\r2\r"},
      {"quoted_newlines", "a,b\r\n1,\"x\r\n\r\ny\"\r\n\"\n\",2\r\n"},
      {"doubled_quotes", "a\n\"x\"\"\n\"\"\"\n\"\"\n\"\"\"\"\n"},
      {"quote_inside_unquoted", "a,b\n1,x\"y\n2,\"z\n3,q\"\n"},
      {"text_after_closing_quote", "a,b\n\"x\"y\"\n,z\n\"p\"\"\n"},
      {"unterminated_quote", "a\n1\n\"open\n2\n3"},
      {"quote_at_the_end", "a\n\"x\""},
      {"empty_fields", "a,b\n,\n\"\"\n,,\n"},
      {"quoted_header", "\"a\nb\",c\n1,2\n"},
      {"cp1252", "a\r\n\x93q\x94,\"\xE9\r\n\"\r\n", "windows-1252"},
      {"utf16", std::string("a\0\r\0\n\0\"\0x\0\n\0\"\0\r\0\n\0\x31\0", 20), "utf-16-le"},
  };
  // Text from the characters that matter, in every mix.
  std::uint32_t seed = 12345;
  auto random = [&seed](std::uint32_t n) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % n;
  };
  const char alphabet[] = {'a', 'b', ',', '"', '"', '\n', '\r', '\n'};
  for (int k = 0; k < 200; ++k) {
    std::string text;
    const auto length = random(40);
    for (std::uint32_t i = 0; i < length; ++i) text += alphabet[random(sizeof alphabet)];
    cases.push_back({"random", text});
  }
  // Records and quoted fields across the reader's 1 MiB blocks, the block
  // ends falling on quotes, doubled quotes and line ends.
  for (int shift = 0; shift < 6; ++shift) {
    std::string text = "a,b\n" + std::string(static_cast<std::size_t>(shift), 'p') + "\n";
    while (text.size() < (1U << 20) + 4096) text += "\"\"\"\",\"\"\n\"q\"\"\n\n";
    cases.push_back({"blocks", text});
  }
  auto c = connect();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back((folder() / ("count" + std::to_string(i) + ".csv")).string());
    write_bytes(files.back(), cases[i].bytes);
    files.push_back(cases[i].encoding);
  }
  // Each file's data rows by python3's csv module (the file read as text
  // with universal newlines, as the connection decodes it), and whether one
  // of them holds a value past the header's last column.
  std::vector<std::string> argv = {
      "-c",
      "import csv, io, json, sys\n"
      "csv.field_size_limit(sys.maxsize)\n"
      "out = []\n"
      "for path, encoding in zip(sys.argv[1::2], sys.argv[2::2]):\n"
      "    rows = list(csv.reader(io.open(path, encoding=encoding, newline=None)))\n"
      "    data = [r for r in rows[1:] if r]\n"
      "    width = len(rows[0]) if rows else 0\n"
      "    out.append([len(data), any(v for r in data for v in r[width:])])\n"
      "print(json.dumps(out))\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  ChildProcess py("/usr/bin/python3", argv);
  py.close_stdin();
  const ChildResult read = py.wait();
  ASSERT_EQ(read.status, 0) << read.err;
  const Value expected = json::parse(read.out);
  ASSERT_EQ(expected.as_list().items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "count" + std::to_string(i);
    SCOPED_TRACE(std::string(cases[i].name) + " (" + name + ")");
    const auto& rows = expected.as_list().items[i].as_list().items;
    // A table of no field: a read fails on a field the header lacks, and
    // these headers are whatever the text makes of them.
    auto t = std::make_shared<CSVTable>(name);
    t->encoding = cases[i].encoding;
    const std::int64_t counted = c->source_count(t);
    EXPECT_EQ(counted, rows[0].as_int());
    // The count scans for record ends; the read fails on a row holding a
    // value past the header, which the count still counts as one row.
    if (rows[1].truthy()) {
      EXPECT_THROW((void)extracted(*c, t), ValueError);
    } else {
      EXPECT_EQ(counted, extracted(*c, t));
    }
  }

  // Bytes that do not decode: the same error, from the count and the read.
  write_bytes(folder() / "bad.csv", "a\n1\n" + std::string(1 << 20, 'x') + "\n\xFF\n");
  auto bad = std::make_shared<CSVTable>("bad");
  bad->encoding = "utf-8";
  bad->fields.add(make_field(FieldKindId::String, "a"));
  std::string from_count, from_read;
  try {
    (void)c->source_count(bad);
  } catch (const ValueError& e) {
    from_count = e.what();
  }
  try {
    (void)extracted(*c, bad);
  } catch (const ValueError& e) {
    from_read = e.what();
  }
  EXPECT_EQ(from_count, "'utf-8' codec can't decode byte 0xff in position 1048581: invalid start or continuation byte "
                        "(file '" + (folder() / "bad.csv").string() + "')");
  EXPECT_EQ(from_read, from_count);
}

// A file larger than the row cache is parsed on a thread of its own ahead
// of the decoding: the same records, chunks and failures as a read from the
// cache or one row at a time.
TEST_F(CsvTest, ReadAheadGivesTheSameChunksRecordsAndFailures) {
  std::string text = "id,v,note\r\n";
  for (int i = 1; i <= 2500; ++i) {
    text += std::to_string(i) + "," + std::to_string(i % 3) + ",\"n " + std::to_string(i) + "\r\n\"\"x\"\"\"\r\n";
  }
  write_bytes(folder() / "t.csv", text);
  auto c = connect();
  auto t = table_of(*c, "t");
  auto odd = filter::AtomicStandardQuery::create(c->id, "t", "v", filter::Connective::IsEqualTo, std::nullopt, Value(1));
  struct Case {
    std::optional<std::int64_t> limit, offset, batch;
    bool filtered = false;
  } cases[] = {
      {std::nullopt, std::nullopt, 1000}, {std::nullopt, std::nullopt, 7},   {std::nullopt, std::nullopt, 2500},
      {std::nullopt, std::nullopt, 5000}, {10, std::nullopt, 1000},          {1500, 700, 1000},
      {std::nullopt, 2490, 4},            {std::nullopt, 3000, 100},         {std::nullopt, 10, 300, true},
      {100, 5, 30, true},
  };
  // Each case's chunks as (size, first id, last note) rows.
  auto read = [&](const Case& k) {
    adaptors::ExtractOptions o;
    o.limit = k.limit;
    o.offset = k.offset;
    o.batch_size = k.batch;
    if (k.filtered) o.query = odd;
    std::vector<std::string> out;
    for (auto& chunk : all_chunks(c->extract(t, o))) {
      std::string row = std::to_string(chunk.size());
      if (!chunk.empty()) {
        row += " " + py_repr(*chunk.front()->data().find("id")) + " " + py_repr(*chunk.back()->data().find("note"));
      }
      out.push_back(row);
    }
    return out;
  };
  for (const auto& k : cases) {
    set_row_limit(10000);
    const auto cached = read(k);
    ASSERT_TRUE(t->record_cache);
    c->clear_record_caches();
    set_row_limit(100);
    const auto streamed = read(k);
    EXPECT_TRUE(t->exceeds_row_limit);
    c->clear_record_caches();
    EXPECT_EQ(streamed, cached) << k.limit.value_or(-1) << " " << k.offset.value_or(-1) << " " << *k.batch;
  }

  // Failures come out of the chunk that meets them, after the chunks
  // before it: a cell its type cannot decode (past the rows discovery
  // reads), and bytes that do not decode in a later block of the file.
  set_row_limit(100);
  std::string typed = "id,v\n";
  for (int i = 1; i <= 1500; ++i) typed += (i == 1250 ? std::string("x") : std::to_string(i)) + ",1\n";
  write_bytes(folder() / "typed.csv", typed);
  std::string bytes = "id,note\n";
  for (int i = 1; bytes.size() < (1U << 20) + 100; ++i) bytes += std::to_string(i) + "," + std::string(90, 'n') + "\n";
  const auto whole_rows = static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + (1 << 20), '\n') - 1);
  write_bytes(folder() / "bytes.csv", bytes + "\xFF\n");
  struct Failing {
    const char* table;
    std::size_t chunks_before;
    std::string message;
  } failing[] = {
      {"typed", 12,
       "invalid literal for int() with base 10: 'x' (file '" + (folder() / "typed.csv").string() +
           "', data row 1250, column 'id')"},
      {"bytes", whole_rows / 100,
       "'utf-8' codec can't decode byte 0xff in position " + std::to_string(bytes.size()) +
           ": invalid start or continuation byte (file '" + (folder() / "bytes.csv").string() + "')"},
  };
  for (const auto& f : failing) {
    auto table = table_of(*c, f.table);
    adaptors::ExtractOptions o;
    o.batch_size = 100;
    auto chunks = c->extract(table, o);
    std::size_t before = 0;
    try {
      while (auto chunk = chunks->next()) {
        EXPECT_EQ(chunk->size(), 100U) << f.table;
        ++before;
      }
      ADD_FAILURE() << f.table << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
    EXPECT_EQ(before, f.chunks_before) << f.table;
    EXPECT_FALSE(chunks->next()) << f.table;
  }
}

// The typed cells of a file parsed ahead are decoded beside the parsing:
// every type gives the values a read from the cache gives, empty and
// missing cells included, and a row with two cells that fail fails with the
// first one's message.
TEST_F(CsvTest, ReadAheadDecodesEveryTypeAsTheCacheDoes) {
  const std::pair<FieldKindId, const char*> fields[] = {
      {FieldKindId::Integer, "n"},  {FieldKindId::Numeric, "d"}, {FieldKindId::Boolean, "b"},
      {FieldKindId::Date, "day"},   {FieldKindId::DateTime, "at"}, {FieldKindId::Time, "t"},
      {FieldKindId::Duration, "span"}, {FieldKindId::List, "l"},  {FieldKindId::Currency, "p"},
      {FieldKindId::String, "s"},
  };
  const char* const rows[] = {
      "1,2.50,true,2024-03-01,2024-03-01 12:30:00,12:30,P1DT2H,\"[1,2]\",$3.10,a",
      "-7,1e3,False,01/02/2024,2024-03-01T00:00:00+02:00,23:59:59.5,90,\"x,y\",EUR 4,",
      ",,,,,,,,,",
      "12345678901234567890,-0.001,1,,1700000000,,,,,\"q \"\"x\"\"\"",
      "3,4",  // short: the missing cells are no value
  };
  auto t = std::make_shared<CSVTable>("typed");
  t->encoding = "utf-8";
  std::string text;
  for (const auto& [kind, name] : fields) {
    t->fields.add(make_field(kind, name));
    text += std::string(text.empty() ? "" : ",") + name;
  }
  text += "\n";
  for (int i = 0; i < 250; ++i) text += std::string(rows[i % std::size(rows)]) + "\n";
  write_bytes(folder() / "typed.csv", text);
  auto c = connect();
  auto read = [&] {
    adaptors::ExtractOptions o;
    o.batch_size = 40;
    std::vector<std::string> out;
    for (auto& chunk : all_chunks(c->extract(t, o))) {
      for (const auto& r : chunk) {
        std::string row;
        for (const auto& [kind, name] : fields) row += py_repr(*r->data().find(name)) + "|";
        out.push_back(row);
      }
    }
    return out;
  };
  set_row_limit(10000);
  const auto cached = read();
  ASSERT_TRUE(t->record_cache);
  t->clear_cache();
  set_row_limit(100);
  const auto streamed = read();
  EXPECT_TRUE(t->exceeds_row_limit);
  t->clear_cache();
  ASSERT_EQ(streamed.size(), 250U);
  EXPECT_EQ(streamed, cached);

  // Data row 171 fails in its integer and its numeric cell: the integer's
  // message with its place, in the fifth chunk.
  std::string failing = text.substr(0, text.find('\n') + 1);
  for (int i = 0; i < 250; ++i) failing += (i == 170 ? std::string("x,y") : "1,2") + ",,,,,,,,\n";
  write_bytes(folder() / "typed.csv", failing);
  adaptors::ExtractOptions o;
  o.batch_size = 40;
  auto chunks = c->extract(t, o);
  std::size_t before = 0;
  try {
    while (chunks->next()) ++before;
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: 'x' (file '" +
                                         (folder() / "typed.csv").string() + "', data row 171, column 'n')");
  }
  EXPECT_EQ(before, 4U);
  EXPECT_FALSE(chunks->next());
}

// A stream dropped before its end stops the thread parsing ahead and closes
// the file; so does one read to its end.
TEST_F(CsvTest, ADroppedReadLeavesNoThreadAndNoOpenFile) {
  std::string text = "id,note\n";
  for (int i = 1; i <= 20000; ++i) text += std::to_string(i) + ",\"a note\"\n";
  write_bytes(folder() / "t.csv", text);
  set_row_limit(100);
  auto c = connect();
  auto t = table_of(*c, "t");
  const fs::path file = fs::canonical(folder() / "t.csv");
  // A thread made and joined first, so that what a runtime keeps once any
  // thread has been made (a sanitizer's own thread) is in the baseline.
  std::thread([] {}).join();
  const auto threads = thread_ids();
  adaptors::ExtractOptions o;
  o.batch_size = 50;
  {
    auto chunks = c->extract(t, o);
    ASSERT_EQ(chunks->next()->size(), 50U);
    EXPECT_FALSE(threads_since(threads).empty());  // parsing ahead, held back by its queue
    EXPECT_TRUE(holds_open(file));
  }
  EXPECT_EQ(threads_left_since(threads), std::set<std::string>{});
  EXPECT_FALSE(holds_open(file));
  {
    auto chunks = c->extract(t, o);
    std::size_t rows = 0;
    while (auto chunk = chunks->next()) rows += chunk->size();
    EXPECT_EQ(rows, 20000U);
    EXPECT_FALSE(holds_open(file));
  }
  EXPECT_EQ(threads_left_since(threads), std::set<std::string>{});
}

TEST_F(CsvTest, DiscoveryGuessesFieldKinds) {
  write_bytes(folder() / "a.csv",
              "id,name,price,empty,mixed,flag,bools,dates,mixdate,long,t,a\r\n"
              "1,Ann,2.50,,5,true,TRUE,2024-01-15,2024-01-15,0," + std::string(100, '1') + ",x\r\n"
              "2,Bob,3,NULL,,0,False,15/01/2024,2024-01-15 10:00,1," + std::string(101, '1') + ",y\r\n");
  write_bytes(folder() / "b.txt", "x\r\n");
  write_bytes(folder() / "C.CSV", "x\r\n");
  write_bytes(folder() / "header_only.csv", "p,q\r\n");
  write_bytes(folder() / "empty.csv", "\xEF\xBB\xBF");
  fs::create_directories(folder() / "d");
  auto c = connect();
  c->fetch_tables();
  auto tables = *c->tables();
  std::vector<std::string> names;
  for (const auto& [k, t] : tables) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "header_only"}));
  EXPECT_EQ(app_log_count("Skipping empty CSV file with no header: " + (folder() / "empty.csv").string()), 1);
  auto a = c->get_table_by_name("a");
  EXPECT_EQ(dynamic_cast<CSVTable&>(*a).encoding, "utf-8");
  std::map<std::string, std::string> kinds;
  for (const auto& [k, f] : a->fields) kinds[k] = std::string(f->type_name());
  EXPECT_EQ(kinds["id"], "Integer");
  EXPECT_EQ(kinds["name"], "String");
  EXPECT_EQ(kinds["price"], "Numeric");
  EXPECT_EQ(kinds["empty"], "Other");
  EXPECT_EQ(kinds["mixed"], "String");
  EXPECT_EQ(kinds["flag"], "Integer");
  EXPECT_EQ(kinds["bools"], "Boolean");
  EXPECT_EQ(kinds["dates"], "Date");
  EXPECT_EQ(kinds["mixdate"], "String");
  EXPECT_EQ(kinds["t"], "String");
  for (const auto& [k, f] : c->get_table_by_name("header_only")->fields) EXPECT_EQ(f->type_name(), "String");

  // The 1,001-row cut.
  auto with_text_at = [&](int row) {
    std::string text = "n\r\n";
    for (int i = 1; i <= 1500; ++i) text += (i == row ? std::string(101, 'x') : std::to_string(i)) + "\r\n";
    write_bytes(folder() / "a.csv", text);
    return std::string(table_of(*c, "a")->fields.find("n")->type_name());
  };
  EXPECT_EQ(with_text_at(1002), "Integer");
  EXPECT_EQ(with_text_at(1001), "String");

  fs::create_directories(folder() / "e.csv");
  try {
    c->fetch_tables(true);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + (folder() / "e.csv").string() + "'");
  }
}

// A signed number types its column as the unsigned one does, and no number
// is taken for a date: one file per column of cells.
TEST_F(CsvTest, DiscoveryTypesSignedNumbersAsNumbers) {
  expect_kinds({
      {{"-1", "-25", "-300"}, "Integer"},
      {{"-1"}, "Integer"},
      {{"+7", "-0"}, "Integer"},
      {{"5", "-3", "007"}, "Integer"},
      {{"-20240101"}, "Integer"},
      {{"-1.5"}, "Numeric"},
      {{"-0.25", "+3"}, "Numeric"},
      {{"-1e5"}, "String"},
      {{"5."}, "String"},
      {{"-.5"}, "String"},
      {{"-" + std::string(100, '1')}, "String"},  // past 100 characters: text
  }, false);
}

// A decimal column tells the digits its numbers need before the point
// (leading zeros and signs not counted) and after it (trailing zeros
// counted), over the rows discovery reads; whole numbers in it count their
// digits before the point. Other columns tell none.
TEST_F(CsvTest, DiscoveryTellsTheDigitsADecimalColumnNeeds) {
  struct Case {
    std::vector<std::string> cells;
    std::optional<DecimalDigits> digits;
  };
  const Case cases[] = {
      {{"-0.00000000004", "0.123456789012345"}, DecimalDigits{0, 15}},
      {{"0042.50", "-7", "+123.4"}, DecimalDigits{3, 2}},
      {{"12345678901234567890123456789012345.5", "1.000"}, DecimalDigits{35, 3}},
      {{"0.0", "0"}, DecimalDigits{0, 1}},
      {{"7", "-300"}, std::nullopt},  // an integer column
      {{"1.5", "x"}, std::nullopt},   // text
  };
  auto c = connect();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string text = "n\r\n";
    for (const auto& cell : cases[i].cells) text += cell + "\r\n";
    write_bytes(folder() / ("t" + std::to_string(i) + ".csv"), text);
  }
  c->fetch_tables(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto t = c->get_table_by_name("t" + std::to_string(i));
    ASSERT_NE(t, nullptr) << i;
    EXPECT_EQ(decimal_digits(*t->fields.find("n")), cases[i].digits) << "'" << cases[i].cells.front() << "'";
  }
  // Only the rows discovery reads count: a later row needs its own column.
  std::string text = "n\r\n";
  for (int i = 1; i <= 1001; ++i) text += "1.5\r\n";
  text += "0.0001\r\n";
  write_bytes(folder() / "late.csv", text);
  EXPECT_EQ(decimal_digits(*table_of(*c, "late")->fields.find("n")), (DecimalDigits{1, 1}));
}

// Only a cell written as a date is a date. The date parser alone reads
// much else (python3-dateutil gives March 2050 for "3,50", the 3rd of
// January for "1;3", 2 January 2003 for "1.2.3"): amounts with a decimal
// comma, rows of a file separated by semicolons, versions and numbers
// joined by "/" or "-" that no date form holds stay text. One file per
// column of cells; a column of one cell shows the cell's own guess.
TEST_F(CsvTest, DiscoveryTypesOnlyTextWrittenAsADateAsDate) {
  expect_kinds({
      // Decimal commas, with and without thousands points and signs.
      {{"3,50", "1234,56"}, "String"},
      {{"3,50"}, "String"},
      {{"1234,56"}, "String"},
      {{"1.234,56"}, "String"},
      {{"12.345,00"}, "String"},
      {{"3,5"}, "String"},
      {{"1,5"}, "String"},
      {{"-3,50"}, "String"},
      {{"+3,50"}, "String"},
      {{"1,2,3"}, "String"},
      // Rows of a semicolon-separated file, read as one column.
      {{"1;3"}, "String"},
      {{"1;3,50"}, "String"},
      {{"1;3;2024"}, "String"},
      {{"2024;01;31"}, "String"},
      {{"5;"}, "String"},
      // Numbers joined by "/", "-", "." or spaces that name no whole date.
      {{"12/34"}, "String"},
      {{"1/2"}, "String"},
      {{"12-34"}, "String"},
      {{"2024-01"}, "String"},
      {{"1234-12"}, "String"},
      {{"1-2-3-4"}, "String"},
      {{"1-2-3"}, "String"},
      {{"12 34"}, "String"},
      {{"1 2 3"}, "String"},
      {{" 7"}, "String"},
      {{"030-1234567"}, "String"},
      {{"030 1234567"}, "String"},
      {{"+49 30 1234567"}, "String"},
      {{"1.2.3"}, "String"},
      {{"2.5.0"}, "String"},
      {{"10.0.0.1"}, "String"},
      // Dates and times as they were typed before.
      {{"2024-01-31"}, "Date"},
      {{"31/01/2024"}, "Date"},
      {{"01/31/24"}, "Date"},
      // A date's form naming no date that exists: reading the column as
      // dates would refuse it whole.
      {{"2024-13-45"}, "String"},
      {{"2024-13-01", "2024-01-01"}, "String"},
      {{"2024-02-30"}, "String"},
      {{"2023-02-29"}, "String"},
      {{"2024-00-10"}, "String"},
      {{"31/31/2024"}, "String"},
      {{"13/13/13"}, "String"},
      {{"00/00/0000"}, "String"},
      {{"2024-02-29"}, "Date"},
      {{"2024-1-5"}, "DateTime"},
      {{"2024/01/31"}, "DateTime"},
      {{"31.01.2024"}, "DateTime"},
      {{"1.2.24"}, "DateTime"},
      {{"31-01-2024"}, "DateTime"},
      {{"10-20-30"}, "DateTime"},
      {{" 2024-01-31"}, "DateTime"},
      {{"2024-01-31 10:30"}, "DateTime"},
      {{"2024-01-31 10:30:00,5"}, "DateTime"},
      {{"31/01/2024 10:30:00+02:00"}, "DateTime"},
      {{"2024-01-31T10:30:00Z"}, "DateTime"},
      {{"19641203T182125"}, "DateTime"},
      {{"Jan 5 2024"}, "DateTime"},
      {{"January 5, 2024"}, "DateTime"},
      {{"Mon, 05 Jan 2024 10:00:00 +0000"}, "DateTime"},
      {{"Jan 5 2024", "2024-01-31 10:30"}, "DateTime"},
      {{"2024-01-31", "3,50"}, "String"},
      {{"2024-01-31 10:30", "1.2.3"}, "String"},
  }, true);
}

// A cell is a date only when it names a whole date: its year, its month
// and its day. A month or a weekday alone, a day and month without a year
// and a time of day without a date would each be read as a date and time
// on the day of the run (the missing parts are today's), so the value
// would depend on when the file was read: such cells stay text. Every form
// that names the whole date, with or without names and a time, is typed.
// The expected kinds follow from what each cell writes, by that rule.
TEST_F(CsvTest, DiscoveryTypesOnlyWholeDatesAsDates) {
  expect_kinds({
      // Month names alone, whole and short, in any case.
      {{"January", "February", "March"}, "String"},
      {{"january"}, "String"},
      {{"DECEMBER"}, "String"},
      {{"Jan", "Feb", "Mar"}, "String"},
      {{"Sep"}, "String"},
      // Weekday names alone.
      {{"Monday", "Tuesday", "Sunday"}, "String"},
      {{"Mon"}, "String"},
      {{"friday"}, "String"},
      // Part of a date only: a month and a year, a day and a month, a
      // weekday with a day and a month.
      {{"January 2024"}, "String"},
      {{"Jan 2024"}, "String"},
      {{"5 March"}, "String"},
      {{"Jan 5"}, "String"},
      {{"Monday, 5 February"}, "String"},
      {{"Monday 10:30"}, "String"},
      {{"March 10:30"}, "String"},
      // Times of day without a date.
      {{"10:30", "23:59:59"}, "String"},
      {{"10:30"}, "String"},
      {{"00:00:00"}, "String"},
      {{"23:59:59"}, "String"},
      {{"12:34:56.789012"}, "String"},
      {{"12:34:56,789"}, "String"},
      {{"5 PM"}, "String"},
      {{"10:30 AM"}, "String"},
      {{"10:30:00Z"}, "String"},
      {{"10:30+02:00"}, "String"},
      // Whole dates, as they are typed.
      {{"2024-01-15"}, "Date"},
      {{"05/04/2024"}, "Date"},
      {{"2024-01-15 10:30"}, "DateTime"},
      {{"31.01.2024"}, "DateTime"},
      {{"Jan 5 2024"}, "DateTime"},
      {{"5 January 2024"}, "DateTime"},
      {{"January 5, 2024"}, "DateTime"},
      {{"Monday, 5 February 2024"}, "DateTime"},
      {{"Mon, 05 Feb 2024 10:00:00 +0000"}, "DateTime"},
      {{"5 Jan 2024 10:30 PM"}, "DateTime"},
      {{"2024-01-31T10:30:00Z"}, "DateTime"},
      {{"19641203T182125"}, "DateTime"},
      {{"Jan 5 2024", "5 January 2024", "2024-01-15 10:30"}, "DateTime"},
      // A whole date beside a part of one makes text.
      {{"Jan 5 2024", "January"}, "String"},
      {{"2024-01-15 10:30", "10:30"}, "String"},
  }, true);
}

TEST_F(CsvTest, CreationWritesAHeaderInTheTablesEncoding) {
  auto c = connect();
  EXPECT_THROW(c->create_tables({}, false), NotImplementedError);
  auto plain = std::make_shared<Table>("customers");
  for (const char* f : {"id", "name", "e,mail"}) plain->fields.add(make_field(FieldKindId::String, f));
  plain->primary_key_field_name = "id";
  auto latin = std::make_shared<CSVTable>("caf\xC3\xA9/s");
  latin->encoding = "windows-1252";
  latin->fields.add(make_field(FieldKindId::String, "n\xC3\xA9"));
  c->create_tables({plain, latin});
  EXPECT_EQ(read_bytes(folder() / "customers.csv"), "\xEF\xBB\xBFid,name,\"e,mail\"\r\n");
  EXPECT_EQ(read_bytes(folder() / "caf\xC3\xA9_s.csv"), "n\xE9\r\n");
  auto made = std::dynamic_pointer_cast<CSVTable>(c->get_table_by_name("customers"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->encoding, "utf-8-sig");
  EXPECT_EQ(made->primary_key_field_name, std::optional<std::string>("id"));
  EXPECT_EQ(c->get_table_by_name("caf\xC3\xA9/s"), latin);
  // An existing file is passed over; only the primary key name is handed on.
  made->primary_key_field_name.reset();
  c->create_tables({plain});
  EXPECT_EQ(made->primary_key_field_name, std::optional<std::string>("id"));
  EXPECT_EQ(read_bytes(folder() / "customers.csv"), "\xEF\xBB\xBFid,name,\"e,mail\"\r\n");
}

TEST_F(CsvTest, ExtractChunksOffsetsLimitsAndCache) {
  std::string text = "id,v\r\n";
  for (int i = 1; i <= 25; ++i) text += std::to_string(i) + "," + std::to_string(i % 2) + "\r\n";
  write_bytes(folder() / "t.csv", text);
  auto c = connect();
  auto t = table_of(*c, "t");
  auto sizes = [&](adaptors::ExtractOptions o) {
    std::vector<std::size_t> s;
    for (auto& ch : all_chunks(c->extract(t, o))) s.push_back(ch.size());
    return s;
  };
  struct Case {
    std::optional<std::int64_t> limit, offset, batch;
    std::vector<std::size_t> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, 10, {10, 10, 5}}, {std::nullopt, std::nullopt, 5, {5, 5, 5, 5, 5, 0}},
      {10, std::nullopt, 10, {10}},                   {3, 5, 10, {3}},
      {std::nullopt, 20, 10, {5}},                    {std::nullopt, 30, 10, {0}},
  };
  for (const auto& k : cases) {
    adaptors::ExtractOptions o;
    o.limit = k.limit;
    o.offset = k.offset;
    o.batch_size = k.batch;
    EXPECT_EQ(sizes(o), k.expected);
  }
  adaptors::ExtractOptions o;
  o.offset = 5;
  o.limit = 3;
  auto got = all_chunks(c->extract(t, o));
  EXPECT_TRUE(*got[0][0]->data().find("id") == Value(6));

  // Filters: offset counts passing records only; unsatisfiable ends at once.
  auto odd = filter::AtomicStandardQuery::create(c->id, "t", "v", filter::Connective::IsEqualTo, std::nullopt, Value(1));
  o = {};
  o.query = odd;
  o.offset = 2;
  got = all_chunks(c->extract(t, o));
  EXPECT_EQ(got[0].size(), 11U);
  EXPECT_TRUE(*got[0][0]->data().find("id") == Value(5));
  EXPECT_EQ(c->source_count(t, odd), 13);
  auto none = filter::AtomicStandardQuery::create(c->id, "t", "id", filter::Connective::In, std::nullopt, Value::list());
  o = {};
  o.query = none;
  EXPECT_TRUE(all_chunks(c->extract(t, o)).empty());
  EXPECT_EQ(c->source_count(t, none), 0);

  // Copies: changing a handed-out record leaves the cache alone.
  ASSERT_TRUE(t->record_cache);
  got = all_chunks(c->extract(t));
  got[0][0]->data().set("v", Value(99));
  EXPECT_TRUE(*all_chunks(c->extract(t))[0][0]->data().find("v") == Value(1));

  // Cache states at the limit and one above.
  c->clear_record_caches();
  set_row_limit(25);
  EXPECT_TRUE(c->get_record_cache(t));
  c->clear_record_caches();
  set_row_limit(24);
  EXPECT_FALSE(c->get_record_cache(t));
  EXPECT_TRUE(t->exceeds_row_limit);
  EXPECT_EQ(all_chunks(c->extract(t)).front().size(), 25U);  // streamed from the file
  c->clear_record_caches();
  EXPECT_FALSE(t->exceeds_row_limit);

  // A cell its type cannot decode fails the load, named by its place, and
  // leaves it Unloaded.
  write_bytes(folder() / "t.csv", "id,v\r\nx,1\r\n");
  try {
    (void)c->get_record_cache(t);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: 'x' (file '" +
                                         (folder() / "t.csv").string() + "', data row 1, column 'id')");
  }
  EXPECT_FALSE(t->record_cache);
}

TEST_F(CsvTest, InsertAppendsWholeRows) {
  write_bytes(folder() / "p.csv", "\xEF\xBB\xBFid,name\r\n1,Ann");  // unterminated last line
  auto c = connect();
  auto t = table_of(*c, "p");
  ASSERT_TRUE(c->get_record_cache(t));
  auto good = record(t, {{"id", Value(2)}, {"name", Value("B,b")}});
  auto bad = record(t, {{"id", Value(3)}, {"zzz", Value("x")}});
  auto last = record(t, {{"id", Value(4)}});
  c->insert(t, {good, bad, last});
  EXPECT_EQ(read_bytes(folder() / "p.csv"), "\xEF\xBB\xBFid,name\r\n1,Ann\r\n2,\"B,b\"\r\n4,\r\n");
  EXPECT_EQ(good->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(bad->record_report().status, RecordStatus::ERROR);
  EXPECT_EQ(bad->record_report().errors, std::vector<std::string>{"dict contains fields not in fieldnames: 'zzz'"});
  EXPECT_EQ(app_log_count("Error inserting record: dict contains fields not in fieldnames: 'zzz'"), 1);
  EXPECT_EQ(t->record_cache->size(), 3U);  // the cache follows the appends
  EXPECT_EQ(c->source_count(t), 3);

  // A header column that is no field refuses the call.
  write_bytes(folder() / "q.csv", "id,other\r\n");
  auto q = std::make_shared<CSVTable>("q");
  q->encoding = "utf-8";
  q->fields.add(make_field(FieldKindId::String, "id"));
  EXPECT_THROW(c->insert(q, {record(q, {{"id", Value(1)}})}), ValueError);
  EXPECT_EQ(read_bytes(folder() / "q.csv"), "id,other\r\n");

  // A character windows-1252 cannot hold refuses that row only.
  write_bytes(folder() / "w.csv", "id\r\n");
  auto w = table_of(*c, "w");
  w->encoding = "windows-1252";
  auto euro = record(w, {{"id", Value("\xE2\x82\xAC")}});
  auto greek = record(w, {{"id", Value("\xCE\xA9")}});
  c->insert(w, {euro, greek});
  EXPECT_EQ(read_bytes(folder() / "w.csv"), "id\r\n\x80\r\n");
  EXPECT_EQ(greek->record_report().status, RecordStatus::ERROR);

  // Two writers at once leave only whole rows.
  write_bytes(folder() / "m.csv", "id,text\r\n");
  auto c2 = connect();
  auto m1 = table_of(*c, "m");
  auto m2 = table_of(*c2, "m");
  auto writer = [&](std::shared_ptr<CSVConnection> conn, std::shared_ptr<CSVTable> table, int base) {
    for (int round = 0; round < 50; ++round) {
      adaptors::RecordList rs;
      for (int i = 0; i < 20; ++i) rs.push_back(record(table, {{"id", Value(base + round * 20 + i)}, {"text", Value(std::string(200, 'a' + base / 10000))}}));
      conn->insert(table, rs);
    }
  };
  std::thread a(writer, c, m1, 10000), b(writer, c2, m2, 20000);
  a.join();
  b.join();
  c->clear_record_caches();
  auto rows = all_chunks(c->extract(m1, [] {
    adaptors::ExtractOptions o;
    o.batch_size = 100000;
    return o;
  }()));
  ASSERT_EQ(rows[0].size(), 2000U);
  for (const auto& r : rows[0]) EXPECT_EQ(r->data().find("text")->as_string().size(), 200U);
}

TEST_F(CsvTest, TablesWithLoadedCachesEndWithTheConnectionOrARefresh) {
  // Cached records hold their table: a table that leaves the connection
  // with its cache loaded must still be freed, and its rows with it.
  write_bytes(folder() / "a.csv", "id,name\r\n1,x\r\n2,y\r\n");
  write_bytes(folder() / "b.csv", "id\r\n1\r\n");
  auto c = connect();
  const auto load = [&](const std::string& name) {
    auto t = std::dynamic_pointer_cast<CSVTable>(c->get_table_by_name(name));
    EXPECT_FALSE(all_chunks(c->extract(t)).empty());
    EXPECT_TRUE(t->record_cache);
    return std::weak_ptr<Table>(t);
  };
  c->fetch_tables(true);
  const auto refreshed = load("a");
  c->fetch_tables(true);  // new table objects for every file
  EXPECT_TRUE(refreshed.expired());

  const auto recreated = load("b");
  auto given = std::make_shared<CSVTable>(*std::dynamic_pointer_cast<CSVTable>(c->get_table_by_name("b")));
  fs::remove(folder() / "b.csv");
  c->create_tables({given});  // the file is made anew, its entry replaced
  EXPECT_EQ(c->get_table_by_name("b"), given);
  EXPECT_TRUE(recreated.expired());

  const auto kept = load("a");
  c.reset();
  EXPECT_TRUE(kept.expired());
}

TEST_F(CsvTest, ATableOfItsOwnWithALoadedCacheIsFreed) {
  // A table that no connection holds, its rows cached by reading and by
  // appending: it ends with its last holder, and the records handed out
  // keep it (and its rows) as long as they are held.
  write_bytes(folder() / "a.csv", "id,name\r\n1,x\r\n2,y\r\n");
  auto c = connect();
  auto own = std::make_shared<CSVTable>(*table_of(*c, "a"));
  ASSERT_TRUE(c->get_record_cache(own));
  c->insert(own, {record(own, {{"id", Value(3)}, {"name", Value("z")}})});
  ASSERT_EQ(own->record_cache->size(), 3U);
  auto rows = all_chunks(c->extract(own));
  ASSERT_EQ(rows.at(0).size(), 3U);
  const std::weak_ptr<Table> watched = own;
  own.reset();
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(rows[0][2]->table()->name, "a");
  EXPECT_TRUE(*rows[0][2]->data().find("name") == Value("z"));
  rows.clear();
  EXPECT_TRUE(watched.expired());

  auto copies = std::make_shared<CSVTable>(*table_of(*c, "a"));
  const std::weak_ptr<Table> second = copies;
  auto handed = c->get_record_cache(copies);
  ASSERT_TRUE(handed && handed->size() == 3U);
  copies.reset();
  EXPECT_EQ(handed->front()->table()->name, "a");
  handed.reset();
  EXPECT_TRUE(second.expired());
}

TEST_F(CsvTest, UpdateRewritesFromTheCache) {
  write_bytes(folder() / "u.csv", "id,name,gone\r\n1,a,x\r\n2,b,y\r\n3,c,z\r\n");
  auto c = connect();
  auto t = table_of(*c, "u");
  t->fields.erase("gone");
  t->primary_key_field_name = "id";
  std::vector<int> progress;
  adaptors::OperationOptions o;
  o.progress_fn = [&](int p) { progress.push_back(p); };
  o.stop_check = [] {};
  adaptors::RecordList news, olds;
  for (int i = 1; i <= 3; ++i) {
    news.push_back(record(t, {{"id", Value(i)}, {"name", Value("N" + std::to_string(i))}}));
    olds.push_back(record(t, {{"id", Value(i)}}));
  }
  c->update(t, news, olds, std::nullopt, o);
  EXPECT_EQ(progress, (std::vector<int>{25, 41, 58, 75, 100}));
  EXPECT_EQ(read_bytes(folder() / "u.csv"), "id,name\r\n1,N1\r\n2,N2\r\n3,N3\r\n");
  for (const auto& r : news) EXPECT_EQ(r->record_report().status, RecordStatus::UPDATED);

  // Not found: that record only.
  auto lost = record(t, {{"id", Value(9)}, {"name", Value("L")}});
  c->update(t, {lost}, {record(t, {{"id", Value(9)}})}, std::nullopt, o);
  EXPECT_EQ(lost->record_report().errors,
            std::vector<std::string>{"Could not find record with primary key '9' in table 'u' to update."});

  // A value windows-1252 cannot hold leaves the file byte for byte.
  t->encoding = "windows-1252";
  const std::string before = read_bytes(folder() / "u.csv");
  try {
    c->update(t, {record(t, {{"id", Value(1)}, {"name", Value("\xCE\xA9")}})}, {olds[0]}, std::nullopt, o);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'windows-1252' codec can't encode character '\\u03a9' in position 11: character maps to <undefined>");
  }
  EXPECT_EQ(read_bytes(folder() / "u.csv"), before);
  EXPECT_FALSE(t->record_cache);

  // A failure mid-walk: no merged row reaches a later rewrite.
  auto first = record(t, {{"id", Value(1)}, {"name", Value("MERGED")}});
  auto broken = record(t, {{"id", Value(2)}});
  broken->data().erase("id");
  c->update(t, {first, record(t, {{"id", Value(2)}})}, {olds[0], broken}, std::nullopt, o);
  EXPECT_EQ(first->record_report().status, RecordStatus::ERROR);
  EXPECT_NE(first->record_report().errors.back().find("Terminated update due to error: "), std::string::npos);
  auto ok = record(t, {{"id", Value(3)}, {"name", Value("Z")}});
  c->update(t, {ok}, {olds[2]}, std::nullopt, o);
  EXPECT_EQ(read_bytes(folder() / "u.csv"), "id,name\r\n1,N1\r\n2,N2\r\n3,Z\r\n");

  // Over the row limit the update is refused.
  set_row_limit(2);
  c->clear_record_caches();
  EXPECT_THROW(c->update(t, {ok}, {olds[2]}, std::nullopt, o), ValueError);
  t->primary_key_field_name.reset();
  EXPECT_THROW(c->update(t, {ok}, {olds[2]}, std::nullopt, o), AssertionError);
}

TEST_F(CsvTest, KeyMappingUpsertCreatesAndUpdates) {
  write_bytes(folder() / "k.csv", "id,name\r\n1,a\r\n2,b\r\n");
  auto c = connect();
  adaptors::CONNECTIONS.clear();
  adaptors::CONNECTIONS.append(c);
  struct Unregister {
    ~Unregister() { adaptors::CONNECTIONS.clear(); }
  } unregister;
  auto t = table_of(*c, "k");
  t->primary_key_field_name = "id";
  auto changed = record(t, {{"id", Value(2)}, {"name", Value("B")}});
  auto added = record(t, {{"id", Value(3)}, {"name", Value("c")}});
  adaptors::OperationOptions o;
  o.stop_check = [] {};
  o.progress_fn = [](int) {};
  c->upsert_with_key_mapping_actions(t, {changed, added}, {"id"}, adaptors::RecordExistsAction::Update,
                                     adaptors::RecordDoesNotExistAction::Create, o);
  EXPECT_EQ(changed->record_report().status, RecordStatus::UPDATED);
  EXPECT_EQ(added->record_report().status, RecordStatus::CREATED);
  EXPECT_EQ(read_bytes(folder() / "k.csv"), "id,name\r\n1,a\r\n2,B\r\n3,c\r\n");
}

// A keyed write into a CSV file whose key holds no value: the rerun finds
// the rows the first run wrote (an empty cell reads as no value, which the
// key's no value equals) and updates them, whether the records are matched
// one by one or a chunk at once, on a key of one field or of two. A key
// without value that a chunk holds twice makes one row, as a repeated key
// with a value does: the repeat updates the row the first record made.
TEST_F(CsvTest, KeyMappingRerunsFindKeysWithoutValue) {
  struct Case {
    const char* name;
    bool one_chunk;
    bool two_fields;
    bool repeat = false;
  } cases[] = {
      {"lone", false, false},
      {"chunk", true, false},
      {"lone_two_fields", false, true},
      {"chunk_two_fields", true, true},
      {"chunk_repeat", true, false, true},
      {"chunk_two_fields_repeat", true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path file = folder() / (std::string(k.name) + ".csv");
    const std::string seed = k.two_fields ? "id,code,grp,v\r\n1,7,7,z\r\n" : "id,code,v\r\n1,7,z\r\n";
    write_bytes(file, seed);
    auto c = connect();
    adaptors::CONNECTIONS.clear();
    adaptors::CONNECTIONS.append(c);
    struct Unregister {
      ~Unregister() { adaptors::CONNECTIONS.clear(); }
    } unregister;
    auto t = table_of(*c, k.name);
    ASSERT_TRUE(t);
    t->primary_key_field_name = "id";
    const std::vector<std::string> key =
        k.two_fields ? std::vector<std::string>{"code", "grp"} : std::vector<std::string>{"code"};
    // id, code, grp, v; a missing value is written as an empty cell.
    std::vector<std::array<Value, 4>> rows =
        k.two_fields ? std::vector<std::array<Value, 4>>{{Value(2), Value(), Value(8), Value("a")},
                                                         {Value(3), Value(5), Value(8), Value("c")},
                                                         {Value(4), Value(5), Value(), Value("d")},
                                                         {Value(5), Value(), Value(), Value("e")}}
                     : std::vector<std::array<Value, 4>>{{Value(2), Value(), Value(), Value("a")},
                                                         {Value(3), Value(5), Value(), Value("c")}};
    std::string written = k.two_fields ? seed + "2,,8,a\r\n3,5,8,c\r\n4,5,,d\r\n5,,,e\r\n"
                                       : seed + "2,,a\r\n3,5,c\r\n";
    // The repeats (the last rows): each updates, under its own key's id, the
    // row the record before it made.
    const std::size_t first_repeat = rows.size();
    if (k.repeat && k.two_fields) {
      rows.push_back({Value(6), Value(), Value(8), Value("f")});
      rows.push_back({Value(7), Value(), Value(), Value("g")});
      written = seed + "2,,8,f\r\n3,5,8,c\r\n4,5,,d\r\n5,,,g\r\n";
    } else if (k.repeat) {
      rows.push_back({Value(4), Value(), Value(), Value("e")});
      written = seed + "2,,e\r\n3,5,c\r\n";
    }
    adaptors::OperationOptions o;
    o.stop_check = [] {};
    o.progress_fn = [](int) {};
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      // The third run reads the file afresh, not the rows the writes cached.
      if (run == 3) c->clear_record_caches();
      adaptors::RecordList records;
      for (const auto& r : rows) {
        records.push_back(k.two_fields ? record(t, {{"id", r[0]}, {"code", r[1]}, {"grp", r[2]}, {"v", r[3]}})
                                       : record(t, {{"id", r[0]}, {"code", r[1]}, {"v", r[3]}}));
      }
      if (k.one_chunk) {
        c->upsert_with_key_mapping_actions(t, records, key, adaptors::RecordExistsAction::Update,
                                           adaptors::RecordDoesNotExistAction::Create, o);
      } else {
        for (const auto& r : records) {
          c->upsert_with_key_mapping_actions(t, {r}, key, adaptors::RecordExistsAction::Update,
                                             adaptors::RecordDoesNotExistAction::Create, o);
        }
      }
      for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& report = records[i]->record_report();
        EXPECT_EQ(report.status ? to_string(*report.status) : std::string("none"),
                  to_string(run == 1 && i < first_repeat ? RecordStatus::CREATED : RecordStatus::UPDATED))
            << "record " << i << (report.errors.empty() ? "" : ": " + report.errors.front());
      }
      EXPECT_EQ(read_bytes(file), written);
    }
  }
}

TEST_F(CsvTest, AttachmentsRoundTripAndStayInside) {
  write_bytes(folder() / "Orders.csv", "id,name\r\n42,x\r\nA/..,y\r\n");
  auto c = connect();
  auto orders = table_of(*c, "Orders");
  orders->primary_key_field_name = "id";
  EXPECT_TRUE(c->attachment_extract_methods(*orders).empty());
  EXPECT_EQ(c->attachment_table(), nullptr);
  c->create_attachment_table(true, nullptr);
  EXPECT_EQ(c->attachment_insert_methods(*orders), std::vector<std::string>{"CSV Attachment Table"});
  EXPECT_EQ(read_bytes(folder() / "attachments.csv"),
            "\xEF\xBB\xBF" "entry_id,table_name,file_name,file_size,file_type,file_path\r\n");

  auto records = all_chunks(c->extract(orders))[0];
  ASSERT_EQ(records.size(), 2U);
  Attachment pdf("report.pdf", std::nullopt, "aGVsbG8=", std::string("application/pdf"), 5);
  c->insert_attachment(records[0], pdf, nullptr);
  const fs::path stored = folder() / "attachments" / "Orders" / "42" / "report.pdf";
  EXPECT_EQ(read_bytes(stored), "hello");
  Attachment sneaky("../../evil.txt", std::nullopt, "aGk=", std::string("text/plain"), 2);
  c->insert_attachment(records[1], sneaky, nullptr);
  EXPECT_TRUE(fs::exists(folder() / "attachments" / "Orders" / "A_.." / ".._.._evil.txt"));

  auto fresh = all_chunks(c->extract(orders))[0];
  c->extract_attachment_metadata(fresh);
  ASSERT_TRUE(fresh[0]->attachment_metadata());
  ASSERT_EQ(fresh[0]->attachment_metadata()->size(), 1U);
  const auto meta = fresh[0]->attachment_metadata()->front();
  EXPECT_EQ(meta.file_name, "report.pdf");
  EXPECT_EQ(meta.file_size, std::optional<std::int64_t>(5));
  EXPECT_EQ(meta.url, std::optional<std::string>(stored.string()));
  auto loaded = c->extract_attachment(fresh[0], meta, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->decoded_data(), "hello");

  // Stored paths outside the attachment folder are refused.
  write_bytes(folder() / "secret.txt", "s");
  for (const std::string& url : {(folder() / "secret.txt").string(),
                                (folder() / "attachments" / ".." / "secret.txt").string(), std::string("/etc/passwd")}) {
    AttachmentMetadata outside;
    outside.url = url;
    try {
      (void)c->extract_attachment(fresh[0], outside, nullptr);
      ADD_FAILURE() << url;
    } catch (const FileNotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Attachment path '" + url + "' does not exist.");
    }
  }
  orders->primary_key_field_name.reset();
  EXPECT_THROW(c->insert_attachment(records[0], pdf, nullptr), InvalidValueError);
}


// A last row whose last value opens a quote the file never closes keeps the
// value up to the end of the file, and its record's report tells of it by
// file and line, whether the file is read into the row cache or streamed.
TEST_F(CsvTest, ALastValueLeftInsideAnOpenQuoteIsToldByFileAndLine) {
  // A small file, and one of many blocks with a value of two lines well
  // before its end: its last row starts on line 1 (the header) + the rows
  // before + 1 (that value's second line) + 1.
  constexpr std::size_t kRows = 150000;
  std::string big = "id,name\r\n";
  for (std::size_t i = 1; i <= kRows; ++i) {
    big += std::to_string(i) + (i == 5 ? ",\"a\r\nb\"\r\n" : ",person " + std::to_string(i) + "\r\n");
  }
  big += std::to_string(kRows + 1) + ",\"Bo\r\nb";
  struct Case {
    std::string text;
    std::size_t last_row, last_line;
  };
  const std::vector<Case> cases = {{"id,name\r\n1,Ann\r\n\r\n2,\"Bo\r\nb", 2, 4}, {big, kRows + 1, kRows + 3}};
  const std::string file = (folder() / "open.csv").string();
  for (const Case& kase : cases) {
    write_bytes(folder() / "open.csv", kase.text);
    for (const std::int64_t row_limit : {std::int64_t{1000000}, std::int64_t{1}}) {
      SCOPED_TRACE(std::to_string(kase.last_row) + " rows, row limit " + std::to_string(row_limit));
      set_row_limit(row_limit);
      auto c = connect();
      auto t = text_table("open", {"id", "name"});
      std::vector<RecordPtr> got;
      for (auto& chunk : all_chunks(c->extract(t))) got.insert(got.end(), chunk.begin(), chunk.end());
      ASSERT_EQ(got.size(), kase.last_row);
      EXPECT_TRUE(got[0]->record_report().warnings.empty());
      EXPECT_TRUE(got[kase.last_row - 2]->record_report().warnings.empty());
      EXPECT_EQ(got.back()->data().find("name")->as_string(), "Bo\nb");
      EXPECT_EQ(got.back()->record_report().warnings,
                std::vector<std::string>{"The last row of CSV file '" + file + "' (data row " +
                                         std::to_string(kase.last_row) + ", line " + std::to_string(kase.last_line) +
                                         ") ends inside a quoted value that is never closed; "
                                         "the value was read up to the end of the file."});
    }
  }
}

// A file changed while a streamed read is between its chunks: one cut
// short or written over in place fails the read before the row it could
// not read whole, naming the file; one appended to or replaced by a file
// moved over its path reads whole as it was.
TEST_F(CsvTest, AFileChangedWhileItIsStreamedFailsBeforeTheRowItCut) {
  constexpr int kRows = 200000;
  std::string text = "id,name\n";
  std::vector<std::size_t> starts;  // each data row's offset, from row 1
  for (int i = 1; i <= kRows; ++i) {
    starts.push_back(text.size());
    text += std::to_string(i) + ",person " + std::to_string(i) + "\n";
  }
  const fs::path file = folder() / "people.csv";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string failure;  // empty: the read is whole
  };
  const std::string named = "CSV file '" + file.string() + "' changed while it was read: ";
  // The same rows under other names: a row of it is never a whole one.
  std::string other = text;
  std::replace(other.begin(), other.end(), 'p', 'P');
  const std::vector<Case> cases = {
      {"cut inside a row", [&] { fs::resize_file(file, starts[150000] + 10); },
       named + "it was cut short from " + std::to_string(text.size()) + " to " + std::to_string(starts[150000] + 10) +
           " bytes; the read stopped before data row 150001, and no row from there on was read."},
      {"cut at a row end", [&] { fs::resize_file(file, starts[150000]); },
       named + "it was cut short from " + std::to_string(text.size()) + " to " + std::to_string(starts[150000]) +
           " bytes; the read stopped before data row 150001, and no row from there on was read."},
      {"emptied", [&] { fs::resize_file(file, 0); }, named + "it was cut short from "},
      {"written over in place",
       [&] {
         std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
         out.write(other.data(), static_cast<std::streamsize>(other.size()));
       },
       named + "it was written over ("},
      // What `cp -p` or `rsync --inplace -t` leave: the size and the
      // modification time are those of before.
      {"written over with its times put back",
       [&] {
         const auto then = fs::last_write_time(file);
         {
           std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
           out.write(other.data(), static_cast<std::streamsize>(other.size()));
         }
         fs::last_write_time(file, then);
       },
       named + "it was written over ("},
      // Truncated and written again: longer than it was, it is no append;
      // shorter, but past what was read, it is no cut of the rows before.
      {"written again longer", [&] { write_bytes(file, other + other.substr(8)); }, named + "it was written over ("},
      {"written again shorter",
       [&] { write_bytes(file, other.substr(0, starts[150000])); }, named + "it was written over ("},
      {"appended to", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "200001,person 200001\n"; }, ""},
      {"another moved over it",
       [&] {
         write_bytes(folder() / "other", "id,name\n1,x\n");
         fs::rename(folder() / "other", file);
       },
       ""},
  };
  set_row_limit(10);
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    write_bytes(file, text);
    // A modification time the change is sure to move on from.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
    auto c = connect();
    auto t = text_table("people", {"id", "name"});
    adaptors::ExtractOptions options;
    options.batch_size = 1000;
    auto chunks = c->extract(t, options);
    std::int64_t read = 0, whole = 0;
    auto take = [&](const adaptors::RecordList& chunk) {
      for (const auto& r : chunk) {
        ++read;
        whole += r->data().find("name")->as_string() == "person " + r->data().find("id")->as_string();
      }
    };
    auto first = chunks->next();
    ASSERT_TRUE(first.has_value());
    take(*first);
    kase.change();
    std::string failure;
    try {
      while (auto chunk = chunks->next()) take(*chunk);
    } catch (const OSError& e) {
      failure = e.what();
    }
    EXPECT_EQ(whole, read);
    if (kase.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_GE(read, kRows);
      continue;
    }
    EXPECT_EQ(failure.substr(0, kase.failure.size()), kase.failure);
    const std::string stopped = "the read stopped before data row ";
    const auto at = failure.find(stopped);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no row named: " << failure;
      continue;
    }
    // The rows before that one were read, those of a chunk the failure cut
    // short not given.
    const std::int64_t row = std::stoll(failure.substr(at + stopped.size()));
    EXPECT_GT(row, read) << failure;
    EXPECT_LE(row, read + 1000) << failure;
    EXPECT_LT(read, kRows);
  }
}


// A record read from a table without a key field is named by its data row
// in the file (blank lines not counted), whether cached or streamed; a
// table with a key field names it by its key.
TEST_F(CsvTest, RecordsOfAKeylessTableAreNamedByTheirRow) {
  write_bytes(folder() / "rows.csv", "id,name\r\n10,Ann\r\n\r\n20,Bob\r\n30,Cy\r\n");
  struct Case {
    std::int64_t row_limit;
    const char* key;  // none: keyless
    std::vector<Value> names;
  };
  const std::vector<Case> cases = {
      {10000, nullptr, {Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{3})}},
      {1, nullptr, {Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{3})}},
      {10000, "id", {Value("10"), Value("20"), Value("30")}},
      {1, "id", {Value("10"), Value("20"), Value("30")}},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(std::to_string(kase.row_limit) + (kase.key ? " keyed" : " keyless"));
    set_row_limit(kase.row_limit);
    auto c = connect();
    auto t = text_table("rows", {"id", "name"});
    if (kase.key) t->primary_key_field_name = kase.key;
    std::vector<Value> got;
    for (auto& chunk : all_chunks(c->extract(t))) {
      for (const auto& r : chunk) got.push_back(r->primary_key_value());
    }
    ASSERT_EQ(got.size(), kase.names.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == kase.names[i]) << i << ": " << py_repr(got[i]);
  }
}

// A field the table names that the file's header lacks (a column renamed
// since the table was fetched) fails the read naming the fields and the
// file, cached or streamed, rather than reading no value in every row.
TEST_F(CsvTest, AFieldTheHeaderLacksFailsTheReadNamingItAndTheFile) {
  write_bytes(folder() / "renamed.csv", "id,full_name,town\r\n1,Ann,Rome\r\n2,Bob,Oslo\r\n");
  const std::string expected = "Fields 'name', 'city' of table 'renamed' are not columns of CSV file '" +
                               (folder() / "renamed.csv").string() +
                               "' (its header: 'id', 'full_name', 'town'). Try refreshing the CSV connection cache.";
  for (const std::int64_t row_limit : {std::int64_t{10000}, std::int64_t{1}}) {
    SCOPED_TRACE(row_limit);
    set_row_limit(row_limit);
    auto c = connect();
    auto t = text_table("renamed", {"id", "name", "city"});
    std::string failure;
    try {
      (void)all_chunks(c->extract(t));
    } catch (const ValueError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, expected);
  }
}

// A data row holding a value past its header's last column (fixture made
// by generate.py with python3's csv module) fails every read that meets
// it, naming the file, the row, the line it starts on and the counts:
// discovery, a read from the row cache, a read parsed ahead of the decoding,
// a read one record at a time (after the rows before it), a count by a
// filter, and the keyed read of an update, which then leaves the file as
// it was.
TEST_F(CsvTest, ARowHoldingAValuePastTheHeaderFailsEveryReadNamingItsLine) {
  const Value cases = json::parse(read_bytes(fs::path(VX_FIXTURES_DIR) / "csv_connection" / "wide_cases.json"));
  for (const auto& kase : cases.as_list().items) {
    const auto& m = kase.as_map();
    const std::string name = m.find("name")->as_string();
    SCOPED_TRACE(name);
    const fs::path file = folder() / (name + ".csv");
    const std::string bytes = unhex(m.find("hex")->as_string());
    write_bytes(file, bytes);
    const auto number = [&](const char* key) { return std::to_string(m.find(key)->as_int()); };
    const std::int64_t columns = m.find("columns")->as_int();
    const std::string expected = "Data row " + number("row") + " (line " + number("line") + ") of CSV file '" +
                                 file.string() + "' holds " + number("values") + " values, but its header has " +
                                 number("columns") + (columns == 1 ? " column" : " columns") +
                                 ": a value past the last column belongs to no field, so the row cannot be read.";
    const auto failure_of = [](const std::function<void()>& read) {
      try {
        read();
      } catch (const ValueError& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    };
    auto c = connect();
    EXPECT_EQ(failure_of([&] { c->fetch_tables(true); }), expected) << "discovery";

    auto t = std::make_shared<CSVTable>(name);
    t->encoding = m.find("encoding")->as_string();
    for (const auto& f : m.find("fieldnames")->as_list().items) {
      if (!t->fields.contains(f.as_string())) t->fields.add(make_field(FieldKindId::String, f.as_string()));
    }
    t->primary_key_field_name = m.find("fieldnames")->as_list().items.front().as_string();
    for (const std::int64_t row_limit : {std::int64_t{10000}, std::int64_t{0}}) {
      SCOPED_TRACE(row_limit);  // held in memory, and read from the file
      set_row_limit(row_limit);
      t->clear_cache();
      EXPECT_EQ(failure_of([&] { (void)all_chunks(c->extract(t)); }), expected) << "extract";
      auto every = filter::AtomicStandardQuery::create(c->id, name, t->primary_key_field_name.value_or(""),
                                                       filter::Connective::IsNotNull, std::nullopt, Value());
      EXPECT_EQ(failure_of([&] { (void)c->source_count(t, every); }), expected) << "count by a filter";
    }
    t->clear_cache();
    auto one_by_one = c->record_generator(t);
    std::int64_t before = 0;
    EXPECT_EQ(failure_of([&] {
                while (one_by_one->next()) ++before;
              }),
              expected)
        << "one record at a time";
    EXPECT_EQ(before, m.find("row")->as_int() - 1);

    set_row_limit(10000);
    t->clear_cache();
    adaptors::OperationOptions o;
    o.stop_check = [] {};
    const std::string key = *t->primary_key_field_name;
    EXPECT_EQ(failure_of([&] {
                c->update(t, {record(t, {{key, Value("1")}})}, {record(t, {{key, Value("1")}})}, std::nullopt, o);
              }),
              expected)
        << "update";
    EXPECT_EQ(read_bytes(file), bytes);
    fs::remove(file);
  }
}

}  // namespace
}  // namespace vx::test
