#pragma once
// The data-model classes as Python code sees them (formula function files,
// adaptor scripts): Record, Field with its thirteen kinds and
// load_from_data, Table and APITable, Attachment, AttachmentMetadata,
// Variable and DataTypes. They are plain Python classes, made once per
// interpreter; the C++ models stay the stored form. Objects cross by copy:
// a C++ object becomes a new Python object, and what Python code built or
// changed is read back into C++, where the C++ models validate it (a
// Python Field becomes a C++ field through its JSON form, so a bad kind
// name or value fails there).
//
// A private header of the modules that work on Python objects directly:
// every function expects the caller to hold the GIL.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "backend/data_model/attachment.hpp"
#include "backend/data_model/fields.hpp"
#include "backend/data_model/record.hpp"
#include "backend/data_model/table.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/pybind.hpp"

namespace vx::pymodels {

namespace py = pybind11;

// `*slot`, made by `make` on first use and kept for good. The GIL is given
// up while waiting for another thread's making, and `make` runs with it,
// so a thread that holds the GIL never blocks a maker that needs it back.
template <class T, class Make>
T& made_once(std::once_flag& once, std::atomic<T*>& slot, Make make) {
  if (T* made = slot.load(std::memory_order_acquire)) return *made;
  python::GilRelease release;
  std::call_once(once, [&] {
    python::Gil gil;
    slot.store(new T(python::translate_errors(make)), std::memory_order_release);
  });
  return *slot.load(std::memory_order_acquire);
}

// The namespace (a dict) holding the classes under their names.
[[nodiscard]] const py::dict& classes();
[[nodiscard]] py::object model_class(const char* name);

// A new Python table (APITable for REST tables, Table otherwise) with the
// table's name, labels, key names and a copy of its fields.
[[nodiscard]] py::object table_to_python(const Table& table);
// Replaces `table.fields` with the Python table's `fields` (a dict of
// Field objects or their JSON forms), each checked by the C++ field model.
void fields_from_python(py::handle py_table, Table& table);

[[nodiscard]] py::object field_to_python(const Field& field);
[[nodiscard]] std::unique_ptr<Field> field_from_python(py::handle field);

// A Python record of `py_table` holding copies of the record's members.
[[nodiscard]] py::object record_to_python(const Record& record, py::handle py_table);
// Writes the Python record's data, primary key value, context, attachment
// metadata, attachments and mapping variables into `record`.
void record_from_python(py::handle py_record, Record& record);
// A new C++ record from a Python one; `table_of` gives the C++ table for
// the Python record's table (throws when there is none).
[[nodiscard]] RecordPtr new_record_from_python(py::handle py_record,
                                               const std::function<std::shared_ptr<Table>(py::handle)>& table_of);

[[nodiscard]] py::object attachment_to_python(const Attachment& attachment);
[[nodiscard]] Attachment attachment_from_python(py::handle attachment);
[[nodiscard]] py::object metadata_to_python(const AttachmentMetadata& metadata);
[[nodiscard]] AttachmentMetadata metadata_from_python(py::handle metadata);

// True for an instance of the Python Record class (or a subclass).
[[nodiscard]] bool is_record(py::handle object);

}  // namespace vx::pymodels
