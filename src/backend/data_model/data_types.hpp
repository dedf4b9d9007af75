#pragma once
// The twelve value data types (boolean, integer, numeric, string, datetime,
// date, time, duration, file, list, currency, other): how a value of each is
// recognised, read from text and other forms, written as text and put into
// JSON, and which type may be converted into which.
//
// Types hold no state besides their name; the registry's shared instances
// may be used from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/core/iso_duration.hpp"
#include "backend/core/value.hpp"
#include "backend/data_model/fields.hpp"

namespace vx {

// The classes of the value model, as data types name and look them up.
enum class ValueClass : std::uint8_t {
  Boolean,
  Integer,
  Float,
  Decimal,
  String,
  Bytes,
  DateTime,
  Date,
  Time,
  Duration,
  List,
  Tuple,
  Map,
  Price,
  Attachment,
  NoneType,
};
// "<class 'int'>", ...
[[nodiscard]] std::string value_class_repr(ValueClass cls);
// An instance-of test: a boolean is also an integer, a date-time also a date.
[[nodiscard]] bool is_instance(const Value& v, ValueClass cls);

// Where a value comes from, for the one decoding that touches the disk.
enum class ValueOrigin : std::uint8_t {
  RecordData,   // cells, responses, anything a connected system sent
  UserSetting,  // a value the user typed into a variable or mapping
};

class DataType {
 public:
  virtual ~DataType() = default;

  [[nodiscard]] virtual std::string_view name() const noexcept = 0;
  [[nodiscard]] virtual std::string_view description() const noexcept = 0;
  // nullopt: no value class (the other type).
  [[nodiscard]] virtual std::optional<ValueClass> py_class() const noexcept = 0;
  // nullopt: no field kind (the file type).
  [[nodiscard]] virtual std::optional<FieldKindId> field() const noexcept = 0;

  [[nodiscard]] virtual bool validate(const Value& value) const;
  // nullopt only where a type's text form is None (an attachment without url).
  [[nodiscard]] virtual std::optional<std::string> str_encode(const Value& value) const;
  [[nodiscard]] virtual Value str_decode(const Value& string_value) const;
  [[nodiscard]] virtual Value to_json(const Value& value) const;

  // The stored form: {"name": "<name>"}.
  [[nodiscard]] Value model_json() const;

  // The interface's default text form: "" for None, else Python's str().
  [[nodiscard]] static std::string default_encode(const Value& value);
};

#define VX_DATA_TYPE_HEAD(Class, Name, Desc)                                                 \
  class Class final : public DataType {                                                      \
   public:                                                                                   \
    static constexpr std::string_view kName = Name;                                          \
    [[nodiscard]] std::string_view name() const noexcept override { return kName; }          \
    [[nodiscard]] std::string_view description() const noexcept override { return Desc; }    \
    [[nodiscard]] std::optional<ValueClass> py_class() const noexcept override;              \
    [[nodiscard]] std::optional<FieldKindId> field() const noexcept override;

VX_DATA_TYPE_HEAD(BooleanType, "boolean", "Boolean data type")
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
};

VX_DATA_TYPE_HEAD(IntegerType, "integer", "Integer data type")
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
};

VX_DATA_TYPE_HEAD(NumericType, "numeric", "Numeric data type")
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
};

VX_DATA_TYPE_HEAD(StringType, "string", "String data type")
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
};

VX_DATA_TYPE_HEAD(DateTimeType, "datetime", "Date and time data type")
  [[nodiscard]] bool validate(const Value& value) const override;
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  // str_decode, which also puts into `unread_zone` the zone name of a text
  // that names one the free-form reading does not read (see
  // parse_free_date), and leaves it empty otherwise.
  [[nodiscard]] Value str_decode(const Value& string_value, std::string& unread_zone) const;
  [[nodiscard]] static std::string encode(const Value& value);
  // Unix seconds, milliseconds or microseconds (by digit count) as a local
  // date-time without offset; nullopt when the text holds no such number.
  [[nodiscard]] static std::optional<DateTime> get_by_epoch(std::string_view text);
};

VX_DATA_TYPE_HEAD(DateType, "date", "Date data type")
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  [[nodiscard]] static std::string encode(const Value& value);
};

VX_DATA_TYPE_HEAD(TimeType, "time", "Time data type")
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  [[nodiscard]] static std::string encode(const Value& value);
};

VX_DATA_TYPE_HEAD(DurationType, "duration", "Duration data type")
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  [[nodiscard]] static std::string encode(const Value& value);
  // Years as 365 days, months as 30.44 days, weeks as 7 days.
  [[nodiscard]] static Duration parse_isoduration(const IsoDuration& duration);
};

VX_DATA_TYPE_HEAD(FileType, "file", "Type for files and attachments")
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  // Text from record data never names a local file; see the origin overload.
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  // Text the user set may name a local file, which must be an existing
  // regular file; the attachment is read from it.
  [[nodiscard]] Value str_decode(const Value& string_value, ValueOrigin origin) const;
};

VX_DATA_TYPE_HEAD(ListType, "list", "List data type")
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  [[nodiscard]] static std::string encode(const Value& value);
};

VX_DATA_TYPE_HEAD(CurrencyType, "currency",
                  "Currency data type that uses NormalisedPrice for internal representation")
  [[nodiscard]] bool validate(const Value& value) const override;
  [[nodiscard]] std::optional<std::string> str_encode(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
  [[nodiscard]] Value to_json(const Value& value) const override;
};

VX_DATA_TYPE_HEAD(OtherType, "other", "Useful class for higher-level data types - e.g. Dictionary, Connection, etc.")
  [[nodiscard]] bool validate(const Value& value) const override;
  [[nodiscard]] Value str_decode(const Value& string_value) const override;
};

#undef VX_DATA_TYPE_HEAD

// The registry: one shared instance of each type, in this order.
class DataTypes {
 public:
  static const BooleanType& Boolean();
  static const IntegerType& Integer();
  static const NumericType& Numeric();
  static const StringType& String();
  static const DateTimeType& DateTime();
  static const DateType& Date();
  static const TimeType& Time();
  static const DurationType& Duration();
  static const FileType& File();
  static const ListType& List();
  static const CurrencyType& Currency();
  static const OtherType& Other();

  // The twelve shared instances in registry order.
  [[nodiscard]] static std::span<const DataType* const> literal_values();

  // Case-insensitive; fallback when none matches, else vx::ValueError.
  [[nodiscard]] static const DataType* fetch_by_name(std::string_view name, const DataType* fallback = nullptr);
  // Exact class; nullopt finds the other type; Float finds numeric.
  [[nodiscard]] static const DataType* fetch_by_class(std::optional<ValueClass> cls,
                                                      const DataType* fallback = nullptr);
  // Exact field kind; nullopt finds the file type.
  [[nodiscard]] static const DataType* fetch_by_field_class(std::optional<FieldKindId> kind,
                                                            const DataType* fallback = nullptr);
};

// The twelve names a stored data type may carry, in registry order.
[[nodiscard]] std::span<const std::string_view> data_type_names();
// Reads a data type stored inside another record ({"name": "integer"}); the
// name must match exactly. Throws vx::ValueError otherwise.
[[nodiscard]] const DataType& data_type_from_json(const Value& v);
// Whether a value of the source type may be converted to the target type.
[[nodiscard]] bool data_types_compatible(std::string_view source_type, std::string_view target_type);
// float(value), as Python reads numbers and number texts: ValueError for a
// text that is no number, TypeError for a value of another kind.
[[nodiscard]] double float_conversion(const Value& v);

}  // namespace vx
