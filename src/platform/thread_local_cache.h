// The few answers a thread worked out last, kept for its next calls: the one shape of the small
// per-thread caches on hot paths (a catalog by its version text, the rules of a catalog, the
// definitions met in a catalog).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tavrin::platform {

// A key naming an owner that lives in shared pointers, without keeping it alive: equal to a
// pointer to the same owner while that owner lives. The weak reference holds the owner's control
// block, so an owner made later, even at the address of one destroyed, never matches it.
template <class T>
class OwnerKey {
 public:
  OwnerKey() = default;
  explicit OwnerKey(const std::shared_ptr<T>& owner) : owner_(owner) {}

  friend bool operator==(const OwnerKey& key, const std::shared_ptr<T>& owner) {
    return !key.owner_.owner_before(owner) && !owner.owner_before(key.owner_) &&
           !key.owner_.expired();
  }

 private:
  std::weak_ptr<T> owner_;
};

// A ring of N slots, each an answer under the key it was worked out for and the generation of
// its owner at the time; declared thread_local by its user, so it takes no lock and reads no
// other thread's memory. An answer is found only under an equal key in the generation asked
// for: an owner that moves its generation on (a cache cleared) gives up every answer it had, and
// they are let go at the next put. A key names what the answer depends on by something no later
// owner can share (a text, a number never given twice, an OwnerKey), never by a bare address.
template <class Key, class Value, size_t N>
class ThreadLocalCache {
  static_assert(N > 0);

 public:
  // The answer under a key equal to `key` in `generation`, or null; good until the next put.
  template <class K>
  Value* find(const K& key, uint64_t generation = 0) {
    for (Slot& slot : slots_) {
      if (slot.used && slot.generation == generation && slot.key == key) return &slot.value;
    }
    return nullptr;
  }

  // Keeps `value` under `key` in `generation` and returns it: in place of the answer under an
  // equal key, else of the oldest one, never of `keep` (an answer the caller still reads).
  // Answers of other generations are let go first.
  template <class K>
  Value& put(K&& key, Value value, uint64_t generation = 0, const Value* keep = nullptr) {
    Slot* target = nullptr;
    for (Slot& slot : slots_) {
      if (slot.used && slot.generation != generation) slot = Slot{};
      if (!target && slot.used && slot.key == key) target = &slot;
    }
    if (!target) {
      if (N > 1 && &slots_[next_].value == keep) next_ = (next_ + 1) % N;
      target = &slots_[next_];
      next_ = (next_ + 1) % N;
    }
    target->used = true;
    target->generation = generation;
    target->key = Key(std::forward<K>(key));
    target->value = std::move(value);
    return target->value;
  }

 private:
  struct Slot {
    bool used = false;
    uint64_t generation = 0;
    Key key{};
    Value value{};
  };
  std::array<Slot, N> slots_{};
  size_t next_ = 0;
};

}  // namespace tavrin::platform
