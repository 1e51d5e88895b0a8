// The in-process fan-out of live events: components that cause an event publish it once, and
// every open live-event stream, each holding one subscriber queue, receives it. Events are not
// stored: a stream that is not open when an event is published never sees it.
//
// Publishers run on listener connections, request threads, the queue worker, the scheduler and
// the bridge, all at once. The broadcaster's lock guards only the subscriber set; each queue has a
// lock of its own, and no lock is held while another is taken. Events of one publisher thread
// reach each subscriber in publishing order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json_text.h"
#include "platform/thread_annotations.h"

namespace tavrin::platform {

// A map with `type` and the fields of that type. One event object is shared by every subscriber
// and never changed after publishing.
using BroadcastEvent = std::shared_ptr<const OrderedJson>;

// The event types.
namespace broadcast_event_type {
inline constexpr std::string_view message_received = "message_received";
inline constexpr std::string_view message_saved = "message_saved";
inline constexpr std::string_view channel_runs = "channel_runs";
inline constexpr std::string_view queue_changed = "queue_changed";
inline constexpr std::string_view schedules_changed = "schedules_changed";
inline constexpr std::string_view connector_metrics_changed = "connector_metrics_changed";
inline constexpr std::string_view alerts_changed = "alerts_changed";
inline constexpr std::string_view extension_open_hl7 = "extension_open_hl7";
}  // namespace broadcast_event_type

// How many events a subscriber queue holds before it starts dropping.
inline constexpr size_t kSubscriberQueueCapacity = 1000;

// One subscriber's first-in-first-out queue: any number of writers, one reader.
//
// Putting never blocks. The queue is capped so that a stream whose client stopped reading (but
// whose connection is still open) cannot make memory grow without bound: at the cap, putting an
// event discards the OLDEST waiting event to make room and counts it in `dropped()`. A slow reader
// thus always sees the newest events, in order, with a gap that `dropped()` tells it about (the
// stream may report it to its client, which can reload what it shows).
class SubscriberQueue {
 public:
  explicit SubscriberQueue(size_t capacity = kSubscriberQueueCapacity);

  void put(BroadcastEvent event);
  // The oldest waiting event, waiting up to `timeout` for one; none when the time ran out.
  std::optional<BroadcastEvent> get(std::chrono::milliseconds timeout);
  std::optional<BroadcastEvent> try_get();
  size_t size() const;
  size_t capacity() const { return capacity_; }
  // Events discarded at the cap since the queue was made.
  uint64_t dropped() const;

 private:
  const size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable ready_;
  std::deque<BroadcastEvent> events_ GUARDED_BY(mutex_);
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

class EventBroadcaster {
 public:
  explicit EventBroadcaster(size_t queue_capacity = kSubscriberQueueCapacity);

  // A new subscriber queue, added to the set.
  std::shared_ptr<SubscriberQueue> register_subscriber();
  // Removes the queue; one that is not in the set is no error. Waiting events stay in it.
  void unregister(const std::shared_ptr<SubscriberQueue>& queue);
  // Puts the event on every queue registered at the time of the call, without blocking and
  // without failing; the subscriber set is copied under the lock and the lock released before
  // any queue is touched. Published on a thread with an open `DeferredDurability`, the event is
  // put once the scope's writes are durable (dropped when they are lost), in publishing order.
  // The broadcaster must outlive such a scope.
  void publish(OrderedJson event) noexcept;
  void publish(BroadcastEvent event) noexcept;
  size_t subscriber_count() const;

 private:
  void deliver(const BroadcastEvent& event) noexcept;

  const size_t queue_capacity_;
  mutable Mutex mutex_;
  std::vector<std::shared_ptr<SubscriberQueue>> subscribers_ GUARDED_BY(mutex_);
};

}  // namespace tavrin::platform
