/*
 * Runs a caller's function over and over on one thread, sleeping between passes on a condition
 * variable so that a stop can wake it. `start` and `stop` meet in `running_` and `thread_`, both
 * changed under `mutex_`; the loop checks the flag before each pass and again while it waits.
 */
#include "platform/background_loop.h"

#include <pthread.h>

namespace tavrin::platform {

namespace {

void report(const std::function<void(const std::string&)>& on_error, const std::string& text) {
  try {
    if (on_error) on_error(text);
  } catch (...) {
    // Reporting is all that failed; the next pass still comes.
  }
}

}  // namespace

bool BackgroundLoop::start(const std::string& name, std::chrono::duration<double> pause,
                           std::function<void()> pass,
                           std::function<void(const std::string&)> on_error) {
  MutexLock lock(mutex_);
  if (running_) return false;
  running_ = true;
  thread_ = std::thread([this, name = name.substr(0, 15), pause, pass = std::move(pass),
                         on_error = std::move(on_error)] {
    pthread_setname_np(pthread_self(), name.c_str());
    while (running()) {
      try {
        pass();
      } catch (const std::exception& error) {
        report(on_error, error.what());
      } catch (...) {
        report(on_error, "unknown error");
      }
      MutexLock wait(mutex_);
      wake_.wait_for(wait.native(), pause, [this]() REQUIRES(mutex_) { return !running_; });
    }
  });
  return true;
}

bool BackgroundLoop::stop() {
  std::thread ending;
  bool was_running = false;
  {
    MutexLock lock(mutex_);
    was_running = running_;
    running_ = false;
    // Taken under the lock but joined outside it: the loop needs `mutex_` for `running()` and its
    // wait, so a join with the lock held would deadlock.
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
  return was_running;
}

bool BackgroundLoop::running() const {
  MutexLock lock(mutex_);
  return running_;
}

}  // namespace tavrin::platform
