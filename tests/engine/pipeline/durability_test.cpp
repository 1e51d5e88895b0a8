// The real server with a deployed listener channel, killed with SIGKILL while clients send:
// every message whose AA a client received is in the store after a restart, and the database
// passes its integrity check.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/mllp/mllp.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/channel_repository.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {
namespace {

using namespace std::chrono_literals;
using platform::OrderedJson;

using tavrin::testing::reserved_port;

TEST(InboundDurability, EveryAcknowledgedMessageSurvivesAKill) {
  tavrin::testing::TempDir dir;
  const std::string data = dir.str() + "/data";
  // The port is stored in the channel's settings, so both server runs listen on it, while each run
  // gets an HTTP port of its own.
  const int listener_port = reserved_port();
  {
    // Prepares the database before any server runs. The server then finds a channel marked as
    // started and opens its listener without a request from the test.
    platform::Config settings = tavrin::testing::test_settings(data);
    platform::ensure_directories(settings);
    platform::Database::open_for(settings);
    platform::initialize_database(settings);
    platform::ChannelRepository(settings).create(
        {{"name", "durable"},
         {"initial_state", "started"},
         {"source_type", "listener"},
         {"source_config", {{"host", "127.0.0.1"}, {"port", listener_port}}},
         {"destinations", OrderedJson::array({OrderedJson{{"destination_type", "store_only"}}})}});
  }
  auto env_for = [&](int http_port) {
    return std::map<std::string, std::string>{{"TAVRIN_DATA_DIR", data},
                                              {"HOME", dir.str() + "/home"},
                                              {"TAVRIN_PORT", std::to_string(http_port)},
                                              {"TAVRIN_START_BACKGROUND_SERVICES", "true"}};
  };

  std::mutex mutex;
  std::set<std::string> acknowledged;
  {
    tavrin::testing::ServerProcess server(tavrin::testing::tavrin_binary(),
                                          env_for(reserved_port()));
    // The listener's port is awaited, not the HTTP port, because only the former shows that the
    // channel is deployed.
    ASSERT_TRUE(server.wait_for_port(listener_port, 120s)) << server.stderr_text();

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; !stop.load(); ++i) {
          // Unique across clients and rounds: D2-15 is the sixteenth message of the third client,
          // as both count from 0.
          const std::string control = "D" + std::to_string(t) + "-" + std::to_string(i);
          const std::string message = "MSH|^~\\&|A|B|C|D|20240101120000||ADT^A01|" + control +
                                      "|P|2.5\rPID|1||" + std::to_string(i) + "||Doe^Jane";
          try {
            const MllpSendResult result = send_hl7_mllp("127.0.0.1", listener_port, message, 60.0);
            // Only an AA that reached the client counts. A message caught by the kill before its
            // answer arrived may or may not be stored, and the test accepts either.
            if (result.ack_code == "AA") {
              std::lock_guard lock(mutex);
              acknowledged.insert(control);
            }
          } catch (const MllpSendError&) {
            // Between the kill and the stop flag a client may fail and try again; it then moves on
            // to the next control id.
            if (stop.load()) break;
            std::this_thread::sleep_for(10ms);
          }
        }
      });
    }
    // Kill once the clients are well under way, whatever the machine's speed.
    tavrin::testing::eventually(
        [&] {
          std::lock_guard lock(mutex);
          return acknowledged.size() >= 60;
        },
        10min);
    ::kill(server.pid(), SIGKILL);
    // Set after the kill, so the clients are still sending when it strikes. Joining them makes it
    // possible to read acknowledged without the lock further down.
    stop.store(true);
    for (auto& client : clients) client.join();
    const auto result = server.wait(60s);
    // Confirms that the signal ended the server and not an orderly shutdown, which would prove
    // nothing about durability.
    EXPECT_EQ(result.signal, SIGKILL);
  }
  // The wait above can also end at its ten-minute limit, so this rejects a run with too few
  // acknowledgements.
  ASSERT_GE(acknowledged.size(), 60u);

  // The restarted server opens the database it left behind and deploys the channel again.
  {
    tavrin::testing::ServerProcess server(tavrin::testing::tavrin_binary(),
                                          env_for(reserved_port()));
    ASSERT_TRUE(server.wait_for_port(listener_port, 120s)) << server.stderr_text();
    // Shows that the recovered database also takes new messages.
    EXPECT_EQ(send_hl7_mllp("127.0.0.1", listener_port,
                            "MSH|^~\\&|A|B|C|D|20240101120000||ADT^A01|AFTER|P|2.5\rPID|1", 60.0)
                  .ack_code,
              "AA");
    server.stop();
  }

  platform::Connection conn = platform::get_connection(data + "/varnel.db");
  std::set<std::string> stored;
  auto rows = conn.prepare("SELECT control_id FROM messages WHERE direction = 'IN'");
  while (rows.step()) stored.insert(rows.column(0).get<std::string>());
  // Checks one direction only: the store may hold more than was acknowledged, but never less.
  for (const std::string& control : acknowledged) {
    EXPECT_TRUE(stored.count(control)) << control << " was acknowledged but is not stored";
  }
  EXPECT_TRUE(stored.count("AFTER"));
  // SQLite answers with a single row reading ok when it finds no damage, and with descriptions of
  // the problems otherwise.
  auto check = conn.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.column(0), "ok");
}

}  // namespace
}  // namespace tavrin::engine::testing
