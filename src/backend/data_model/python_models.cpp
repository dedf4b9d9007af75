/*
 * Defines the Python model classes that scripts work with and converts tables, fields, records and
 * attachments between them and the C++ models. The classes come from an embedded Python source,
 * run on first use in a namespace that also holds two C++ helpers, and are then looked up by name.
 * Fields and attachments return to C++ through the JSON form their _to_json method gives, while
 * records are read attribute by attribute. These functions handle Python objects, so the caller
 * must hold the interpreter lock.
 */
#include "backend/data_model/python_models.hpp"

#include <Python.h>

#include <string>
#include <utility>

#include <pybind11/eval.h>

#include "backend/core/errors.hpp"
#include "backend/data_model/data_types.hpp"
#include "backend/data_model/field_types.hpp"

namespace vx::pymodels {
namespace {

using python::from_py;
using python::to_py;

// The classes themselves. Constructors take keywords as the C++ models
// name their members; Record runs the same post-construction step as the
// C++ record (every table field present in `data`, the key derived).
constexpr const char* kModelSource = R"PY(
import base64 as _base64


def _copy_default(value):
    return list(value) if isinstance(value, list) else value


class Field:
    """One field of a table with its metadata."""

    type_name = None
    _COMMON = ("name", "label", "description", "default", "required_on_create", "required_on_update",
               "readable", "creatable", "updatable", "queryable", "calculated", "is_primary_key",
               "is_display_field", "allow_conversion_to_choice_field", "context")
    _EXTRA = {}

    def __init__(self, name, label=None, description=None, default=None, required_on_create=False,
                 required_on_update=False, readable=True, creatable=True, updatable=True, queryable=True,
                 calculated=False, is_primary_key=False, is_display_field=False,
                 allow_conversion_to_choice_field=True, context=None, **extra):
        self.name = name
        self.label = label
        self.description = description
        self.default = default
        self.required_on_create = required_on_create
        self.required_on_update = required_on_update
        self.readable = readable
        self.creatable = creatable
        self.updatable = updatable
        self.queryable = queryable
        self.calculated = calculated
        self.is_primary_key = is_primary_key
        self.is_display_field = is_display_field
        self.allow_conversion_to_choice_field = allow_conversion_to_choice_field
        self.context = {} if context is None else context
        for key, value in self._EXTRA.items():
            setattr(self, key, _copy_default(value))
        for key, value in extra.items():
            setattr(self, key, value)

    @classmethod
    def load_from_data(cls, name, label=None, description=None, field_type_name=None, required_on_create=False,
                       required_on_update=False, readable=True, creatable=True, updatable=True, queryable=True,
                       is_primary_key=False, is_display_field=False, custom_types=None,
                       allow_conversion_to_choice_field=True, context=None, calculated=False):
        kind = None
        if custom_types and field_type_name is not None and field_type_name in custom_types:
            kind = custom_types[field_type_name]
            if isinstance(kind, str):
                kind = _KINDS[_kind_name(kind)]
        if kind is None:
            kind = _KINDS[_kind_name(field_type_name)] if field_type_name else StringField
        return kind(name=name, label=label, description=description, required_on_create=required_on_create,
                    required_on_update=required_on_update, readable=readable, creatable=creatable,
                    updatable=updatable, queryable=queryable, calculated=calculated,
                    is_primary_key=is_primary_key, is_display_field=is_display_field,
                    allow_conversion_to_choice_field=allow_conversion_to_choice_field,
                    context={} if not context else context)

    def _to_json(self):
        out = {"type_name": self.type_name}
        for key in self._COMMON:
            out[key] = getattr(self, key, None)
        for key in self._EXTRA:
            out[key] = getattr(self, key, None)
        return out

