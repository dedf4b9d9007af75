#include "api/globals.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/errors.hpp"
#include "support/in_memory_connection.hpp"

using vx::adaptors::Adaptor;
using vx::adaptors::Connection;
using vx::test::InMemoryConnection;
using vx::api::ADAPTORS;
using vx::api::CONNECTIONS;
using vx::api::PROJECTS;
using vx::api::PROXIES;

namespace {

std::shared_ptr<Adaptor> adaptor_with_id(const std::string& id) {
  auto a = vx::test::InMemoryAdaptor::make();
  a->id = id;
  return a;
}

class Registries : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ADAPTORS.clear();
    CONNECTIONS.clear();
    PROJECTS.clear();
    PROXIES.clear();
  }
};

TEST_F(Registries, UpdateAdaptorReplacesClearsAndReloads) {
  auto first = adaptor_with_id("rest");
  auto twin = adaptor_with_id("rest");
  auto other = adaptor_with_id("db");
  ADAPTORS.append_all({other, first, twin});
  auto mine = InMemoryConnection::bare("c1", "rest", "Shop");
  auto theirs = InMemoryConnection::bare("c2", "db", "Warehouse");
  CONNECTIONS.append_all({mine, theirs});
  auto project = std::make_shared<vx::projects::Project>();
  project->id = "p1";
  project->path = "/x";
  PROJECTS.append(project);

  auto saved = adaptor_with_id("rest");
  std::shared_ptr<InMemoryConnection> reloaded;
  vx::api::update_adaptor(saved, [&] {
    // The listing sees the registry without the adaptor's connections and
    // appends them again, loaded afresh.
    for (const auto& c : CONNECTIONS.snapshot()) EXPECT_NE(c->adaptor_id, "rest");
    reloaded = InMemoryConnection::bare("c1", "rest", "Shop");
    CONNECTIONS.append(reloaded);
  });

  const auto adaptors = ADAPTORS.snapshot();
  ASSERT_EQ(adaptors.size(), 3u);
  EXPECT_EQ(adaptors[0], other);
  EXPECT_EQ(adaptors[1], saved);  // the first of the two with that id, in place
  EXPECT_EQ(adaptors[2], twin);
  EXPECT_TRUE(PROJECTS.empty());
  const auto connections = CONNECTIONS.snapshot();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0], theirs);  // other adaptors' connections keep their instances
  EXPECT_EQ(connections[1], reloaded);
  EXPECT_NE(connections[1], mine);
}

TEST_F(Registries, UnknownAdaptorIsNotAddedButStillClearsAndReloads) {
  ADAPTORS.append(adaptor_with_id("db"));
  CONNECTIONS.append(InMemoryConnection::bare("c1", "csv", "Files"));
  PROJECTS.append(std::make_shared<vx::projects::Project>());
  int reloads = 0;
  vx::api::update_adaptor(adaptor_with_id("csv"), [&] { ++reloads; });
  EXPECT_EQ(ADAPTORS.size(), 1u);
  EXPECT_TRUE(PROJECTS.empty());
  EXPECT_TRUE(CONNECTIONS.empty());  // its files were gone: not reloaded
  EXPECT_EQ(reloads, 1);
}

TEST_F(Registries, ReloadErrorsReachTheCallerAfterTheEarlierSteps) {
  auto old_adaptor = adaptor_with_id("rest");
  ADAPTORS.append(old_adaptor);
  CONNECTIONS.append(InMemoryConnection::bare("c1", "rest", "Shop"));
  auto saved = adaptor_with_id("rest");
  EXPECT_THROW(vx::api::update_adaptor(saved, [] { throw vx::OSError("disk gone"); }), vx::OSError);
  EXPECT_EQ(ADAPTORS.snapshot()[0], saved);
  EXPECT_TRUE(CONNECTIONS.empty());
}

TEST_F(Registries, ReadersTakeSnapshotsWhileWritersChangeEntries) {
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      for (const auto& c : CONNECTIONS.snapshot()) ASSERT_FALSE(c->name.empty());
      (void)CONNECTIONS.find_first([](const Connection& c) { return c.id == "c7"; });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    CONNECTIONS.append(InMemoryConnection::bare("c" + std::to_string(i % 10), "a", "n"));
    if (i % 3 == 0) CONNECTIONS.remove_if([&](const Connection& c) { return c.id == "c" + std::to_string(i % 10); });
  }
  stop = true;
  reader.join();
}

}  // namespace
