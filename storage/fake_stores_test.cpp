// The shared test fakes behave as the tests of other folders rely on.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

TEST(FakeObjectStore, ScriptedFailuresByOperationKeyPrefixAndCount) {
  auto s = FakeObjectStore::create("s3");
  // The limit of 2 is shared by both kinds of put: put of obj/1 uses one failure, put_located of
  // obj/2 the other, so obj/3 goes through. The put under disks/b/ doesn't match the prefix and
  // uses up nothing.
  s->script().fail(FakeOp::Put, "disks/a/", StorageError::backend("x"), 2);
  EXPECT_FALSE(s->put("disks/a/obj/1", to_bytes("1")));
  EXPECT_FALSE(s->put_located("disks/a/obj/2", to_bytes("2")));
  EXPECT_TRUE(s->put("disks/b/obj/1", to_bytes("1")));
  EXPECT_TRUE(s->put("disks/a/obj/3", to_bytes("3")));
  // Refused puts leave no object behind, and keys come back sorted rather than in the order they
  // were stored.
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"disks/a/obj/3", "disks/b/obj/1"}));

  s->script().fail_always(FakeOp::Get, "disks/b/", StorageError::offline());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s->get("disks/b/obj/1").error(), StorageError::offline());
  s->script().set_hook([](FakeOp op, std::string_view key) -> std::optional<StorageError> {
    if (op == FakeOp::Delete && key.ends_with("/3")) return StorageError::not_found();
    return std::nullopt;
  });
  EXPECT_EQ(s->remove("disks/a/obj/3").error(), StorageError::not_found());
  // Failed calls count too, and put_located is counted under Put as well as PutLocated: three
  // plain puts and one located make 4.
  EXPECT_EQ(s->script().count(FakeOp::Put), 4u);
  EXPECT_EQ(s->script().count(FakeOp::PutLocated), 1u);
  EXPECT_EQ(s->script().count(FakeOp::Get, "disks/b/"), 3u);
  // This drops the hook along with the rules; otherwise the same remove would get not_found again.
  s->script().clear_rules();
  EXPECT_TRUE(s->remove("disks/a/obj/3"));
}

TEST(FakeObjectStore, UsageLocatorsAndPrefixDelete) {
  auto s = FakeObjectStore::create();
  s->insert("a", Bytes(10));
  EXPECT_EQ(s->usage(), (StoreUsage{10, std::nullopt}));
  s->set_total(100);
  EXPECT_EQ(s->usage(), (StoreUsage{10, 100}));
  // A set usage replaces the computed one: the 10 stored bytes are no longer reported.
  s->set_usage(StoreUsage{std::nullopt, 5});
  EXPECT_EQ(s->usage(), (StoreUsage{std::nullopt, 5}));

  // The outer result is success, the inner optional is empty: without locators the put works but
  // hands none back.
  EXPECT_EQ(*s->put_located("k", to_bytes("v")), std::optional<std::string>{});
  s->set_locators(true);
  auto loc = s->put_located("k2", to_bytes("v2"));
  ASSERT_TRUE(loc && loc->has_value());
  // The locator alone finds the object; the key passed beside it is ignored.
  EXPECT_EQ(s->get_located("wrong-key", *loc), to_bytes("v2"));

  EXPECT_FALSE(s->supports_prefix_delete());
  s->set_prefix_delete(true);
  EXPECT_TRUE(s->supports_prefix_delete());
  // The prefix is matched as plain text, so "k" takes both "k" and "k2". It is one operation of
  // its own, hence no Delete is counted.
  ASSERT_TRUE(s->remove_prefix("k"));
  EXPECT_EQ(s->keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(s->script().count(FakeOp::Delete), 0u);
}

TEST(FakeObjectStore, InFlightGaugeSeesConcurrentCalls) {
  auto s = FakeObjectStore::create();
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Each get waits until all three are inside the store.
  s->script().set_hook([&](FakeOp, std::string_view) -> std::optional<StorageError> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // A store that ran its calls one at a time would hang here, as arrived could never reach 3.
    cv.wait(lock, [&] { return arrived >= 3; });
    return std::nullopt;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { (void)s->get("x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->script().max_in_flight(), 3);
  EXPECT_EQ(s->script().in_flight(), 0);
}

TEST(FakeBlobStore, KeepsCheckpointsAsVersions) {
  auto b = FakeBlobStore::create();
  ASSERT_TRUE(b->put("s", to_bytes("1")));
  ASSERT_TRUE(b->put_checkpoint("s", to_bytes("2")));
  ASSERT_TRUE(b->put_checkpoint("s", to_bytes("3")));
  EXPECT_EQ(b->get("s"), to_bytes("3"));
  auto h = *b->history("s");
  // By default only checkpoints become versions: the plain put is missing from the history, though
  // writes records all three.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_LT(h[0], h[1]);
  EXPECT_EQ(b->get_at("s", h[0]), to_bytes("2"));
  EXPECT_EQ(b->get_at("s", 999).error(), StorageError::not_found());
  EXPECT_EQ(b->writes("s").size(), 3u);

  auto every = FakeBlobStore::create(FakeBlobStore::Versions::EveryPut);
  testing::FakeClock clock;
  every->set_stamp_source([&] {
    // Advancing before reading gives each put its own stamp, 1 and then 2.
    clock.advance(1s);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  });
  ASSERT_TRUE(every->put("s", to_bytes("a")));
  ASSERT_TRUE(every->put("s", to_bytes("b")));
  EXPECT_EQ(*every->history("s"), (std::vector<std::uint64_t>{1, 2}));
  ASSERT_TRUE(every->remove_prefix("s"));
  // Removal clears the versions too, yet history still succeeds with an empty list where get
  // reports not_found.
  EXPECT_TRUE(every->history("s")->empty());
  EXPECT_EQ(every->get("s").error(), StorageError::not_found());
}

}  // namespace
}  // namespace velmora
