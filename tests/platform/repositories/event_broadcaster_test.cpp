/*
 * Checks that a published event reaches the queues registered at that moment, in order, and that a
 * subscriber which stops reading does not hold up the publisher. Each subscriber reads from a
 * queue of its own with a cap and a counter of dropped events, so what was received, dropped and
 * still waiting adds up to what was published to it. The last test checks that sum while threads
 * publish, register and unregister at once.
 */
#include "platform/event_broadcaster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace tavrin::platform {
namespace {

OrderedJson event(int n) { return {{"type", "message_saved"}, {"message_id", n}}; }

// Empties the queue without waiting. The result is an optional around a pointer to the event,
// hence the two dereferences.
std::vector<int> drain(SubscriberQueue& queue) {
  std::vector<int> out;
  while (auto next = queue.try_get()) out.push_back((**next)["message_id"].get<int>());
  return out;
}

TEST(EventBroadcaster, EveryOpenQueueGetsEveryLaterEventInOrder) {
  EventBroadcaster broadcaster;
  broadcaster.publish(event(0));  // nobody listening: lost
  auto first = broadcaster.register_subscriber();
  broadcaster.publish(event(1));
  auto second = broadcaster.register_subscriber();
  broadcaster.publish(event(2));
  broadcaster.publish(event(3));
  EXPECT_EQ(drain(*first), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(*second), (std::vector<int>{2, 3}));

  broadcaster.publish(event(4));
  broadcaster.unregister(first);
  broadcaster.unregister(first);  // harmless
  broadcaster.publish(event(5));
  EXPECT_EQ(drain(*first), std::vector<int>{4});  // waiting events stay
  EXPECT_EQ(drain(*second), (std::vector<int>{4, 5}));
  // The repeated unregister did not take the second subscriber away.
  EXPECT_EQ(broadcaster.subscriber_count(), 1u);
}

TEST(EventBroadcaster, OneEventObjectIsSharedByAllSubscribers) {
  EventBroadcaster broadcaster;
  auto a = broadcaster.register_subscriber();
  auto b = broadcaster.register_subscriber();
  broadcaster.publish(event(7));
  // The addresses are compared, not the contents: a change made through one queue's event would
  // show in the other's.
  EXPECT_EQ(a->try_get()->get(), b->try_get()->get());
}

TEST(EventBroadcaster, ASubscriberThatStopsReadingKeepsOnlyTheNewestUpToTheCap) {
  EventBroadcaster broadcaster(5);
  auto stalled = broadcaster.register_subscriber();
  auto reading = broadcaster.register_subscriber();
  std::vector<int> seen;
  for (int i = 1; i <= 12; ++i) {
    broadcaster.publish(event(i));  // never waits for the stalled queue
    for (int n : drain(*reading)) seen.push_back(n);
  }
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(stalled->size(), 5u);
  // Of 12 events the newest 5 are kept, so the oldest 7, from 1 to 7, are dropped.
  EXPECT_EQ(stalled->dropped(), 7u);
  EXPECT_EQ(drain(*stalled), (std::vector<int>{8, 9, 10, 11, 12}));
  EXPECT_EQ(reading->dropped(), 0u);
}

TEST(EventBroadcaster, AWaitingReaderWakesForTheNextEvent) {
  EventBroadcaster broadcaster;
  auto queue = broadcaster.register_subscriber();
  EXPECT_FALSE(queue->get(std::chrono::milliseconds(10)));
  // Taken here because this thread is the reader; inside the publisher the call would give the
  // publisher's id.
  const pid_t reader = ::gettid();
  std::thread publisher([&] {
    // The event comes once the reader waits for it.
    tavrin::testing::eventually([&] { return tavrin::testing::thread_asleep(reader); });
    broadcaster.publish(event(1));
  });
  const auto got = queue->get(std::chrono::seconds(30));
  // Joined before the ASSERT, which leaves the test on failure: destroying a thread that is still
  // joinable ends the program.
  publisher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ((**got)["message_id"], 1);
}

TEST(EventBroadcaster, RegisterAndUnregisterRaceWithPublishers) {
  EventBroadcaster broadcaster(64);
  auto steady = broadcaster.register_subscriber();
  std::atomic<bool> stop{false};
  constexpr int kPublishers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        broadcaster.publish({{"type", "queue_changed"}, {"publisher", p}, {"n", i}});
      }
    });
  }
  std::thread churn([&] {
    while (!stop) {
      auto queue = broadcaster.register_subscriber();
      queue->try_get();
      broadcaster.unregister(queue);
    }
  });
  // The one steady reader sees each publisher's events in publishing order, with no gap that
  // its drop counter does not account for.
  std::vector<int> last(kPublishers, -1);
  uint64_t received = 0;
  bool in_order = true;
  // Ends at 4 * 2000 = 8000 events received or dropped. The short timeout lets the drop counter be
  // read again when no event arrives.
  while (received + steady->dropped() < kPublishers * kEach) {
    if (auto got = steady->get(std::chrono::milliseconds(100))) {
      const int p = (**got)["publisher"].get<int>();
      const int n = (**got)["n"].get<int>();
      // Greater, not exactly one more, since dropped events leave gaps.
      in_order = in_order && n > last[p];
      last[p] = n;
      ++received;
    }
  }
  for (auto& thread : threads) thread.join();
  // Stopped only after the publishers finished, so registering goes on for as long as they
  // publish.
  stop = true;
  churn.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received + steady->dropped(), static_cast<uint64_t>(kPublishers * kEach));
  EXPECT_EQ(broadcaster.subscriber_count(), 1u);
}

}  // namespace
}  // namespace tavrin::platform
