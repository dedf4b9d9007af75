// Record error messages from the texts the drivers of each database write,
// recorded SQL Server and Oracle texts among them.
#include <gtest/gtest.h>

#include "backend/adaptors/database/driver/db_error.hpp"
#include "backend/adaptors/database/error_formatting.hpp"
#include "backend/core/value_map.hpp"

namespace vx::adaptors::database {
namespace {

// Checks the one-line messages built from raw database error text, both by passing text straight
// to format_record_error_text and by passing exceptions to format_record_error. A table
// description and a record supply what the driver's text leaves out: the column's maximum length,
// its type and the value that was sent. The first test runs a list of texts against one shared
// table and record. The later ones take the table, record, label or code away to show which part
// of the message goes with it. Expected strings are compared whole, so a changed space or full
// stop in the wording fails a test.
const char* kLink = "\n(Background on this error at: https://sqlalche.me/e/20/gkpj)";

// Builds the column metadata the formatter looks up by the name found in the error text. The names
// are lower case and the lookup is by exact spelling in these cases: the Oracle text naming "name"
// gets the length 5 and the record's value.
TableInfo people() {
  TableInfo t;
  t.name = "people";
  // Sets just three fields and leaves the rest of ColumnInfo at its defaults. A length of
  // std::nullopt means that the column has no maximum to report.
  auto column = [](const char* name, const char* type, std::optional<int> length) {
    ColumnInfo c;
    c.name = name;
    c.type_text = type;
    c.length = length;
    return c;
  };
  // The length 5 is what becomes "(max length: 5)" for name, and the type texts are repeated as
  // they stand, as in "(type: INTEGER)" for age and "(type: DATE)" for born. Changing a column
  // here changes the expected strings of several cases.
  t.columns = {column("name", "VARCHAR(5)", 5), column("age", "INTEGER", std::nullopt),
               column("born", "DATE", std::nullopt), column("notes", "TEXT", std::nullopt)};
  return t;
}

// One row of the formatter table. The rows are filled by position, so a field added or moved here
// shifts the values in all of them.
struct Case {
  const char* name;
  // Held as std::string rather than a plain pointer because several rows join a literal with the
  // statement block, the link or both.
  std::string text;
  // The numeric code handed over beside the text. The formatter does not pick such a number out of
  // the text itself: the two MariaDB check rows share one text starting with 4025, yet "(MariaDB
  // 4025)" appears just in the row that also passes 4025 here. Oracle codes differ, being read
  // from the text, so those rows leave this empty.
  std::optional<std::int64_t> code;
  // Database name shown before the code, or null for none. With a code and no label the suffix is
  // the bare code, as in "(1265)" or "(ORA-12899)". With a label and no code there is no suffix at
  // all, which is why the SQLite and PostgreSQL not-null rows end without one.
  const char* label;
  const char* expected;
};

// Runs one text per row through the formatter, covering length, range, date, null, duplicate,
// foreign key and check failures, then texts that match no pattern or more than one.
TEST(ErrorFormatting, FormatterTable) {
  const TableInfo table = people();
  // Values chosen to break the columns of people(): 'Alexander' has 9 characters against a limit
  // of 5. The record's value is preferred over a shortened one in the text, so the SQL Server row
  // whose text says 'Alexa' still expects 'Alexander' (length: 9). A date quoted in the text is
  // used as quoted: '1999-02-30 10:00' is expected although the record holds '1999-02-30'.
  ValueMap record{{"name", "Alexander"}, {"age", 300}, {"born", "1999-02-30"}, {"notes", Value()}};
  // The statement and parameter lines that DbError::what() puts after the driver's text. Rows that
  // append it show that a name or expression taken from the first line must stop at the line's
  // end: the unnamed SQLite check must yield 'age >= 0 AND age<150' and nothing of the statement.
  const std::string sql = "\n[SQL: INSERT INTO people (name) VALUES (%s)]\n[parameters: ('Alexander',)]";
  // Rows are grouped by kind of failure, with several databases' wordings in each group. A text no
  // pattern fits comes back trimmed, without its statement and parameter lines and without label
  // or code: the unrecognised row passes 1234 and MySQL, and neither shows. The first Oracle row
  // is such a case, since its table and column names have no dot between them. The Oracle row for
  // CODE names a column that neither the table nor the record has, so its 10 and 12 come from the
  // text.
  const Case cases[] = {
      {"mysql too long", "(1406, \"Data too long for column 'name' at row 1\")" + sql + kLink, 1406, "MySQL",
       "Data too long for column 'name' (max length: 5). Attempted to insert value 'Alexander' (length: 9). (MySQL "
       "1406) More info: https://sqlalche.me/e/20/gkpj"},
      {"oracle too long",
       "ORA-12899: value too large for column \"APP\".\"PEOPLE\"\"NAME\" (actual: 9, maximum: 5)", std::nullopt,
       "Oracle", "ORA-12899: value too large for column \"APP\".\"PEOPLE\"\"NAME\" (actual: 9, maximum: 5)"},
      {"oracle too long matched",
       "ORA-12899: value too large for column \"APP\".\"PEOPLE\".\"name\" (actual: 9, maximum: 5)", std::nullopt,
       "Oracle",
       "Data too long for column 'name' (max length: 5). Attempted to insert value 'Alexander' (length: 9). (Oracle "
       "ORA-12899)"},
      {"oracle too long no value",
       "ORA-12899: value too large for column \"APP\".\"PEOPLE\".\"CODE\" (actual: 12, maximum: 10)", std::nullopt,
       nullptr, "Data too long for column 'CODE' (max length: 10). Attempted to insert value of length 12. (ORA-12899)"},
      {"sql server truncation, no column",
       "('22001', '[22001] [FreeTDS][SQL Server]String or binary data would be truncated. (8152)')", std::nullopt,
       "SQL Server", "String or binary data would be truncated"},
      {"sql server truncation 2628",
       "[22001] String or binary data would be truncated in table 'db.dbo.people', column 'name'. Truncated value: "
       "'Alexa'. (2628)",
       std::nullopt, "SQL Server",
       "Data too long for column 'name' (max length: 5). Attempted to insert value 'Alexander' (length: 9)."},
      {"mysql out of range", "(1264, \"Out of range value for column 'age' at row 1\")", 1264, "MariaDB",
       "Numeric value out of range for column 'age' (type: INTEGER). Attempted to insert value '300'. (MariaDB 1264)"},
      {"oracle overflow", "ORA-01426: numeric overflow", std::nullopt, "Oracle",
       "Numeric overflow: value exceeds the allowed numeric range (Oracle ORA-01426)"},
      {"oracle invalid number", "ORA-01722: invalid number", std::nullopt, "Oracle",
       "Invalid number: a non-numeric value was provided where a number was expected (Oracle ORA-01722)"},
      {"sql server arithmetic", "[22003] Arithmetic overflow error converting expression to data type int. (8115)",
       std::nullopt, "SQL Server", "Arithmetic overflow converting expression to int"},
      {"mysql truncated", "(1265, \"Data truncated for column 'notes' at row 1\")", 1265, nullptr,
       "Data truncated for column 'notes' (1265)"},
      {"mariadb datetime", "(1292, \"Incorrect date value: '1999-02-30' for column `db`.`people`.`born` at row 1\")",
       1292, "MariaDB",
       "Invalid datetime value for column 'born' (type: DATE). Attempted to insert value '1999-02-30'. (MariaDB 1292)"},
      {"mysql datetime classic", "(1292, \"Incorrect datetime value: '1999-02-30 10:00' for column 'born' at row 1\")",
       1292, "MySQL",
       "Invalid datetime value for column 'born' (type: DATE). Attempted to insert value '1999-02-30 10:00'. (MySQL "
       "1292)"},
      {"oracle month", "ORA-01843: not a valid month", std::nullopt, "Oracle",
       "Invalid date: not a valid month (Oracle ORA-01843)"},
      {"sql server date", "[22007] Conversion failed when converting date and/or time from character string. (241)",
       std::nullopt, "SQL Server", "Invalid datetime: conversion failed from character string"},
      {"sql server out of range date",
       "[22007] The conversion of a varchar data type to a datetime data type resulted in an out-of-range value. (242)",
       std::nullopt, nullptr, "Invalid datetime: out-of-range value"},
      {"mysql not null", "(1048, \"Column 'name' cannot be null\")", 1048, "MySQL",
       "Column 'name' cannot be NULL (MySQL 1048)"},
      {"oracle not null", "ORA-01400: cannot insert NULL into (\"APP\".\"PEOPLE\".\"NAME\")", std::nullopt, "Oracle",
       "Column 'NAME' cannot be NULL (Oracle ORA-01400)"},
      {"sql server not null",
       "[23000] Cannot insert the value NULL into column 'name', table 'db.dbo.people'; column does not allow nulls. "
       "INSERT fails. (515)",
       std::nullopt, "SQL Server", "Column 'name' cannot be NULL"},
      {"sqlite not null alone", "NOT NULL constraint failed: people.name", std::nullopt, "SQLite",
       "Column 'name' cannot be NULL"},
      {"sqlite not null with statement", "NOT NULL constraint failed: people.name" + sql, std::nullopt, "SQLite",
       "Column 'name' cannot be NULL"},
      {"postgres not null",
       "null value in column \"name\" of relation \"t\" violates not-null constraint\nDETAIL:  Failing row contains "
       "(3, null)." + sql,
       std::nullopt, "PostgreSQL", "Column 'name' cannot be NULL"},
      {"postgres before 13 not null", "null value in column \"name\" violates not-null constraint", std::nullopt,
       "PostgreSQL", "Column 'name' cannot be NULL"},
      {"mysql duplicate", "(1062, \"Duplicate entry '7' for key 'PRIMARY'\")" + sql, 1062, "MySQL",
       "Duplicate value '7' for key 'PRIMARY' (MySQL 1062)"},
      {"oracle duplicate", "ORA-00001: unique constraint (APP.PK_PEOPLE) violated", std::nullopt, "Oracle",
       "Duplicate value, constraint violated: 'APP.PK_PEOPLE' (Oracle ORA-00001)"},
      {"sql server duplicate",
       "[23000] Violation of PRIMARY KEY constraint 'PK_people'. Cannot insert duplicate key in object 'dbo.people'. "
       "The duplicate key value is (7). (2627)",
       std::nullopt, "SQL Server", "Duplicate value, constraint violated: 'PK_people'"},
      {"sqlite duplicate", "UNIQUE constraint failed: people.id", std::nullopt, "SQLite",
       "Duplicate value, constraint violated: 'people.id'"},
      {"postgres duplicate",
       "duplicate key value violates unique constraint \"people_pkey\"\nDETAIL:  Key (id)=(7) already exists." + sql,
       std::nullopt, "PostgreSQL", "Duplicate value, constraint violated: 'people_pkey'"},
      {"mysql foreign key",
       "(1452, 'Cannot add or update a child row: a foreign key constraint fails (`db`.`orders`, CONSTRAINT "
       "`fk_person` FOREIGN KEY (`person_id`) REFERENCES `people` (`id`))')",
       1452, "MariaDB",
       "Foreign key constraint 'fk_person' violated: column 'person_id' references table 'people' (MariaDB 1452)"},
      {"oracle child record", "ORA-02292: integrity constraint (APP.FK_PERSON) violated - child record found",
       std::nullopt, "Oracle",
       "Foreign key constraint 'APP.FK_PERSON' violated: child record found (Oracle ORA-02292)"},
      {"oracle parent key", "ORA-02291: integrity constraint (APP.FK_PERSON) violated - parent key not found",
       std::nullopt, "Oracle",
       "Foreign key constraint 'APP.FK_PERSON' violated: parent key not found (Oracle ORA-02291)"},
      {"sql server foreign key",
       "[23000] The INSERT statement conflicted with the FOREIGN KEY constraint \"fk_person\". The conflict occurred "
       "in database \"db\", table \"dbo.people\", column 'id'. (547)",
       std::nullopt, "SQL Server", "Foreign key constraint 'fk_person' violated"},
      {"sqlite foreign key", "FOREIGN KEY constraint failed", std::nullopt, "SQLite", "Foreign key constraint violated"},
      {"postgres foreign key",
       "insert or update on table \"orders\" violates foreign key constraint \"orders_person_id_fkey\"", std::nullopt,
       "PostgreSQL", "Foreign key constraint 'orders_person_id_fkey' violated"},
      {"mariadb check", "(4025, 'CONSTRAINT `age_ok` failed for `db`.`people`')", std::nullopt, "MariaDB",
       "Check constraint 'age_ok' violated"},
      {"mariadb check 4025", "(4025, 'CONSTRAINT `age_ok` failed for `db`.`people`')", 4025, "MariaDB",
       "Check constraint 'age_ok' violated (MariaDB 4025)"},
      {"mysql check 3819", "(3819, \"Check constraint 'age_ok' is violated.\")", 3819, "MySQL",
       "Check constraint 'age_ok' violated (MySQL 3819)"},
      {"oracle check", "ORA-02290: check constraint (APP.AGE_OK) violated", std::nullopt, "Oracle",
       "Check constraint 'APP.AGE_OK' violated (Oracle ORA-02290)"},
      {"sql server check",
       "[23000] The INSERT statement conflicted with the CHECK constraint \"age_ok\". The conflict occurred in "
       "database \"db\", table \"dbo.people\", column 'age'. (547)",
       std::nullopt, "SQL Server", "Check constraint 'age_ok' violated"},
      {"sql server check as documented",
       "The INSERT statement conflicted with the CHECK constraint \"CK_t_amount\". The conflict occurred in database "
       "\"db\", table \"dbo.t\", column 'amount'.",
       std::nullopt, "SQL Server", "Check constraint 'CK_t_amount' violated"},
      {"sql server check on update",
       "The UPDATE statement conflicted with the CHECK constraint \"CK_t_amount\". The conflict occurred in database "
       "\"db\", table \"dbo.t\", column 'amount'.",
       std::nullopt, "SQL Server", "Check constraint 'CK_t_amount' violated"},
      {"sqlite check", "CHECK constraint failed: age_ok", std::nullopt, "SQLite", "Check constraint 'age_ok' violated"},
      {"sqlite check with statement", "CHECK constraint failed: age_ok" + sql, std::nullopt, "SQLite",
       "Check constraint 'age_ok' violated"},
      {"sqlite unnamed check", "CHECK constraint failed: age >= 0 AND age<150" + sql, std::nullopt, "SQLite",
       "Check constraint 'age >= 0 AND age<150' violated"},
      {"postgres check", "new row for relation \"people\" violates check constraint \"age_ok\"", std::nullopt,
       "PostgreSQL", "Check constraint 'age_ok' violated"},
      {"unrecognised keeps other lines", "  some failure\nsecond line" + sql + kLink, 1234, "MySQL",
       "some failure\nsecond line\n(Background on this error at: https://sqlalche.me/e/20/gkpj)"},
      {"phrase only in parameters",
       "syntax error\n[SQL: INSERT ...]\n[parameters: (\"Duplicate entry 'x' for key 'k'\", 'ORA-00942')]",
       std::nullopt, "PostgreSQL", "Duplicate value 'x' for key 'k' (PostgreSQL ORA-00942)"},
      {"earliest formatter wins", "Data too long for column 'name'; Duplicate entry '1' for key 'PRIMARY'", std::nullopt,
       nullptr, "Data too long for column 'name' (max length: 5). Attempted to insert value 'Alexander' (length: 9)."},
  };
  for (const auto& c : cases) {
    // A null label must become an empty optional before the call, because building a string_view
    // from a null pointer is undefined behaviour.
    const auto label = c.label ? std::optional<std::string_view>(c.label) : std::nullopt;
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows, and the
    // row's name tells them apart.
    EXPECT_EQ(format_record_error_text(c.text, c.code, &table, &record, label), c.expected) << c.name;
  }
}

// Covers how a long value is shortened and what is left out when the table, the record, the label
// or the code is missing.
TEST(ErrorFormatting, ValueDisplayAndMissingMetadata) {
  // One character over the display limit of 200, so this value must be cut.
  const std::string long_value(201, 'x');
  // Exactly at the limit, so this value must be shown whole and without dots.
  const std::string exact(200, 'y');
  ValueMap record{{"name", long_value}, {"notes", exact}};
  // The value is cut to 200 characters plus "...", while the length still reports the full 201.
  // With no table there is no "(max length: ...)" part, even though the record is there.
  EXPECT_EQ(format_record_error_text("Data too long for column 'name'", 1406, nullptr, &record, "MySQL"),
            "Data too long for column 'name' Attempted to insert value '" + std::string(200, 'x') +
                "...' (length: 201). (MySQL 1406)");
  // With neither code nor label the message ends after the length, with no suffix.
  EXPECT_EQ(format_record_error_text("Data too long for column 'notes'", std::nullopt, nullptr, &record, std::nullopt),
            "Data too long for column 'notes' Attempted to insert value '" + exact + "' (length: 200).");
  // Without a record the sentence about the attempted value is dropped, and the code suffix
  // follows the column name directly.
  EXPECT_EQ(format_record_error_text("Data too long for column 'name'", 1406, nullptr, nullptr, "MySQL"),
            "Data too long for column 'name' (MySQL 1406)");
  // Lengths count characters, not bytes.
  ValueMap wide{{"name", "\xF0\x9F\x98\x80\xC3\xA9"}};
  // The value is 6 bytes long, a four-byte character followed by a two-byte one, and must be
  // reported as length 2.
  EXPECT_EQ(format_record_error_text("Data too long for column 'name'", std::nullopt, nullptr, &wide, std::nullopt),
            "Data too long for column 'name' Attempted to insert value '\xF0\x9F\x98\x80\xC3\xA9' (length: 2).");
  // An Oracle code found anywhere wins over the numeric one.
  EXPECT_EQ(format_record_error_text("(1062, \"Duplicate entry '1' for key 'k'\") ORA-00001", 1062, nullptr, nullptr,
                                     "MySQL"),
            "Duplicate value '1' for key 'k' (MySQL ORA-00001)");
}

// Goes through the exception overload, where the error carries its own code and a flag that
// decides whether the code may appear in the message.
TEST(ErrorFormatting, ErrorCodeComesOnlyFromTheMySqlProtocol) {
  // The code 1062 is followed by true, which lets it into the message as "(MariaDB 1062)". The
  // label comes from the caller and not from the error.
  DbErrorInfo mysql{"(1062, \"Duplicate entry '1' for key 'PRIMARY'\")", "23000", 1062, true, "INSERT", "(1,)"};
  EXPECT_EQ(format_record_error(DbError(mysql), nullptr, nullptr, "MariaDB"),
            "Duplicate value '1' for key 'PRIMARY' (MariaDB 1062)");
  // No numeric code here, just the state "23505". That state is not used as a code, so the
  // expected message has no suffix even though a label is passed.
  DbErrorInfo pg{"duplicate key value violates unique constraint \"t_pkey\"", "23505", std::nullopt, false, "INSERT", ""};
  EXPECT_EQ(format_record_error(DbError(pg), nullptr, nullptr, "PostgreSQL"),
            "Duplicate value, constraint violated: 't_pkey'");
  // A code is present, 2627, but the flag after it is false, so it must stay out of the message.
  DbErrorInfo odbc{"[23000] Violation ... Cannot insert duplicate key (2627)", "23000", 2627, false, "", ""};
  // The text has no quoted constraint name to take, so the general wording is expected in place of
  // a name.
  EXPECT_EQ(format_record_error(DbError(odbc), nullptr, nullptr, "SQL Server"),
            "Duplicate value, unique constraint violated");
  // The exception's own text adds the statement and the parameters on lines of their own, in
  // brackets. This is the layout the formatter has to cope with in the table test above.
  EXPECT_EQ(DbError(mysql).what(),
            std::string("(1062, \"Duplicate entry '1' for key 'PRIMARY'\")\n[SQL: INSERT]\n[parameters: (1,)]"));
  // An exception that is not a DbError has neither code nor statement. Its text is returned with
  // the outer spaces removed, and the call leaves out the table, record and label.
  const std::runtime_error plain("  plain failure  ");
  EXPECT_EQ(format_record_error(plain), "plain failure");
}

}  // namespace
}  // namespace vx::adaptors::database
