/*
 * Checks the registry of data types: its order, the lookups by name, value class and field kind,
 * the reading of a stored type, and the table of which types may stand in for others. The types
 * are shared objects with fixed addresses, so the tests compare pointers. A lookup that finds
 * nothing throws a ValueError unless the caller gives a fallback, which is then returned.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backend/core/value_map.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/data_type_testing.hpp"

namespace {

using vx::Value;
using vx::DataType;
using vx::DataTypes;
using vx::FieldKindId;
using vx::ValueClass;

// Runs a lookup and gives back the type's name, "null" for a null pointer, or "!Kind: message" for
// an error, so found and refused cases fit in one table. Only vx::Error is caught; any other
// exception fails the test.
std::string name_or_error(const std::function<const DataType*()>& op) {
  try {
    const DataType* t = op();
    return t ? std::string(t->name()) : "null";
  } catch (const vx::Error& e) {
    return std::string("!") + e.kind() + ": " + e.what();
  }
}

TEST(DataTypes, RegistryOrderNamesClassesAndFields) {
  auto all = DataTypes::literal_values();
  // ASSERT and not EXPECT: the loop below indexes twelve entries, and a shorter list would be read
  // past its end.
  ASSERT_EQ(all.size(), 12u);
  const char* names[] = {"boolean", "integer", "numeric", "string", "datetime", "date",
                         "time",    "duration", "file",   "list",   "currency", "other"};
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(all[i]->name(), names[i]);
    EXPECT_EQ(vx::py_repr(all[i]->model_json()), std::string("{'name': '") + names[i] + "'}");
  }
  // The list holds the same objects that the named accessors return, so types can be compared by
  // address.
  EXPECT_EQ(all[4], &DataTypes::DateTime());
  // These two gaps matter to the lookups: a search for no field kind finds file, and a search for
  // no class finds other.
  EXPECT_EQ(DataTypes::File().field(), std::nullopt);
  EXPECT_EQ(DataTypes::Other().py_class(), std::nullopt);
  EXPECT_EQ(DataTypes::Currency().field(), FieldKindId::Currency);
}

TEST(DataTypes, FetchByName) {
  const DataType* fallback = &DataTypes::String();
  // Case is ignored, but blanks are not trimmed: "currency " is refused, and the message quotes it
  // as given.
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_name("Currency"); }), "currency");
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_name("DATETIME"); }), "datetime");
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_name("currency "); }),
            "!ValueError: Invalid data type name 'currency '.");
  EXPECT_EQ(DataTypes::fetch_by_name("money", fallback), fallback);
  EXPECT_EQ(DataTypes::fetch_by_name("datetime"), DataTypes::fetch_by_name("datetime"));
}

TEST(DataTypes, FetchByClass) {
  const DataType* fallback = &DataTypes::String();
  struct Case {
    std::optional<ValueClass> cls;
    const char* expected;
  } cases[] = {
      {ValueClass::Boolean, "boolean"},
      {ValueClass::Integer, "integer"},
      {ValueClass::DateTime, "datetime"},
      {ValueClass::Date, "date"},
      {ValueClass::Float, "numeric"},
      {ValueClass::Attachment, "file"},
      {ValueClass::Price, "currency"},
      {std::nullopt, "other"},
      {ValueClass::Map, "!ValueError: No data type matches the given class '<class 'dict'>' and no fallback provided."},
  };
  // A float finds numeric, and DateTime and Date are kept apart. A map has no type of its own, so
  // it is an error without a fallback.
  for (const auto& c : cases) EXPECT_EQ(name_or_error([&] { return DataTypes::fetch_by_class(c.cls); }), c.expected);
  // The fallback is used just when nothing matches; a float still gives numeric.
  EXPECT_EQ(DataTypes::fetch_by_class(ValueClass::Float, fallback), &DataTypes::Numeric());
  EXPECT_EQ(DataTypes::fetch_by_class(ValueClass::Tuple, fallback), fallback);
}

TEST(DataTypes, FetchByFieldClass) {
  const DataType* fallback = &DataTypes::String();
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_field_class(std::nullopt); }), "file");
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_field_class(FieldKindId::Numeric); }), "numeric");
  EXPECT_EQ(name_or_error([] { return DataTypes::fetch_by_field_class(FieldKindId::Reference); }),
            "!ValueError: No data type matches the given field type 'ReferenceField'.");
  EXPECT_EQ(DataTypes::fetch_by_field_class(FieldKindId::Choice, fallback), fallback);
}

TEST(DataTypes, ReadingAStoredType) {
  Value m = Value::map();
  m.as_map().set("name", "integer");
  EXPECT_EQ(&vx::data_type_from_json(m), &DataTypes::Integer());
  // A stored name has to match exactly, so "Integer" is refused here although fetch_by_name
  // ignores case.
  for (const char* bad : {"Integer", "money"}) {
    Value b = Value::map();
    b.as_map().set("name", bad);
    EXPECT_THROW((void)vx::data_type_from_json(b), vx::ValueError) << bad;
  }
  // A map with no name at all fails with the same kind of error as a wrong name.
  EXPECT_THROW((void)vx::data_type_from_json(Value::map()), vx::ValueError);
}

TEST(DataTypes, Compatibility) {
  struct Case {
    const char* source;
    const char* target;
    bool expected;
  } cases[] = {
      {"boolean", "integer", true},  {"integer", "boolean", false}, {"string", "integer", false},
      {"currency", "integer", true}, {"date", "time", false},       {"datetime", "time", true},
      {"file", "file", false},       {"Integer", "integer", false}, {"list", "string", true},
      {"other", "other", true},      {"duration", "numeric", false}, {"numeric", "integer", true},
      {"time", "datetime", true},    {"string", "string", true},    {"nothing", "string", false},
  };
  // The relation has a direction: boolean fits integer, but integer does not fit boolean. Nor is a
  // type always compatible with itself, as file to file shows. Names are compared as written, and
  // an unknown name gives false rather than an error.
  for (const auto& c : cases)
    EXPECT_EQ(vx::data_types_compatible(c.source, c.target), c.expected) << c.source << " -> " << c.target;
}

}  // namespace
