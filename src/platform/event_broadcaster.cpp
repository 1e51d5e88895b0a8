#include "platform/event_broadcaster.h"

#include <algorithm>

#include "platform/group_commit.h"

namespace tavrin::platform {

SubscriberQueue::SubscriberQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void SubscriberQueue::put(BroadcastEvent event) {
  {
    MutexLock lock(mutex_);
    if (events_.size() >= capacity_) {
      events_.pop_front();
      ++dropped_;
    }
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

std::optional<BroadcastEvent> SubscriberQueue::get(std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  if (!ready_.wait_for(lock.native(), timeout, [&]() REQUIRES(mutex_) { return !events_.empty(); }))
    return std::nullopt;
  BroadcastEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<BroadcastEvent> SubscriberQueue::try_get() {
  MutexLock lock(mutex_);
  if (events_.empty()) return std::nullopt;
  BroadcastEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

size_t SubscriberQueue::size() const {
  MutexLock lock(mutex_);
  return events_.size();
}

uint64_t SubscriberQueue::dropped() const {
  MutexLock lock(mutex_);
  return dropped_;
}

EventBroadcaster::EventBroadcaster(size_t queue_capacity) : queue_capacity_(queue_capacity) {}

std::shared_ptr<SubscriberQueue> EventBroadcaster::register_subscriber() {
  auto queue = std::make_shared<SubscriberQueue>(queue_capacity_);
  MutexLock lock(mutex_);
  subscribers_.push_back(queue);
  return queue;
}

void EventBroadcaster::unregister(const std::shared_ptr<SubscriberQueue>& queue) {
  MutexLock lock(mutex_);
  std::erase(subscribers_, queue);
}

void EventBroadcaster::publish(OrderedJson event) noexcept {
  try {
    publish(std::make_shared<const OrderedJson>(std::move(event)));
  } catch (...) {
    // Out of memory for the event itself: it is lost, the publisher carries on.
  }
}

void EventBroadcaster::publish(BroadcastEvent event) noexcept {
  // Under a deferring scope the rows an event tells of are not durable, nor seen by other
  // connections, until the scope's wait: the event goes out then, or never when the rows are lost.
  if (DeferredDurability* scope = DeferredDurability::current()) {
    try {
      scope->after_durable([this, event] { deliver(event); });
      return;
    } catch (...) {
      return;  // out of memory: the event is lost, as above
    }
  }
  deliver(event);
}

void EventBroadcaster::deliver(const BroadcastEvent& event) noexcept {
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  try {
    MutexLock lock(mutex_);
    targets = subscribers_;
  } catch (...) {
    return;
  }
  for (const auto& queue : targets) {
    try {
      queue->put(event);
    } catch (...) {
      // A failed put on one queue never keeps the event from the others.
    }
  }
}

size_t EventBroadcaster::subscriber_count() const {
  MutexLock lock(mutex_);
  return subscribers_.size();
}

}  // namespace tavrin::platform
