/*
 * Starts a program in a child process with its standard error on a pipe, and turns its end into an
 * exit code or a signal number. The waits and the final collection read that pipe through `drain`,
 * which appends to `stderr_`, so text read by one call is there for the next. `exited_` records
 * that the child has been reaped; from then on `pid_` is neither signalled nor waited for.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::testing {

using Clock = std::chrono::steady_clock;

std::string tavrin_binary() { return TAVRIN_BINARY_PATH; }

ServerProcess::ServerProcess(const std::string& binary,
                             const std::map<std::string, std::string>& env)
    : ServerProcess(binary, std::vector<std::string>{}, env) {}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // `entries` must be complete before `envp` points into it: a later push_back could move the
  // strings.
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  if (!env.count("PATH")) entries.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary;
  std::vector<std::string> words = args;
  std::vector<char*> argv{program.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // The child starts with default signal handling and no blocked signals.
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives execve. A SIGTERM blocked in the test program would otherwise stay
    // pending in the child, and `stop` would wait out its grace.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and buffered output the fork
    // copied from the test program.
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report end of file.
  close(pipe_fds[1]);
  stderr_fd_ = pipe_fds[0];
  fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  if (!exited_) stop(std::chrono::seconds(5));
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

// Waits up to `timeout_ms` for the first bytes, then reads until the pipe is empty. End of file
// sets `stderr_fd_` to -1, which tells the other methods that no more text can come.
void ServerProcess::drain(int timeout_ms) {
  if (stderr_fd_ < 0) return;
  pollfd pfd{stderr_fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
      stderr_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      close(stderr_fd_);
      stderr_fd_ = -1;
    }
    return;
  }
}

bool ServerProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (stderr_.find(text) != std::string::npos) return true;
    if (stderr_fd_ < 0) return false;
    drain(50);
  }
  // The last `drain` may have brought the text just as the deadline passed.
  return stderr_.find(text) != std::string::npos;
}

bool ServerProcess::wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Keeps the pipe from filling up, which could block the child in a write before it listens.
    drain(0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    int status = 0;
    // A child that has ended will not listen any more. This waitpid reaps it, so its status has to
    // be stored here for a later `stop` or `wait`.
    if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ProcessResult ServerProcess::reap(bool block, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // An exit with status 3 gives exit_code 3 and signal 0; death by SIGTERM gives -1 and 15.
      result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (!block || Clock::now() >= deadline) {
      result_.timed_out = true;
      break;
    }
    drain(20);
  }
  while (stderr_fd_ >= 0 && exited_) drain(100);
  // For a reaped child the text is complete here, as the loop above ran until end of file.
  result_.stderr_text = stderr_;
  return result_;
}

ProcessResult ServerProcess::stop(std::chrono::milliseconds grace) {
  if (!exited_) {
    kill(pid_, SIGTERM);
    ProcessResult result = reap(true, grace);
    if (!exited_) {
      kill(pid_, SIGKILL);
      result = reap(true, std::chrono::seconds(10));
      result.timed_out = true;
    }
    return result;
  }
  // Already reaped: the pid may belong to another process by now, so nothing is signalled and the
  // stored status is returned.
  return reap(false, std::chrono::milliseconds(0));
}

ProcessResult ServerProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result = reap(true, timeout);
  if (!exited_) {
    kill(pid_, SIGKILL);
    result = reap(true, std::chrono::seconds(10));
    result.timed_out = true;
  }
  return result;
}

ProcessResult run_binary(const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  ServerProcess process(tavrin_binary(), env);
  return process.wait(timeout);
}

}  // namespace tavrin::testing
