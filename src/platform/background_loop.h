// One named background thread that runs a pass, pauses, and runs the next pass until it is
// stopped: the loop of the engine's workers (the queue worker, the scheduler). A stop cuts the
// pause short and waits for the pass under way to end.
//
// Threads: `start`, `stop` and `running` may be called from any thread, `running` also from the
// pass itself (to end a long pass early). `mutex_` guards `running_` and `thread_`. The pass runs
// only on the loop's thread and must not call `stop`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

namespace tavrin::platform {

class BackgroundLoop {
 public:
  BackgroundLoop() = default;
  ~BackgroundLoop() { stop(); }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts the thread `name` (the system keeps its first 15 characters) running `pass`, then a
  // pause of `pause`, over and over. An error that escapes a pass goes to `on_error` with its
  // text ("unknown error" when it has none) and the loop goes on; whatever `on_error` throws is
  // dropped. False, and nothing started, when it is running already.
  bool start(const std::string& name, std::chrono::duration<double> pause,
             std::function<void()> pass, std::function<void(const std::string&)> on_error);
  // Ends the loop and returns once its thread has ended; whether it was running.
  bool stop();
  bool running() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable wake_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace tavrin::platform