    def __repr__(self):
        return f"{type(self).__name__}(name={self.name!r})"


def _kind(class_name, type_name, extra):
    return type(class_name, (Field,), {"type_name": type_name, "_EXTRA": extra, "__module__": __name__,
                                       "__doc__": f"A field of the {type_name} kind."})


StringField = _kind("StringField", "String", {"max_length": None})
BooleanField = _kind("BooleanField", "Boolean", {})
IntegerField = _kind("IntegerField", "Integer", {})
NumericField = _kind("NumericField", "Numeric", {})
DateField = _kind("DateField", "Date", {})
TimeField = _kind("TimeField", "Time", {})
DateTimeField = _kind("DateTimeField", "DateTime", {})
DurationField = _kind("DurationField", "Duration", {})
ReferenceField = _kind("ReferenceField", "Reference", {"reference_to": None})
ListField = _kind("ListField", "List", {"reference_to": None})
ChoiceField = _kind("ChoiceField", "Choice", {"values": [], "labels": [], "suggested_choices": False,
                                              "max_length": None})
CurrencyField = _kind("CurrencyField", "Currency", {})
OtherField = _kind("OtherField", "Other", {})
_KINDS = {k.type_name: k for k in (StringField, BooleanField, IntegerField, NumericField, DateField, TimeField,
                                   DateTimeField, DurationField, ReferenceField, ListField, ChoiceField,
                                   CurrencyField, OtherField)}


def _field_from_json(d):
    d = dict(d)
    return _KINDS[d.pop("type_name")](**d)


class Table:
    """A table of a connected system: its name and its fields by name."""

    def __init__(self, name="", fields=None, label=None, description=None, primary_key_field_name=None,
                 display_field=None, id=None, **extra):
        self.name = name
        self.fields = {} if fields is None else fields
        self.label = label
        self.description = description
        self.primary_key_field_name = primary_key_field_name
        self.display_field = display_field
        self.id = id
        for key, value in extra.items():
            setattr(self, key, value)

    def __repr__(self):
        return f"{type(self).__name__}({self.name!r})"


class APITable(Table):
    """A table of a REST connection."""


def _primary_key_name(table):
    name = getattr(table, "primary_key_field_name", None)
    if not name:
        return None
    fields = getattr(table, "fields", None)
    return name if fields is not None and name in fields else None


class Record:
    """One record of a table."""

    def __init__(self, table=None, data=None, primary_key_value=None, context=None, attachment_metadata=None,
                 attachments=None, mapping_variables=None, **extra):
        self.table = table
        self.data = {} if data is None else data
        self.primary_key_value = primary_key_value
        self.context = {} if context is None else context
        self.attachment_metadata = attachment_metadata
        self.attachments = [] if attachments is None else attachments
        self.mapping_variables = {} if mapping_variables is None else mapping_variables
        for key, value in extra.items():
            setattr(self, key, value)
        fields = getattr(table, "fields", None) if table is not None else None
        if fields:
            for key in fields:
                if key not in self.data:
                    self.data[key] = None
        self.set_primary_key_value()

    def set_primary_key_value(self, value=None):
        pk = _primary_key_name(self.table)
        in_data = False
        if value is not None:
            key = value
        elif pk is not None:
            key = None
            if pk in self.data:
                key = self.data[pk]
                in_data = True
            if not key and pk in self.context:
                key = self.context[pk]
                in_data = False
        else:
            key = self.primary_key_value
        self.primary_key_value = key
        if pk is not None and not in_data:
            self.data[pk] = key

    def __repr__(self):
        name = getattr(self.table, "name", None)
        return f"Record(table={name!r}, primary_key_value={self.primary_key_value!r})"


def _record_from_parts(table, data, primary_key_value, context, attachment_metadata, attachments,
                       mapping_variables):
    record = Record.__new__(Record)
    record.table = table
    record.data = data
    record.primary_key_value = primary_key_value
    record.context = context
    record.attachment_metadata = attachment_metadata
    record.attachments = attachments
    record.mapping_variables = mapping_variables
    return record


class AttachmentMetadata:
    """What is known of an attachment before its content is fetched."""

    def __init__(self, file_name, file_type=None, file_size=None, url=None, record_id=None, **extra):
        self.file_name = file_name
        self.file_type = file_type
        self.file_size = file_size
        self.url = url
        self.record_id = record_id
        for key, value in extra.items():
            setattr(self, key, value)

    def _to_json(self):
        return {"record_id": self.record_id, "file_name": self.file_name, "file_type": self.file_type,
                "file_size": self.file_size, "url": self.url}

