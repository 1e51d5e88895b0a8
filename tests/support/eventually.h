// Waiting in tests for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

// Polls `condition` until it holds; false when it never came within `limit`. The limit is a
// safety net for a broken build, minutes wide, so a busy machine never fails a sound test: the
// wait ends as soon as the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tavrin::testing
