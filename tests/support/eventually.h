// Waiting in tests for what another thread or process makes true.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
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

// Whether the thread `tid` of this process is asleep in the kernel (blocked on a condition, a
// lock or a socket), the state /proc gives it: how a test sees that another thread has reached
// its wait before it gives that thread what it waits for.
inline bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');  // the thread's name may hold blanks and parentheses
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

}  // namespace tavrin::testing