    def __repr__(self):
        return f"AttachmentMetadata(file_name={self.file_name!r}, url={self.url!r})"


class Attachment:
    """An attachment with its content as base64 bytes."""

    def __init__(self, file_name, base64_data, url=None, file_type=None, file_size=None, record_id=None, **extra):
        if isinstance(base64_data, str):
            base64_data = base64_data.encode("ascii")
        self.file_name = file_name
        self.base64_data = base64_data
        self.url = url
        self.file_type = file_type if file_type else _guess_mimetype(file_name)
        self.file_size = file_size if file_size else len(_base64.b64decode(base64_data))
        self.record_id = record_id
        for key, value in extra.items():
            setattr(self, key, value)

    def decoded_data(self):
        return _base64.b64decode(self.base64_data)

    def base64_string(self):
        return self.base64_data.decode("ascii")

    def _to_json(self):
        data = self.base64_data
        return {"file_name": self.file_name, "file_type": self.file_type, "file_size": self.file_size,
                "url": self.url, "base64_data": data.decode("ascii") if isinstance(data, bytes) else data,
                "record_id": self.record_id}

    def __repr__(self):
        return (f"Attachment(file_name={self.file_name!r}, file_type={self.file_type!r}, "
                f"file_size={self.file_size!r}, url={self.url!r})")


class Variable:
    """A named, typed variable of a project, procedure or step."""

    def __init__(self, name=None, data_type=None, value=None, default_value=None, calculation=None, **extra):
        self.name = name
        self.data_type = data_type
        self.value = value
        self.default_value = default_value
        self.calculation = calculation
        for key, value in extra.items():
            setattr(self, key, value)

    def __repr__(self):
        return f"Variable(name={self.name!r}, value={self.value!r})"
)PY";

// The twelve data types as an enumeration, member names as the registry
// names them, values their stored names.
py::object make_data_types() {
  // Builds the enumeration through Enum's functional form, from a list of name and value pairs.
  // The two lists are matched by position, so names must follow the order in which data_type_names
  // returns the stored names.
  py::list members;
  const char* names[] = {"Boolean", "Integer", "Numeric",  "String", "DateTime", "Date",
                         "Time",    "Duration", "File",    "List",   "Currency", "Other"};
  auto stored = data_type_names();
  // Stopping at the shorter list keeps both lookups in range if the lists ever differ in length.
  for (std::size_t i = 0; i < stored.size() && i < std::size(names); ++i) {
    members.append(py::make_tuple(names[i], std::string(stored[i])));
  }
  py::object enum_class = py::module_::import("enum").attr("Enum");
  // The module is passed explicitly because Enum would otherwise try to work it out from the
  // calling Python frame, and this call comes from C++.
  py::object made = enum_class("DataTypes", members, py::arg("module") = "vexilon.models");
  made.attr("__doc__") = "The twelve value data types.";
  return made;
}

// Fills the namespace that serves as the globals of the embedded source. Functions defined there
// keep this dictionary as their globals and look names up when they are called, so the C++ helpers
// must stay in it under exactly the names the source uses.
py::dict build_classes() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  // Set before the source runs, because class statements and the source's _kind function read
  // __name__ to fill in a class's __module__.
  ns["__name__"] = "vexilon.models";
  // Maps a field type name to the name of one of the field kinds. The Python side uses the result
  // directly as a key into _KINDS, so a name returned here that is missing there would raise a
  // KeyError in load_from_data.
  ns["_kind_name"] = py::cpp_function([](py::object name) -> std::string {
    if (name.is_none()) return "String";
    try {
      return std::string(FieldTypes::fetch_by_type(python::utf8_of(py::str(name))).type_name);
    } catch (const ValueError&) {
      // A native type nobody claims is kept as text.
      return "String";
    }
  });
  // Called by the Python Attachment constructor when no file type is given. A file name of None is
  // treated as empty text.
  ns["_guess_mimetype"] = py::cpp_function([](py::object name) -> std::string {
    return guess_mimetype(name.is_none() ? std::string() : python::utf8_of(py::str(name)));
  });
  // Running the source defines the classes as entries of ns, beside the helpers. It also calls
  // _kind once for each field class, so a mistake in the source shows at the first use of any
  // class and not when a script reaches the faulty part.
  py::exec(kModelSource, ns);
  ns["DataTypes"] = make_data_types();
  return ns;
}

