// The real server binary, started as the desktop shell starts it: settings in the environment.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/queue_repository.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> base_env(const TempDir& dir) {
  return {{"HOME", (dir / "home").string()},
          {"TAVRIN_START_BACKGROUND_SERVICES", "false"},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

TEST(ServerBinary, RefusesABareDataDirWithTheBannerAndCreatesNothing) {
  TempDir dir;
  auto env = base_env(dir);
  env["DATA_DIR"] = (dir / "bare").string();
  const ProcessResult result = run_binary(env);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("TAVRIN REFUSING TO START"), std::string::npos);
  EXPECT_NE(result.stderr_text.find("ZX-576: isolation variable(s) set under a name this app does "
                                    "not read: DATA_DIR (should be TAVRIN_DATA_DIR)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "bare"));
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".local"));
}

TEST(ServerBinary, MalformedWholeNumberStopsTheStartBeforeAnythingIsCreated) {
  TempDir dir;
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = "";
  const ProcessResult result = run_binary(env);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("TAVRIN_PORT must be a whole number, got ''"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ServerBinary, StartsPrintsTheStartLineAndAnswersOnItsPort) {
  TempDir dir;
  const int port = free_port();
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = std::to_string(port);
  ServerProcess server(tavrin_binary(), env);
  const std::string database = (dir / "data" / "varnel.db").string();
  ASSERT_TRUE(server.wait_for_stderr(
      "TAVRIN data dir resolved to " + (dir / "data").string() + " (database: " + database + ")",
      30s))
      << server.stderr_text();
  ASSERT_TRUE(server.wait_for_port(port, 30s)) << server.stderr_text();
  EXPECT_EQ(http_request(port, "GET", "/nothing-here").status, 404);
  const ProcessResult result = server.stop();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(database));
}

TEST(ServerBinary, SigtermCutsAScheduledCheckWaitingOnASilentPeerAndEndsInOrder) {
  SilentPeer peer;
  TempDir dir;
  const std::string data = (dir / "data").string();
  {
    platform::Config settings = test_settings(data);
    platform::ensure_directories(settings);
    platform::Database::open_for(settings);
    platform::initialize_database(settings);
    schedule_check_of_silent_peer(settings, peer.port());
  }
  const int port = free_port();
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = data;
  env["TAVRIN_PORT"] = std::to_string(port);
  env["TAVRIN_START_BACKGROUND_SERVICES"] = "true";
  env["TAVRIN_ALLOWED_DESTINATION_HOSTS"] = "127.0.0.1";
  ServerProcess server(tavrin_binary(), env);
  ASSERT_TRUE(server.wait_for_port(port, 60s)) << server.stderr_text();
  // The scheduler's first pass runs the check, which waits for the peer's answer.
  ASSERT_TRUE(eventually([&] { return peer.accepted() > 0; })) << server.stderr_text();

  // A wide margin, yet a tenth of the check's own time-out.
  const ProcessResult result = server.stop(60s);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("TAVRIN stopped"), std::string::npos) << result.stderr_text;

  // The cut check's run is recorded.
  platform::Connection conn = platform::get_connection(data + "/varnel.db");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM scheduled_job_runs WHERE status = 'failed' AND "
                        "details_json LIKE '%The server is stopping.%'"),
            1);
}

