// Runs the real server binary with a given environment (and nothing else of the test's own),
// reading its standard error, for tests of what only the real process shows: refusals, exit
// statuses, the start line, the port answering.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string stderr_text;
  bool timed_out = false;
};

// The built server binary.
std::string tavrin_binary();

class ServerProcess {
 public:
  // Starts `binary` with exactly `env` (plus PATH when absent).
  ServerProcess(const std::string& binary, const std::map<std::string, std::string>& env);
  // Starts `binary` with these arguments (after the program name).
  ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads standard error until it contains `text`, the process exits, or the time runs out.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  // Polls until 127.0.0.1:port accepts a connection.
  bool wait_for_port(int port, std::chrono::milliseconds timeout);
  // Sends SIGTERM and collects the exit status (SIGKILL after `grace`).
  ProcessResult stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the process to end on its own.
  ProcessResult wait(std::chrono::milliseconds timeout);
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeout_ms);
  ProcessResult reap(bool block, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_;
  bool exited_ = false;
  ProcessResult result_;
};

// Runs the binary to its end (or the time-out, after which it is killed).
ProcessResult run_binary(const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tavrin::testing