// Accepts a model object or plain data. An object with a _to_json method is replaced by the dict
// that method returns, so a script may hand over either a Field or a dict of the same shape.
Value value_of_json(py::handle object) {
  if (py::hasattr(object, "_to_json")) return from_py(object.attr("_to_json")());
  return from_py(object);
}

// The C++ JSON form of a plain value map, ready for the Python side.
py::object json_to_python(const Value& v) { return to_py(v); }

}  // namespace

// The first call imports Python modules and runs the embedded source, so the interpreter must be
// running by then.
const py::dict& classes() {
  // Made once per interpreter and never released: the interpreter outlives
  // every user of these classes.
  static std::once_flag once;
  static std::atomic<py::dict*> made{nullptr};
  return made_once(once, made, [] { return build_classes(); });
}

// A name the namespace does not hold raises a Python KeyError, which reaches C++ callers as an
// exception.
py::object model_class(const char* name) { return classes()[name]; }

py::object table_to_python(const Table& table) {
  py::dict fields;
  // Each field is converted on its own and stored under the map's key, not under the name inside
  // the field.
  for (const auto& [key, field] : table.fields) fields[python::text_of(key)] = field_to_python(*field);
  // Any type other than APITable becomes a plain Table on the Python side.
  py::object cls = model_class(table.type() == "APITable" ? "APITable" : "Table");
  // Keeps absent text and empty text apart: nullopt becomes None, while an empty string stays an
  // empty string.
  auto text_or_none = [](const std::optional<std::string>& s) -> py::object {
    return s ? py::object(python::text_of(*s)) : py::object(py::none());
  };
  return cls(py::arg("name") = python::text_of(table.name), py::arg("fields") = fields,
             py::arg("label") = text_or_none(table.label), py::arg("description") = text_or_none(table.description),
             py::arg("primary_key_field_name") = text_or_none(table.primary_key_field_name),
             py::arg("display_field") = text_or_none(table.display_field), py::arg("id") = text_or_none(table.id));
}

// Replaces the table's fields with those of the Python table; its name, label and other members
// are not read. Keys pass through str, so a key that is not text is stored under its printed form.
void fields_from_python(py::handle py_table, Table& table) {
  py::object fields = py_table.attr("fields");
  if (!py::isinstance<py::dict>(fields)) throw TypeError("The table's fields must be a dict of Field objects.");
  FieldMap out;
  for (auto [key, field] : fields.cast<py::dict>()) out.set(python::utf8_of(py::str(key)), field_from_python(field));
  // The new fields are collected in out and moved in only after all of them converted, so a bad
  // field leaves the table as it was.
  table.fields = std::move(out);
}

// The JSON form carries the kind in type_name, which _field_from_json takes out to choose the
// class; the other entries become keyword arguments. A String field with max_length 40 becomes
// StringField(max_length=40, ...), where the constructor first sets the kind's default of None and
// then overwrites it with 40.
py::object field_to_python(const Field& field) {
  py::object from_json = classes()["_field_from_json"];
  return from_json(json_to_python(field.to_json()));
}

// Field's _to_json writes the type name, the common attributes and the extras of its kind, so an
// attribute a script added under another name does not come back. The caller owns the returned
// field.
std::unique_ptr<Field> field_from_python(py::handle field) { return Field::from_json(value_of_json(field)); }

