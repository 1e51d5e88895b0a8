/*
 * Gives each run of the process a pid and random nonce, so a client can prove that the backend
 * answering it is the one it started, and refuses to start on a port that cannot be bound. The
 * identity is drawn once per process, saved in the data directory, and read back from there for
 * comparison with a health answer. Both the file and the answer pass through the same JSON check,
 * so they agree on what counts as an identity. The port check is separate: it tries a bind, and
 * when that does not succeed it asks lsof for the listener and puts the result in a banner.
 */
#include "platform/instance_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/json_values.h"
#include "platform/text.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that lsof inherits
// this process's environment.
extern char** environ;

namespace tavrin::platform {
namespace {

// Drawn while the program loads, not at first use, so the identity is the same for the whole life
// of the process whichever thread asks first.
const InstanceIdentity& loaded_identity() {
  // A function-local static is initialized once even when threads race, and it also serves a
  // caller that runs before the variable below is initialized.
  static const InstanceIdentity identity{static_cast<int64_t>(::getpid()), token_hex(16)};
  return identity;
}
// Nothing reads this name; its initializer is what forces the draw at load.
[[maybe_unused]] const InstanceIdentity& kDrawnAtLoad = loaded_identity();

// The identity inside a health answer or a bare identity; none when absent.
std::optional<OrderedJson> identity_in(const OrderedJson& value) {
  // Returns a copy, so the result does not depend on the argument staying alive. The pid may be of
  // any type but null, so callers that need a number must check for it themselves.
  if (!value.is_object()) return std::nullopt;
  const OrderedJson* map = &value;
  const auto instance = value.find("instance");
  if (instance != value.end()) {
    // An "instance" key of the wrong type ends the search: there is no fallback to a pid and nonce
    // at the top level.
    if (!instance->is_object()) return std::nullopt;
    map = &*instance;
  }
  const auto pid = map->find("pid");
  const auto nonce = map->find("nonce");
  if (pid == map->end() || pid->is_null() || nonce == map->end() || !nonce->is_string() ||
      nonce->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return *map;
}

const std::string kRule(78, '=');

}  // namespace

// These keys must match the ones identity_in looks up, or a written identity could not be read
// back.
OrderedJson InstanceIdentity::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["pid"] = pid;
  out["nonce"] = nonce;
  return out;
}

const InstanceIdentity& current_identity() { return loaded_identity(); }

std::filesystem::path identity_path(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kIdentityFileName);
}

InstanceIdentity write_identity_file(const std::filesystem::path& data_dir) {
  create_private_directories(data_dir);
  const InstanceIdentity& identity = current_identity();
  write_file_atomic(identity_path(data_dir), to_json_file_text(identity.to_json()));
  return identity;
}

