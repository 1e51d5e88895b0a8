/*
 * Checks how a running backend proves which process it is, and how a start is refused when another
 * process already holds its port. The process identity, a pid plus a nonce, is followed from
 * memory to a file and back, then compared with what a backend answers. The port tests hold real
 * listening sockets on the loopback address, so the checks run against actual port state.
 */
#include "platform/instance_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/http_client.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <Poco/Net/ServerSocket.h>

namespace tavrin::platform {
namespace {

TEST(InstanceIdentity, FixedForTheProcessAndWrittenToTheIdentityFile) {
  const auto& identity = current_identity();
  EXPECT_EQ(identity.pid, static_cast<int64_t>(::getpid()));
  ASSERT_EQ(identity.nonce.size(), 32u);
  EXPECT_EQ(identity.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Comparing addresses shows that repeated calls return the same object, so the nonce cannot
  // change between calls.
  EXPECT_EQ(&current_identity(), &identity);

  tavrin::testing::TempDir dir;
  // Neither folder level has been created here, so the write has to make both.
  const auto folder = dir / "nested" / "data";
  write_identity_file(folder);
  std::ifstream in(identity_path(folder));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The match is exact: two-space indent, pid before nonce, and no newline after the closing
  // brace.
  EXPECT_EQ(text, "{\n  \"pid\": " + std::to_string(identity.pid) + ",\n  \"nonce\": \"" +
                      identity.nonce + "\"\n}");
  const auto read = read_identity_file(folder);
  EXPECT_EQ(read.pid, identity.pid);
  EXPECT_EQ(read.nonce, identity.nonce);
  EXPECT_THROW(read_identity_file(dir / "missing"), std::runtime_error);
}

TEST(InstanceIdentity, ComparisonOfHealthAnswersAndBareIdentities) {
  const OrderedJson own = current_identity().to_json();
  const OrderedJson health = {{"status", "ok"}, {"instance", own}};
  EXPECT_NO_THROW(assert_reached_own_backend(health, own));
  // Either side may be the bare identity or an answer holding it under "instance".
  EXPECT_NO_THROW(assert_reached_own_backend(own, health));

  auto message_of = [](const OrderedJson& reached, const OrderedJson& expected) -> std::string {
    try {
      assert_reached_own_backend(reached, expected);
    } catch (const BackendIdentityMismatch& error) {
      return error.what();
    }
    // An empty result means no mismatch was thrown; an exception of another type leaves the lambda
    // and fails the test.
    return "";
  };
  EXPECT_TRUE(message_of({{"status", "ok"}}, own)
                  .starts_with("The backend that answered carries NO instance identity."));
  // An empty nonce counts as no identity, even though the pid matches.
  EXPECT_TRUE(message_of({{"instance", {{"pid", own["pid"]}, {"nonce", ""}}}}, own)
                  .starts_with("The backend that answered carries NO instance identity."));
  const std::string other_pid =
      message_of({{"pid", own["pid"].get<int64_t>() + 1}, {"nonce", own["nonce"]}}, own);
  EXPECT_TRUE(
      other_pid.starts_with("The backend that answered is NOT the one you started.\n"
                            "  expected: pid="))
      << other_pid;
  EXPECT_NE(other_pid.find("\n  reached:  pid="), std::string::npos);
  EXPECT_TRUE(other_pid.ends_with(
      "  Something else owns that port. Do not trust anything this session observed."));
  // With the pid equal, a different nonce alone is enough to be refused.
  EXPECT_FALSE(message_of({{"pid", own["pid"]}, {"nonce", std::string(32, '0')}}, own).empty());
  // An expected side without an identity is a caller's error, hence a different exception type.
  EXPECT_THROW(assert_reached_own_backend(health, {{"status", "ok"}}), std::invalid_argument);
}

TEST(InstanceIdentity, PreflightIsSilentOnAFreePortAndRefusesATakenOne) {
  const int free = tavrin::testing::reserved_port();
  EXPECT_FALSE(port_preflight_banner("127.0.0.1", free));
  // The check let the port go again; names resolve like literal addresses.
  EXPECT_FALSE(port_preflight_banner("localhost", free));

  // Port 0 lets the system pick a free port, which stays taken while this socket lives.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  const int port = taken.address().port();
  const auto banner = port_preflight_banner("127.0.0.1", port);
  ASSERT_TRUE(banner);
  const std::string rule(78, '=');
  EXPECT_TRUE(banner->starts_with(rule + "\n REFUSING TO START: port " + std::to_string(port) +
                                  " is already in use on 127.0.0.1.\n"))
      << *banner;
  EXPECT_NE(banner->find("TAVRIN_PORT"), std::string::npos);
  EXPECT_TRUE(banner->ends_with(rule + "\n"));
  EXPECT_TRUE(port_preflight_banner("localhost", port));
  // The exit happens in a child process, so the test run survives; the text is matched against its
  // stderr.
  EXPECT_EXIT(preflight_port_or_die("127.0.0.1", port), ::testing::ExitedWithCode(3),
              "REFUSING TO START");
}

TEST(InstanceIdentity, PortOwnerNamesTheListenerOrSaysItCannot) {
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  const std::string owner = port_owner(taken.address().port());
  // Only the indent is checked, since the fallback texts below begin with it too.
  EXPECT_TRUE(owner.starts_with("  ")) << owner;
  const std::string nobody = port_owner(tavrin::testing::reserved_port());
  EXPECT_TRUE(nobody == "  (could not determine the owner)" ||
              nobody == "  (could not determine the owner: lsof unavailable)")
      << nobody;
}

}  // namespace
}  // namespace tavrin::platform