// Builds the Python record around a table object the caller already has, so several records can
// share one Python table. It goes through _record_from_parts, which skips the constructor: no
// table fields are filled in and no key is derived, and the script sees the record's data and key
// as they stand.
py::object record_to_python(const Record& record, py::handle py_table) {
  py::object from_parts = classes()["_record_from_parts"];
  py::list metadata;
  // An unset metadata list must reach the script as None and an empty one as an empty list, so the
  // list replaces None only when the record has one.
  py::object metadata_or_none = py::none();
  if (const auto& m = record.attachment_metadata()) {
    for (const auto& item : *m) metadata.append(metadata_to_python(item));
    metadata_or_none = metadata;
  }
  py::list attachments;
  for (const auto& a : record.attachments()) attachments.append(attachment_to_python(a));
  // The arguments are positional and must keep the order of _record_from_parts: table, data, key,
  // context, metadata, attachments, mapping variables. The three maps are copied into new ones
  // first.
  return from_parts(py_table, to_py(Value(std::make_shared<ValueMap>(record.data().to_map()))), to_py(record.primary_key_value()),
                       to_py(Value(std::make_shared<ValueMap>(record.context()))), metadata_or_none, attachments,
                       to_py(Value(std::make_shared<ValueMap>(record.mapping_variables()))));
}

namespace {

// None counts as an empty map, so a script may clear an attribute by setting it to None. Other
// values that are not maps raise a TypeError that names the attribute through what.
ValueMap map_of(py::handle object, const char* what) {
  Value v = from_py(object);
  if (v.is_none()) return {};
  if (!v.is_map()) throw TypeError(std::string("A record's ") + what + " must be a dict.");
  return v.as_map();
}

// Keeps None apart from an empty list, the counterpart of the choice made in record_to_python. Any
// iterable is accepted, since only iteration is used.
std::optional<std::vector<AttachmentMetadata>> metadata_list_of(py::handle object) {
  if (object.is_none()) return std::nullopt;
  std::vector<AttachmentMetadata> out;
  for (py::handle item : object) out.push_back(metadata_from_python(item));
  return out;
}

// Here None and an empty list mean the same, because a record's attachments are a plain vector
// with no unset state.
std::vector<Attachment> attachments_of(py::handle object) {
  std::vector<Attachment> out;
  if (object.is_none()) return out;
  for (py::handle item : object) out.push_back(attachment_from_python(item));
  return out;
}

// Lets an object that lacks an attribute be read as if the attribute were None, which the helpers
// above then turn into an empty or unset value.
py::object attr_or_none(py::handle object, const char* name) {
  return py::getattr(object, name, py::none());
}

// A record's data as a script left it. A float a script took from a JSON
// body also carries the digits the body wrote (`_vx_digits`): a Numeric
// field of the record's table takes the decimal of those digits, where the
// float would keep only the first sixteen or so; any other field the float.
ValueMap data_of(py::handle py_record, const Table* table) {
  py::object data = attr_or_none(py_record, "data");
  // This converts the whole dict first, floats included, and rejects data that is not a map. The
  // loop below only replaces single entries of the result.
  ValueMap map = map_of(data, "data");
  // The digits are looked up on the original Python values, which needs a real dict, and they
  // matter only when a table can say which fields are Numeric.
  if (table == nullptr || !PyDict_Check(data.ptr())) return map;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(data)) {
    // Plain floats cannot carry the digits, so only instances of a float subclass go on. This
    // check comes first because it is cheap and settles most values without an attribute lookup.
    if (!PyFloat_Check(value.ptr()) || PyFloat_CheckExact(value.ptr()) || !PyUnicode_Check(key.ptr())) continue;
    py::object digits = py::getattr(value, "_vx_digits", py::none());
    if (!PyUnicode_Check(digits.ptr())) continue;
    const std::string name = python::utf8_of(key);
    const Field* field = table->fields.find(name);
    if (field == nullptr || field->kind().id != FieldKindId::Numeric) continue;
    Decimal exact;
    // If the body wrote 0.12345678901234567890, the float holds about 0.12345678901234568, while
    // the decimal keeps all twenty places. Digits that do not parse leave the float in the map.
    if (Decimal::try_parse(python::utf8_of(digits), exact)) map.set(Value(name), Value(std::move(exact)));
  }
  return map;
}

}  // namespace