InstanceIdentity read_identity_file(const std::filesystem::path& data_dir) {
  const auto path = identity_path(data_dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read identity file " + path.string());
  std::stringstream content;
  content << in.rdbuf();
  const OrderedJson parsed = parse_json_or_discarded(content.str());
  const auto identity = parsed.is_discarded() ? std::nullopt : identity_in(parsed);
  // Stricter than identity_in, because the pid is converted to int64_t below. The lookups on the
  // const object cannot miss, since identity_in has already established that both keys exist.
  if (!identity || !(*identity)["pid"].is_number_integer()) {
    throw std::runtime_error("identity file " + path.string() + " holds no pid/nonce");
  }
  return {(*identity)["pid"].get<int64_t>(), (*identity)["nonce"].get<std::string>()};
}

// A bad `expected` is the caller's error and throws invalid_argument before `reached` is examined;
// a missing or different identity in `reached` throws BackendIdentityMismatch.
void assert_reached_own_backend(const OrderedJson& reached, const OrderedJson& expected) {
  const auto want = identity_in(expected);
  if (!want) {
    throw std::invalid_argument(
        "expected identity is missing pid/nonce -- nothing to compare against");
  }
  // Pids are compared as text because identity_in lets through a pid of any non-null type.
  const std::string want_pid = json_as_text((*want)["pid"], AsText::any, "null");
  const std::string want_nonce = (*want)["nonce"].get<std::string>();
  const auto got = identity_in(reached);
  if (!got) {
    throw BackendIdentityMismatch(
        "The backend that answered carries NO instance identity. It is very likely an older "
        "build or another application (for example the desktop application on its real "
        "database), not the backend you started.\n"
        "  expected: pid=" +
        want_pid + " nonce=" + want_nonce +
        "\n"
        "  answer received: " +
        to_json_text(reached));
  }
  const std::string got_pid = json_as_text((*got)["pid"], AsText::any, "null");
  const std::string got_nonce = (*got)["nonce"].get<std::string>();
  // Both parts must match: the system can reuse a pid after a process ends, and the nonce tells
  // such processes apart.
  if (got_pid != want_pid || got_nonce != want_nonce) {
    throw BackendIdentityMismatch(
        "The backend that answered is NOT the one you started.\n"
        "  expected: pid=" +
        want_pid + " nonce=" + want_nonce +
        "\n"
        "  reached:  pid=" +
        got_pid + " nonce=" + got_nonce +
        "\n"
        "  Something else owns that port. Do not trust anything this session observed.");
  }
}

// Returns indented text ready for the banner, and a placeholder line instead of an error when lsof
// cannot be run or gives no usable answer.
std::string port_owner(int port) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return "  (could not determine the owner: lsof unavailable)";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard output while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string port_arg = "-iTCP:" + std::to_string(port);
  std::vector<std::string> args = {"lsof", "-nP", port_arg, "-sTCP:LISTEN"};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must stay unchanged until the spawn returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, "lsof", &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed before reading; while it stayed open, the loop below
  // would not see end of file when lsof exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return "  (could not determine the owner: lsof unavailable)";
  }
  std::string output;
  bool timed_out = false;
  // One deadline covers the whole read, so output arriving in small pieces cannot extend the wait:
  // after 3 seconds of reading, the next poll gets at most 2.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{out_pipe[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out_pipe[0]);
  // The kill must come before waitpid, which would otherwise block for as long as a stuck lsof
  // runs.
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool failed = timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  std::string lines;
  int count = 0;
  for (const auto& line : split(output, '\n')) {
    if (trim_view(line).empty()) continue;
    // lsof prints a column header first, so three lines are the header and up to two listeners.
    if (count == 3) break;
    if (count) lines += "\n";
    lines += "  " + std::string(trim_view(line));
    ++count;
  }
  if (failed || count == 0) return "  (could not determine the owner)";
  return lines;
}

// Returns nothing when the trial bind succeeds, otherwise the full text to print. The trial socket
// is closed before returning, leaving the port for the server to bind.
std::optional<std::string> port_preflight_banner(const std::string& host, int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = false;
  if (sock >= 0) {
    // The server itself binds with address reuse, so a port left in TIME_WAIT counts as free.
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool resolved = false;
    if (host.empty()) {
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      resolved = true;
    } else if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
      resolved = true;
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        // The hints limit results to AF_INET, which makes this cast valid. The first address found
        // is the one tried.
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        resolved = true;
      }
      if (found) ::freeaddrinfo(found);
    }
    // The cast to uint16_t above wraps, so 70000 would become 4464 and test the wrong port. Port 0
    // passes, as bind then picks a free one.
    if (resolved && port >= 0 && port <= 65535) {
      bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(sock);
  }
  if (bound) return std::nullopt;
  const std::string port_text = std::to_string(port);
  std::string banner;
  banner += kRule + "\n";
  banner += " REFUSING TO START: port " + port_text + " is already in use on " + host + ".\n";
  banner += kRule + "\n";
  banner += " Another application is listening there -- very likely the desktop application\n";
  banner += " running on its real database. A browser pointed at this port would reach that\n";
  banner += " application instead of this backend.\n\n";
  banner += " Owner of the port:\n";
  banner += port_owner(port) + "\n\n";
  banner += " Start on a free port with TAVRIN_PORT=<port> (TAVRIN_APP_PORT is not read),\n";
  banner += " or stop the other process.\n";
  banner += kRule + "\n";
  return banner;
}

// Returns only if the trial bind succeeded. Otherwise std::exit ends the process without unwinding
// the callers' stack, so call this before acquiring anything that a local destructor must release.
void preflight_port_or_die(const std::string& host, int port) {
  const auto banner = port_preflight_banner(host, port);
  if (!banner) return;
  std::cerr << *banner << std::flush;
  std::exit(PORT_OCCUPIED_EXIT_CODE);
}

}  // namespace tavrin::platform