// An MLLP peer on 127.0.0.1 that takes one message and acknowledges it with AA.
class AnsweringPeer {
 public:
  AnsweringPeer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      try {
        while (!socket_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) {
          if (ending_.load()) return;
        }
        Poco::Net::StreamSocket client = socket_.acceptConnection();
        client.setReceiveTimeout(Poco::Timespan(120, 0));
        std::string received;
        char chunk[4096];
        while (received.find('\x1c') == std::string::npos) {
          const int n = client.receiveBytes(chunk, sizeof chunk);
          if (n <= 0) return;
          received.append(chunk, static_cast<size_t>(n));
        }
        const std::string ack =
            "\x0bMSH|^~\\&|PEER|LAB|TAVRIN|HOSP|20240101120000||ACK^A01|A1|P|2.5\rMSA|AA|Q1\r"
            "\x1c\r";
        client.sendBytes(ack.data(), static_cast<int>(ack.size()));
        std::lock_guard lock(mutex_);
        received_ = received;
      } catch (const Poco::Exception&) {
      }
    });
  }
  ~AnsweringPeer() {
    ending_.store(true);
    thread_.join();
  }
  int port() const { return socket_.address().port(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Poco::Net::ServerSocket socket_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// The server's own stop cutting a queued delivery is no failed attempt of the peer: the item of
// a single attempt waits, queued as it was, and the next start delivers it.
TEST(ServerBinary, AStopDuringAQueuedDeliveryCostsNoAttemptAndTheNextStartDeliversIt) {
  SilentPeer silent;
  TempDir dir;
  const std::string data = (dir / "data").string();
  const std::string message =
      "MSH|^~\\&|TAVRIN|HOSP|LAB|LAB|20240101120000||ADT^A01|Q1|P|2.5\r"
      "PID|1||12345^^^HOSP^MR||Doe^Jane\r";
  int64_t destination = 0;
  int64_t item = 0;
  {
    platform::Config settings = test_settings(data);
    platform::ensure_directories(settings);
    platform::Database::open_for(settings);
    platform::initialize_database(settings);
    const platform::ChannelRepository channels(settings);
    const int64_t channel = channels.create(
        {{"name", "Lab"},
         {"destinations",
          {{{"name", "lab"},
            {"destination_type", "mllp_sender"},
            {"destination_config",
             {{"host", "127.0.0.1"}, {"port", silent.port()}, {"queue_enabled", true}}}}}}});
    destination = channels.get(channel).value()["destinations"][0]["id"].get<int64_t>();
    item = platform::QueueRepository(settings).enqueue({{"channel_id", channel},
                                                        {"destination_id", destination},
                                                        {"destination_name", "lab"},
                                                        {"destination_type", "mllp_sender"},
                                                        {"payload_message", message},
                                                        {"max_attempts", 1}});
  }
  const int port = free_port();
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = data;
  env["TAVRIN_PORT"] = std::to_string(port);
  env["TAVRIN_START_BACKGROUND_SERVICES"] = "true";
  env["TAVRIN_ALLOWED_DESTINATION_HOSTS"] = "127.0.0.1";
  // Far longer than the test: only the stop ends the wait for the silent peer's answer.
  env["TAVRIN_DEFAULT_TIMEOUT_SECONDS"] = "600";
  const std::string database = data + "/varnel.db";
  {
    ServerProcess server(tavrin_binary(), env);
    ASSERT_TRUE(eventually([&] { return silent.accepted() > 0; })) << server.stderr_text();
    const ProcessResult result = server.stop(60s);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  }
  {
    platform::Connection conn = platform::get_connection(database);
    const auto row =
        conn.query_one("SELECT status, attempts, locked_at FROM message_queue WHERE id = ?", item);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], "queued");
    EXPECT_EQ((*row)["attempts"], 0);
    EXPECT_TRUE((*row)["locked_at"].is_null());
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM alerts WHERE event_type = 'DEAD_LETTER'"), 0);
  }

  AnsweringPeer answering;
  platform::get_connection(database).execute(
      "UPDATE destinations SET destination_config = json_set(destination_config, '$.port', ?) "
      "WHERE id = ?",
      answering.port(), destination);
  ServerProcess server(tavrin_binary(), env);
  platform::Connection conn = platform::get_connection(database);
  EXPECT_TRUE(eventually([&] {
    return conn.scalar("SELECT COUNT(*) FROM message_queue WHERE id = ? AND status = 'completed'",
                       item) == 1;
  })) << server.stderr_text();
  EXPECT_EQ(server.stop(60s).exit_code, 0);
  EXPECT_NE(answering.received().find("ADT^A01|Q1"), std::string::npos);
  EXPECT_EQ(conn.scalar("SELECT attempts FROM message_queue WHERE id = ?", item), 0);
}

// A request whose body never comes whole, which holds a stop up to its bound. The server's
// "100 Continue" says it has read the head and waits for the body.
Poco::Net::StreamSocket hold_a_request_body_open(int port) {
  Poco::Net::StreamSocket client(
      Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
  const std::string head =
      "POST /api/parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  client.sendBytes(head.data(), static_cast<int>(head.size()));
  client.setReceiveTimeout(Poco::Timespan(60, 0));
  std::string answer;
  char buffer[256];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const int n = client.receiveBytes(buffer, sizeof buffer);
    EXPECT_GT(n, 0) << answer;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(answer.find("100 Continue"), std::string::npos) << answer;
  client.sendBytes("{", 1);
  return client;
}

TEST(ServerBinary, ASecondStopSignalEndsTheProcessAtOnce) {
  TempDir dir;
  const int port = free_port();
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = std::to_string(port);
  ServerProcess server(tavrin_binary(), env);
  ASSERT_TRUE(server.wait_for_port(port, 60s)) << server.stderr_text();

  Poco::Net::StreamSocket client = hold_a_request_body_open(port);

  ::kill(server.pid(), SIGTERM);
  ASSERT_TRUE(server.wait_for_stderr("TAVRIN stopping on SIGTERM", 60s)) << server.stderr_text();
  ::kill(server.pid(), SIGINT);
  const ProcessResult result = server.wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 128 + SIGINT) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("TAVRIN second stop signal (SIGINT): ending at once"),
            std::string::npos)
      << result.stderr_text;
}

// A stop held past its bound (a request body that never comes whole) is given up: the process
// ends with 128 plus the signal's number and says why.
TEST(ServerBinary, AStopPastItsBoundEndsTheProcessWithTheSignalsStatus) {
  TempDir dir;
  const int port = free_port();
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = std::to_string(port);
  ServerProcess server(tavrin_binary(), env);
  ASSERT_TRUE(server.wait_for_port(port, 60s)) << server.stderr_text();
  Poco::Net::StreamSocket client = hold_a_request_body_open(port);

  ::kill(server.pid(), SIGTERM);
  const ProcessResult result = server.wait(120s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 128 + SIGTERM) << result.stderr_text;
  EXPECT_NE(result.stderr_text.find("TAVRIN stop did not end within 10 s: ending now"),
            std::string::npos)
      << result.stderr_text;
}

TEST(ServerBinary, OverrideTurnsTheRefusalIntoAWarningAndATakenPortFailsAfterTheStartWork) {
  TempDir dir;
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  auto env = base_env(dir);
  env["DATA_DIR"] = "/tmp/ignored";
  env["TAVRIN_ALLOW_UNPREFIXED_ENV"] = "1";
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = std::to_string(taken.address().port());
  const ProcessResult result = run_binary(env);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.stderr_text.find("TAVRIN WARNING (override in effect)"), std::string::npos);
  EXPECT_NE(result.stderr_text.find("TAVRIN data dir resolved to"), std::string::npos);
  EXPECT_NE(result.stderr_text.find("cannot serve on 127.0.0.1:"), std::string::npos);
  // The database work of the start was done before the bind failed.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "varnel.db"));
}

}  // namespace
}  // namespace tavrin::testing
