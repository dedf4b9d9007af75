#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/pytext.hpp"
#include "backend/core/value_map.hpp"
#include "backend/python/call.hpp"
#include "backend/python/conversion.hpp"
#include "backend/python/gil.hpp"
#include "backend/python/python_error.hpp"
#include "python_test_support.hpp"

namespace vx::python {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 300;

const char* kTrackedSource =
    "import threading\n"
    "made = 0\n"
    "dropped = 0\n"
    "lock = threading.Lock()\n"
    "class Tracked:\n"
    "    def __init__(self, n):\n"
    "        global made\n"
    "        self.items = [n, str(n), {'n': n}]\n"
    "        with lock:\n"
    "            made += 1\n"
    "    def __del__(self):\n"
    "        global dropped\n"
    "        with lock:\n"
    "            dropped += 1\n"
    "def work(n):\n"
    "    if n % 7 == 0:\n"
    "        raise ValueError(f'seven {n}')\n"
    "    return sum(range(n % 50)) + len(str(n))\n";

int expected_work(int n) {
  int total = 0;
  for (int i = 0; i < n % 50; ++i) total += i;
  return total + static_cast<int>(std::to_string(n).size());
}

// Many threads at once: each takes the GIL for short pieces of work, makes
// objects, hands them to other threads that drop them without the GIL,
// copies references without the GIL, and waits on a C++ lock with the GIL
// given up. None of it may deadlock, crash or lose a reference.
TEST(PythonThreads, ManyThreadsWorkInPythonAtOnce) {
  PyRef ns = testing::run(kTrackedSource, "tracked.py");
  PyRef tracked_class;
  PyRef work;
  {
    Gil gil;
    tracked_class = ref_of(object_of(ns)["Tracked"]);
    work = ref_of(object_of(ns)["work"]);
  }

  std::mutex handoff_mutex;
  std::vector<PyRef> handoff;
  std::mutex plain_mutex;
  std::atomic<int> failures{0};
  std::atomic<int> errors_seen{0};
  std::barrier start(kThreads);

  auto body = [&](int thread) {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      const int n = thread * kRounds + round;
      PyRef made;
      {
        Gil gil;
        made = ref_of(object_of(tracked_class)(n));
        try {
          const int got = object_of(work)(n).cast<int>();
          if (got != expected_work(n)) failures.fetch_add(1);
        } catch (py::error_already_set& e) {
          try {
            throw_python_error(e);
          } catch (const vx::ValueError& mapped) {
            if (std::string(mapped.what()) != "seven " + std::to_string(n)) failures.fetch_add(1);
            errors_seen.fetch_add(1);
          }
        }
        {
          // Waiting on a C++ lock: only with the GIL given up.
          GilRelease release;
          std::lock_guard lock(plain_mutex);
        }
      }
      PyRef copy = made;  // takes the GIL itself
      PyRef to_drop;
      {
        std::lock_guard lock(handoff_mutex);
        handoff.push_back(std::move(made));
        if (handoff.size() > 32) {
          to_drop = std::move(handoff[static_cast<std::size_t>(n) % handoff.size()]);
          handoff.erase(handoff.begin() + static_cast<long>(static_cast<std::size_t>(n) % handoff.size()));
        }
      }
      // Dropped here, without the GIL, often made on another thread.
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& t : threads) t.join();
  handoff.clear();

  EXPECT_EQ(failures.load(), 0);
  int sevens = 0;
  for (int n = 0; n < kThreads * kRounds; ++n) sevens += n % 7 == 0 ? 1 : 0;
  EXPECT_EQ(errors_seen.load(), sevens);
  Gil gil;
  py::object globals = object_of(ns);
  EXPECT_EQ(globals["made"].cast<int>(), kThreads * kRounds);
  EXPECT_EQ(globals["dropped"].cast<int>(), kThreads * kRounds);
}

// str(Fraction(n, 3)).
std::string fraction_text(int n) {
  const int g = std::gcd(n, 3);
  return 3 / g == 1 ? std::to_string(n / g) : std::to_string(n / g) + "/" + std::to_string(3 / g);
}

// The same through the public calls: converted arguments and results, a
// native function in the middle (which gives the GIL up), our errors going
// through Python and back, chunks, and Python objects held in Values that
// other threads drop.
TEST(PythonThreads, ManyThreadsCallAndConvertAtOnce) {
  const PyRef relay = make_function("relay", [](std::span<const Value> args) {
    if (args.size() != 2) throw vx::TypeError("relay() takes 2 arguments");
    if (args[1].as_int() % 5 == 0) throw vx::KeyError("fifth");
    return args[0];
  });
  PyRef ns = testing::run(
      "from fractions import Fraction\n"
      "def through(value, n, relay):\n"
      "    return relay(value, n), Fraction(n, 3)\n",
      "through.py");
  const PyRef through = get_item(ns, "through");
  Value sample = Value::map();
  sample.as_map().set(Value("price"), Value(Decimal::parse("12.50")));
  sample.as_map().set(Value("when"), Value(DateTime{Date{2024, 5, 6}, 7, 8, 9, 10, UtcOffset{3'600'000'000}}));
  sample.as_map().set(Value("tags"), Value::list({Value("a"), Value(2)}, SeqKind::Tuple));
  const std::string sample_repr = py_repr(sample);

  std::mutex handoff_mutex;
  std::vector<Value> handoff;
  std::atomic<int> failures{0};
  std::barrier start(kThreads);
  auto body = [&](int thread) {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds / 3; ++round) {
      const int n = thread * kRounds + round;
      try {
        const Value got = call(through, std::vector<Value>{sample, Value(n), from_python(relay)});
        if (n % 5 == 0) failures.fetch_add(1);
        const ValueList& pair = got.as_list();
        if (py_repr(pair.items.at(0)) != sample_repr) failures.fetch_add(1);
        if (pair.items.at(1).as_object()->str() != fraction_text(n)) failures.fetch_add(1);
        Value to_drop;
        {
          std::lock_guard lock(handoff_mutex);
          handoff.push_back(pair.items.at(1));  // a Python object, dropped by someone else
          if (handoff.size() > 16) {
            to_drop = std::move(handoff.front());
            handoff.erase(handoff.begin());
          }
        }
      } catch (const vx::KeyError& e) {
        if (n % 5 != 0 || std::string(e.what()) != "fifth") failures.fetch_add(1);
      }
      const std::vector<Value> chunk(20, sample);
      const std::vector<Value> back = from_python(to_python(chunk));
      if (back.size() != chunk.size() || py_repr(back.back()) != sample_repr) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (std::thread& t : threads) t.join();
  handoff.clear();
  EXPECT_EQ(failures.load(), 0);
}

int thread_states() {
  Gil gil;
  int count = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t != nullptr;
       t = PyThreadState_Next(t)) {
    ++count;
  }
  return count;
}

// A thread keeps its Python thread state while it lives (so repeated GIL
// takes stay cheap) and gives it back when it ends.
TEST(PythonThreads, ThreadsGiveTheirStateBackWhenTheyEnd) {
  const int before = thread_states();
  std::vector<std::thread> threads;
  std::barrier all_inside(9);
  std::barrier counted(9);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Gil gil;
        (void)py::eval("1 + 1");
      }
      all_inside.arrive_and_wait();  // without the GIL
      counted.arrive_and_wait();
    });
  }
  all_inside.arrive_and_wait();
  EXPECT_EQ(thread_states(), before + 8);
  counted.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(thread_states(), before);
  // A thread whose only Python work is dropping a reference.
  PyRef object = to_python(Value("dropped elsewhere"));
  std::thread([moved = std::move(object)]() mutable { moved.reset(); }).join();
  EXPECT_EQ(thread_states(), before);
}

// Python's own threads run beside ours once the GIL is free.
TEST(PythonThreads, PythonThreadsRunBesideOurs) {
  PyRef ns = testing::run(
      "import threading\n"
      "results = []\n"
      "def spin(k):\n"
      "    results.append(sum(range(k)))\n"
      "threads = [threading.Thread(target=spin, args=(k,)) for k in range(8)]\n"
      "for t in threads: t.start()\n",
      "spin.py");
  std::vector<std::thread> ours;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    ours.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Gil gil;
        (void)py::eval("sum(range(100))");
      }
      done.fetch_add(1);
    });
  }
  for (std::thread& t : ours) t.join();
  Gil gil;
  py::object globals = object_of(ns);
  // Python's join gives the GIL up while it waits.
  for (py::handle t : globals["threads"]) t.attr("join")();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(py::len(globals["results"]), 8u);
}

}  // namespace
}  // namespace vx::python
