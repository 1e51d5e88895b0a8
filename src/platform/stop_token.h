// The stop of this process as its outbound waits see it. A stop shuts down every socket watched
// with `CutOnStop` (a connect, read or write blocked on it returns at once with an error) and
// ends every `pause`; a watch or a pause begun after the stop ends at once. So no exchange with
// a silent peer, no retry pause and no back-off holds a stop for as long as its own time-out.
//
// The stop is the process's, as the signals that ask for it are: `process_stop()` is what every
// outbound client watches. A process that builds another application after a stop (the tests do)
// re-arms it first.
//
// Threads: every member may be called from any thread. `mutex_` guards the watched sockets and
// the state; a watched socket is only touched under it, so a stop never acts on a descriptor its
// owner has closed (the owner ends the watch before it closes the socket).
#pragma once

#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/thread_annotations.h"

namespace tavrin::platform {

// An outbound exchange that was not begun, or was cut, because the process is stopping.
class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("The server is stopping.") {}
};

class StopToken {
 public:
  StopToken() = default;
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Cuts every watched socket and every pause; later calls change nothing.
  void request_stop();
  bool stop_requested() const;
  // Sleeps `span`, or less when a stop comes first; true when the whole span passed.
  bool pause(std::chrono::duration<double> span) const;
  // Takes the stop back, so that outbound waits wait again.
  void rearm();

 private:
  friend class CutOnStop;
  // Shuts down every watched socket that has a descriptor.
  void cut_watched() REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::list<Poco::Net::Socket> watched_ GUARDED_BY(mutex_);
  // After a stop, cuts the watched sockets again every little while: a socket watched just
  // before the stop but not yet connecting when it came is cut once its connect has begun.
  std::thread recut_ GUARDED_BY(mutex_);
};

// The stop of this process, requested by the first stop signal.
StopToken& process_stop();

// Watches one socket for its scope: a stop shuts it down. The socket must have its descriptor
// already (constructed for an address family, or connected) and must stay open until the watch
// ends. Throws StopRequested when the stop came before the watch.
class CutOnStop {
 public:
  CutOnStop(StopToken& token, const Poco::Net::Socket& socket);
  ~CutOnStop();
  CutOnStop(const CutOnStop&) = delete;
  CutOnStop& operator=(const CutOnStop&) = delete;

 private:
  StopToken& token_;
  std::list<Poco::Net::Socket>::iterator entry_;
};

// Connects to `address` within `timeout`, with the exchange's send and receive time-outs set to
// it, and watched by `cut` (of the process's stop) from before the connect, so that a stop ends
// the exchange at any point. Throws StopRequested when the stop came first.
Poco::Net::StreamSocket connect_cut_on_stop(const Poco::Net::SocketAddress& address,
                                            Poco::Timespan timeout, std::optional<CutOnStop>& cut);

}  // namespace tavrin::platform
