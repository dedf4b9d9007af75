/*
 * Keeps formula evaluation within limits on time, integer size, item count and memory. The limits
 * are published for the whole process, and a Scope on the evaluating thread takes a snapshot of
 * them, starts the deadline and installs a trace function and an allocation cap. While it lives,
 * the check functions compare an operation's expected size, or the elapsed time, with that
 * snapshot and throw FormulaBoundReached; without an active Scope they return at once. Afterwards
 * Scope::reached tells which limit was hit, even if Python code caught the error.
 */
#include "backend/formula/bounds.hpp"

#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "backend/formula/bounds_internal.hpp"
#include "backend/python/pybind.hpp"
#include "backend/python/python_error.hpp"

namespace vx::formula {

namespace {

std::atomic<std::shared_ptr<const FormulaBounds>>& bounds_slot() {
  // Allocated once and never deleted, so threads still running while the process exits do not find
  // it destroyed.
  static auto* slot = new std::atomic<std::shared_ptr<const FormulaBounds>>();
  return *slot;
}

// Read first, so that a process without bounds (a run's worker, evaluating
// a formula per record) pays one load per evaluation.
std::atomic<bool> g_bounded{false};

}  // namespace

void bound_formulas(const FormulaBounds& bounds) {
  // The limits are stored before the flag is raised, and unbound_formulas lowers the flag before
  // clearing them. A Scope still tests the pointer for null, because flag and pointer are read in
  // two steps.
  bounds_slot().store(std::make_shared<const FormulaBounds>(bounds));
  g_bounded.store(true);
}

void unbound_formulas() {
  g_bounded.store(false);
  bounds_slot().store(nullptr);
}

namespace bounds {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWho = "a formula evaluated by the server";
constexpr double kLog10Of2 = 0.30102999566398120;

// The state of one evaluation. The shared pointer keeps its limits alive if they are replaced or
// removed meanwhile, and timed_out stays set once it is set.
struct Active {
  std::shared_ptr<const FormulaBounds> bounds;
  Clock::time_point deadline;
  unsigned ticks = 0;
  bool timed_out = false;
};

// Points into the State of the Scope active on this thread and is null otherwise; it does not own
// what it points to.
thread_local Active* t_active = nullptr;

std::string count_text(double n) {
  // Infinity, used below for sizes past counting, ends up here too. Smaller counts have at most 18
  // digits and fit the buffer.
  if (!std::isfinite(n) || n >= 1e18) return "more than 10^18";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", n);
  return buffer;
}

std::string time_text(std::chrono::milliseconds t) {
  const auto ms = t.count();
  // Whole seconds are shown as such: 2000 ms reads "2 seconds", while 1500 ms stays "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

std::string time_finding(const FormulaBounds& b) {
  return std::string("it ran longer than the ") + time_text(b.max_time) + " " + kWho + " may take.";
}

bool overdue(Active& a) {
  // The clock is read only on every 64th call, to keep the check cheap at each traced line. Expiry
  // may thus be noticed up to 63 calls late; the calls in between repeat the last answer.
  if ((++a.ticks & 63U) != 0) return a.timed_out;
  if (Clock::now() >= a.deadline) a.timed_out = true;
  return a.timed_out;
}

// Python code that a formula calls (a function file's loop) is stopped at
// its next line once the time is up, and at every line after: code that
// catches the error gets it again.
int trace_time(PyObject* /*obj*/, PyFrameObject* /*frame*/, int /*what*/, PyObject* /*arg*/) {
  // Returning -1 with an error set makes Python raise that error in the traced code.
  Active* a = t_active;
  if (a == nullptr || !overdue(*a)) return 0;
  PyErr_SetString(PyExc_TimeoutError, time_finding(*a->bounds).c_str());
  return -1;
}

// Digits of an integer of `bits` bits, at most.
double digits_of_bits(double bits) { return std::floor(bits * kLog10Of2) + 1; }

double bits_of(py::handle v) {
  const std::size_t bits = _PyLong_NumBits(v.ptr());
  // A count too large for size_t is reported as -1 with an error set. The error is cleared so that
  // it does not surface in a later Python call, and infinity exceeds every limit.
  if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(bits);
}

[[noreturn]] void too_many_digits(const std::string& what, double digits, const FormulaBounds& b) {
  throw FormulaBoundReached(what + " would make an integer of about " + count_text(digits) +
                            " digits, more than the " + std::to_string(b.max_integer_digits) + " digits " + kWho +
                            " may make.");
}

// An integer as the message shows it: its digits when short, else its size.
std::string shown_integer(py::handle v) {
  // Below 200 bits a number has at most 60 digits, short enough for a message; converting a huge
  // one to decimal would be slow in itself.
  if (bits_of(v) < 200) {
    PyObject* text = PyObject_Repr(v.ptr());
    if (text != nullptr) return python::utf8_of(py::reinterpret_steal<py::object>(text));
    PyErr_Clear();
  }
  return "an integer of about " + count_text(digits_of_bits(bits_of(v))) + " digits";
}

// Subclasses count as well, bool among them, which fits Python, where "ab" * True is a valid
// repetition.
bool is_int(py::handle v) { return PyLong_Check(v.ptr()) != 0; }

// A whole number's value as a double, infinity when past a double.
double as_double(py::handle v) {
  const double d = PyLong_AsDouble(v.ptr());
  // -1.0 is also the honest value of the integer -1, so only a pending error tells an overflow
  // apart.
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return _PyLong_Sign(v.ptr()) < 0 ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
  }
  return d;
}

const FormulaBounds* active_bounds() { return t_active != nullptr ? t_active->bounds.get() : nullptr; }

void check_repetition(py::handle sequence, py::handle times, const FormulaBounds& b) {
  const double n = as_double(times);
  // Repeating once, not at all or a negative number of times cannot make the sequence larger.
  if (!(n > 1)) return;
  PyObject* s = sequence.ptr();
  double length = 0;
  double unit = 1;
  const char* kind = nullptr;
  if (PyUnicode_Check(s)) {
    length = static_cast<double>(PyUnicode_GET_LENGTH(s));
    // The kind is the storage width of a character, 1, 2 or 4 bytes. A text of 1000 characters at
    // width 2 repeated 500 times comes to 1000 * 2 * 500 = 1000000 bytes.
    unit = static_cast<double>(PyUnicode_KIND(s));
    kind = "a text of ";
  } else if (PyBytes_Check(s) || PyByteArray_Check(s)) {
    length = static_cast<double>(PyObject_Length(s));
    kind = "bytes of ";
  } else if (PyList_Check(s) || PyTuple_Check(s)) {
    // Lists and tuples are limited by their number of items and return before the byte limit; the
    // repeated items are references, not copies.
    const double items = static_cast<double>(PyObject_Length(s)) * n;
    if (items > static_cast<double>(b.max_items)) {
      throw FormulaBoundReached(std::string("repeating ") + (PyList_Check(s) ? "a list" : "a tuple") + " of " +
                                count_text(static_cast<double>(PyObject_Length(s))) + " items " + count_text(n) +
                                " times would make " + count_text(items) + " items, more than the " +
                                std::to_string(b.max_items) + " items one list or tuple of " + kWho + " may hold.");
    }
    return;
  } else {
    return;
  }
  const double bytes = length * unit * n;
  if (bytes > static_cast<double>(b.max_value_bytes)) {
    throw FormulaBoundReached(std::string("repeating ") + kind + count_text(length) +
                              (PyUnicode_Check(s) ? " characters " : " bytes ") + count_text(n) +
                              " times would make " + count_text(bytes) + " bytes, more than the " +
                              std::to_string(b.max_value_bytes) + " bytes one value of " + kWho + " may hold.");
  }
}

// Built-in pow, as formulas call it.
PyObject* builtin_pow() {
  // Looked up each time, without a once-guard: a thread holding the GIL
  // must never wait for another thread. The lookup neither imports nor
  // hands the GIL over.
  PyObject* builtins = PyEval_GetBuiltins();
  return builtins != nullptr ? PyDict_GetItemString(builtins, "pow") : nullptr;
}

// The argument at `position`, or given by keyword `name`; null when absent.
PyObject* argument(py::handle args, py::handle kwargs, Py_ssize_t position, const char* name) {
  if (PyTuple_GET_SIZE(args.ptr()) > position) return PyTuple_GET_ITEM(args.ptr(), position);
  if (!kwargs || kwargs.is_none()) return nullptr;
  PyObject* found = PyDict_GetItemString(kwargs.ptr(), name);
  return found;
}

}  // namespace

struct Scope::State {
  Active active;
  python::AllocationCap cap;
  // b is copied into active and not moved, because the deadline and the cap still read the limits
  // through it.
  explicit State(std::shared_ptr<const FormulaBounds> b)
      : active{b, Clock::now() + b->max_time}, cap(b->max_value_bytes) {}
};

Scope::Scope() {
  // A Scope opened inside another stays empty, so the outer deadline and cap go on counting and
  // its end does not switch them off.
  if (t_active != nullptr || !g_bounded.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const FormulaBounds> b = bounds_slot().load();
  if (!b) return;
  state_ = std::make_unique<State>(std::move(b));
  t_active = &state_->active;
  PyEval_SetTrace(trace_time, nullptr);
}

Scope::~Scope() {
  // Only the Scope that set up the tracing takes it down. The body runs before state_ is
  // destroyed, so t_active is cleared while its target still exists.
  if (!state_) return;
  PyEval_SetTrace(nullptr, nullptr);
  t_active = nullptr;
}

std::optional<std::string> Scope::reached() const {
  if (!state_) return std::nullopt;
  const FormulaBounds& b = *state_->active.bounds;
  // A refused allocation is reported ahead of the time limit when both occurred. Neither answer
  // reads the clock again; they rest on what was recorded during the evaluation.
  if (const std::size_t refused = state_->cap.refused(); refused != 0) {
    return "it asked for " + count_text(static_cast<double>(refused)) + " bytes of memory at once, more than the " +
           std::to_string(b.max_value_bytes) + " bytes one value of " + std::string(kWho) + " may hold.";
  }
  if (state_->active.timed_out) return time_finding(b);
  return std::nullopt;
}

// The counterpart of trace_time for C++ callers: it shares the same tick counter, but throws
// instead of setting a Python error.
void check_time() {
  Active* a = t_active;
  if (a == nullptr || !overdue(*a)) return;
  throw FormulaBoundReached(time_finding(*a->bounds));
}

void check_product(py::handle left, py::handle right) {
  const FormulaBounds* b = active_bounds();
  if (b == nullptr) return;
  const bool left_int = is_int(left);
  const bool right_int = is_int(right);
  if (left_int && right_int) {
    // The bit counts of the factors add up to the size of the product. For 999 * 999 that is 10 +
    // 10 = 20 bits, giving floor(6.02) + 1 - 1 = 6 digits, as in 998001. Taking one off keeps the
    // estimate for nonzero factors from exceeding the real count.
    const double digits = digits_of_bits(bits_of(left) + bits_of(right)) - 1;
    if (digits > static_cast<double>(b->max_integer_digits)) {
      too_many_digits("multiplying " + shown_integer(left) + " by " + shown_integer(right), digits, *b);
    }
    return;
  }
  // The count may stand on either side, as 3 * "ab" and "ab" * 3 mean the same.
  if (right_int) check_repetition(left, right, *b);
  if (left_int) check_repetition(right, left, *b);
}

void check_call(py::handle function, py::handle args, py::handle kwargs) {
  const FormulaBounds* b = active_bounds();
  if (b == nullptr) return;
  if (function.ptr() != builtin_pow()) return;
  PyObject* base = argument(args, kwargs, 0, "base");
  PyObject* exp = argument(args, kwargs, 1, "exp");
  PyObject* mod = argument(args, kwargs, 2, "mod");
  // With a modulus the result is smaller than the modulus.
  if (base == nullptr || exp == nullptr || (mod != nullptr && mod != Py_None)) return;
  if (!is_int(base) || !is_int(exp)) return;
  const double e = as_double(exp);
  // Exponents of 1 or less do not make the integer grow.
  if (!(e > 1)) return;
  const double bits = bits_of(base);
  double log10_base = 0;
  // Up to 53 bits the base is exact as a double, so its logarithm is accurate; 0, 1 and -1 never
  // grow and are let through. A larger base is rounded down to a power of two, which keeps the
  // estimate low.
  if (bits <= 53) {
    const double magnitude = std::fabs(as_double(base));
    if (magnitude <= 1) return;
    log10_base = std::log10(magnitude);
  } else {
    log10_base = (bits - 1) * kLog10Of2;
  }
  // For pow(2, 10) this is floor(10 * 0.301) + 1 = 4 digits, as in 1024.
  const double digits = std::floor(e * log10_base) + 1;
  if (digits > static_cast<double>(b->max_integer_digits)) {
    too_many_digits("pow(" + shown_integer(base) + ", " + shown_integer(exp) + ")", digits, *b);
  }
}

void check_result(py::handle result) {
  const FormulaBounds* b = active_bounds();
  // A range stores only its ends and step, so it is cheap to make and can be measured afterwards,
  // before anything walks through it.
  if (b == nullptr || !PyRange_Check(result.ptr())) return;
  Py_ssize_t n = PyObject_Length(result.ptr());
  double items = static_cast<double>(n);
  // A length past Py_ssize_t raises an error instead of returning a number; it is cleared and
  // counted as infinite, so the range is refused.
  if (n < 0) {
    PyErr_Clear();
    items = std::numeric_limits<double>::infinity();
  }
  if (items > static_cast<double>(b->max_items)) {
    throw FormulaBoundReached("the range would hold " + count_text(items) + " items, more than the " +
                              std::to_string(b->max_items) + " items one range, list or tuple of " + kWho +
                              " may hold.");
  }
}

}  // namespace bounds

}  // namespace vx::formula