// Writes a script's changes back into an existing record. The record keeps its own table, and the
// table attribute of the Python object is not read. An attribute missing from the object empties
// or unsets the matching part of the record.
void record_from_python(py::handle py_record, Record& record) {
  // The record must already have a table: its fields decide which floats become decimals, and its
  // layout is used to build the new data.
  record.data() = RecordData::from_map(data_of(py_record, record.table().get()), record.table()->record_layout());
  record.context() = map_of(attr_or_none(py_record, "context"), "context");
  record.mapping_variables() = map_of(attr_or_none(py_record, "mapping_variables"), "mapping_variables");
  record.attachment_metadata() = metadata_list_of(attr_or_none(py_record, "attachment_metadata"));
  record.attachments() = attachments_of(attr_or_none(py_record, "attachments"));
  // The key is read last, after the data has been replaced, so the comparison below is made
  // against a record that already holds the script's data.
  Value key = from_py(attr_or_none(py_record, "primary_key_value"));
  // The data holds the key already when the script set it through the
  // record; writing it again only matters for a key set on its own.
  if (!(key == record.primary_key_value())) record.set_primary_key_value(key);
}

// Makes a new C++ record from one a script built. The caller supplies table_of, which turns the
// Python table, or None when the record has none, into the C++ table, and so decides whether known
// tables are reused.
RecordPtr new_record_from_python(py::handle py_record,
                                 const std::function<std::shared_ptr<Table>(py::handle)>& table_of) {
  RecordInit init;
  // The table must be resolved before the data, because data_of needs its fields to tell which are
  // Numeric. A null table is accepted there and leaves floats as floats.
  init.table = table_of(attr_or_none(py_record, "table"));
  init.data = RecordData::from_map(data_of(py_record, init.table.get()));
  init.context = map_of(attr_or_none(py_record, "context"), "context");
  init.mapping_variables = map_of(attr_or_none(py_record, "mapping_variables"), "mapping_variables");
  init.attachment_metadata = metadata_list_of(attr_or_none(py_record, "attachment_metadata"));
  init.attachments = attachments_of(attr_or_none(py_record, "attachments"));
  init.primary_key_value = from_py(attr_or_none(py_record, "primary_key_value"));
  return Record::make(std::move(init));
}

// Runs the Python constructor, which fills gaps: an empty file type is guessed from the file name,
// and a size that is missing or 0 is computed from the content. With the data aGk= and no size,
// the script sees file_size 2.
py::object attachment_to_python(const Attachment& attachment) {
  py::object cls = model_class("Attachment");
  return cls(py::arg("file_name") = python::text_of(attachment.file_name),
                py::arg("base64_data") = py::bytes(attachment.base64_data),
                py::arg("url") = to_py(attachment.url ? Value(*attachment.url) : Value()),
                py::arg("file_type") = to_py(attachment.file_type ? Value(*attachment.file_type) : Value()),
                py::arg("file_size") = to_py(attachment.file_size ? Value(*attachment.file_size) : Value()),
                py::arg("record_id") = to_py(attachment.record_id));
}

// The Python side's _to_json turns the Base64 bytes into text before from_json sees them.
// Attributes outside the six it writes are not carried back.
Attachment attachment_from_python(py::handle attachment) { return Attachment::from_json(value_of_json(attachment)); }

// Unlike for attachments, the Python constructor derives nothing here, so a missing type or size
// stays None and a script can tell that it is not known.
py::object metadata_to_python(const AttachmentMetadata& metadata) {
  py::object cls = model_class("AttachmentMetadata");
  return cls(python::text_of(metadata.file_name),
                py::arg("file_type") = to_py(metadata.file_type ? Value(*metadata.file_type) : Value()),
                py::arg("file_size") = to_py(metadata.file_size ? Value(*metadata.file_size) : Value()),
                py::arg("url") = to_py(metadata.url ? Value(*metadata.url) : Value()),
                py::arg("record_id") = to_py(metadata.record_id));
}

// Takes an AttachmentMetadata object or a dict with the same keys, as value_of_json accepts both.
AttachmentMetadata metadata_from_python(py::handle metadata) {
  return AttachmentMetadata::from_json(value_of_json(metadata));
}

// Instances of subclasses count as records too, and so do records made by _record_from_parts,
// which creates real Record instances without running the constructor. A dict with the same keys
// does not count.
bool is_record(py::handle object) {
  py::object cls = model_class("Record");
  return PyObject_IsInstance(object.ptr(), cls.ptr()) == 1;
}

}  // namespace vx::pymodels
