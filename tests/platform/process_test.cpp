// The real server binary, started as the desktop shell starts it: settings in the environment.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/queue_repository.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/one_shot_peer.h"
#include "support/ports.h"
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

// A server on `port` over `data` whose background services run and may reach loopback peers.
std::map<std::string, std::string> engine_env(const TempDir& dir, const std::string& data,
                                              int port) {
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = data;
  env["TAVRIN_PORT"] = std::to_string(port);
  env["TAVRIN_START_BACKGROUND_SERVICES"] = "true";
  env["TAVRIN_ALLOWED_DESTINATION_HOSTS"] = "127.0.0.1";
  return env;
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
  const int port = reserved_port();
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
  // The search index's log is emptied at a clean stop.
  const std::string index_log = database + "-search-wal";
  if (std::filesystem::exists(index_log)) {
    EXPECT_EQ(std::filesystem::file_size(index_log), 0u);
  }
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
  const int port = reserved_port();
  auto env = engine_env(dir, data, port);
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
            1)
      << conn.scalar("SELECT group_concat(details_json) FROM scheduled_job_runs");
}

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
  const int port = reserved_port();
  auto env = engine_env(dir, data, port);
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

  // Waits for as long as the restart may take on a busy machine.
  OneShotPeer answering(
      "\x0bMSH|^~\\&|PEER|LAB|TAVRIN|HOSP|20240101120000||ACK^A01|A1|P|2.5\rMSA|AA|Q1\r\x1c\r",
      true, std::chrono::seconds(300));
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

// Whether this machine lets an account mount a file system of its own in a new user and mount
// namespace (some containers forbid it).
bool private_mounts_allowed(const TempDir& dir) {
  const std::string probe = (dir / "probe").string();
  std::filesystem::create_directories(probe);
  const std::string command =
      "unshare -rm /bin/sh -c 'mount -t tmpfs tavrin-probe \"" + probe + "\"' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The server binary with its data folder `data` on a 16 MB file system of its own (a tmpfs with
// `more_options` beside its size), mounted in a private user and mount namespace.
ServerProcess server_on_small_disk(const TempDir& dir, const std::string& data, int port,
                                   const std::string& more_options) {
  std::filesystem::create_directories(data);
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = data;
  env["TAVRIN_PORT"] = std::to_string(port);
  env["TAVRIN_CSRF_ENABLED"] = "false";
  return ServerProcess("/usr/bin/unshare",
                       {"-rm", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=16m" + more_options +
                            " tavrin-full \"$TAVRIN_DATA_DIR\" && exec \"$0\"",
                        tavrin_binary()},
                       env);
}

// Fills the file system holding `folder`: its blocks with one file, then its inodes with empty
// ones; how many files were made.
int fill_file_system(const std::filesystem::path& folder) {
  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string chunk(1 << 20, '\0');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  int made = 1;
  while (std::ofstream(folder / ("filler-" + std::to_string(made)))) ++made;
  return made;
}

// Every route that writes a file answers a full disk as the database routes do, and logs the
// system's reason; with room again the same requests are stored. The data folder is a small
// file system of its own, filled while the server runs.
TEST(ServerBinary, AFullDiskUnderAFileRouteIsAnswered507WithTheSystemsReasonLogged) {
  TempDir dir;
  if (!private_mounts_allowed(dir)) GTEST_SKIP() << "no private mounts on this machine";
  const std::string data = (dir / "data").string();
  const int port = reserved_port();
  ServerProcess server = server_on_small_disk(dir, data, port, ",nr_inodes=400");
  ASSERT_TRUE(server.wait_for_port(port, 60s)) << server.stderr_text();
  auto call = [&](const std::string& method, const std::string& path,
                  const platform::OrderedJson& body) {
    return http_request(port, method, path, body.dump(), {{"Content-Type", "application/json"}});
  };
  ASSERT_EQ(call("POST", "/api/workspace", {{"name", "Lab"}}).status, 200);

  struct Case {
    const char* method;
    const char* path;
    platform::OrderedJson body;
    const char* text_key;
  };
  const Case cases[] = {
      {"PUT", "/api/workspace/file", {{"path", "notes.hl7"}, {"content", "MSH|^~\\&|A"}}, "error"},
      {"POST", "/api/workspace/item", {{"parent_path", ""}, {"name", "new.hl7"}}, "error"},
      {"POST", "/api/workspace", {{"name", "Second"}}, "error"},
      {"POST",
       "/api/workspace/connections",
       {{"name", "Lab peer"}, {"channelId", "7"}, {"protocol", "mllp"}},
       "error"},
      {"POST", "/api/editor/connection-settings", {{"stop_all_on_close", true}}, "message"},
      {"POST", "/api/editor/extension-bridge/settings", {{"enabled", false}}, "message"},
      {"POST", "/api/definition/custom-profiles", {{"name", "Lab profile"}}, "error"},
      {"POST", "/api/interface-engine/config/snapshots", {{"name", "before"}}, "error"},
      {"POST",
       "/api/interface-engine/templates",
       {{"name", "Lab template"}, {"content", "MSH|^~\\&|A"}},
       "error"},
  };
  // The server's view of its data folder, inside its own mount namespace.
  const std::filesystem::path folder = "/proc/" + std::to_string(server.pid()) + "/root" + data;
  ASSERT_GT(fill_file_system(folder), 1);
  for (const Case& c : cases) {
    const HttpResult answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 507) << c.path << " " << answer.body;
    EXPECT_EQ(answer.json().value(c.text_key, ""),
              "The database could not be written: the disk is full.")
        << c.path;
  }
  EXPECT_TRUE(server.wait_for_stderr(
      "POST /api/interface-engine/templates (system: No space left on device)", 60s))
      << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("system_error"), std::string::npos) << server.stderr_text();

  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("filler", 0) == 0) std::filesystem::remove(entry);
  }
  for (const Case& c : cases) {
    const HttpResult answer = call(c.method, c.path, c.body);
    EXPECT_LT(answer.status, 300) << c.path << " " << answer.body;
  }
  EXPECT_EQ(server.stop(60s).exit_code, 0);
}

// A custom profile refused for want of room leaves nothing under the profile folder: neither its
// folder nor the part of its document that fitted. The data folder has inodes to spare, so the
// folders can be made and only the files find no room.
TEST(ServerBinary, ACustomProfileRefusedOnAFullDiskLeavesNothingBehind) {
  TempDir dir;
  if (!private_mounts_allowed(dir)) GTEST_SKIP() << "no private mounts on this machine";
  const std::string data = (dir / "data").string();
  const int port = reserved_port();
  ServerProcess server = server_on_small_disk(dir, data, port, "");
  ASSERT_TRUE(server.wait_for_port(port, 60s)) << server.stderr_text();
  const std::string boundary = "tavrin-profile-boundary";
  const std::string upload =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nSpec feed\r\n" +
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"spec.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF-1.4\n" +
      std::string(1 << 20, 'x') + "\r\n--" + boundary + "--\r\n";
  const auto create_with_document = [&] {
    return http_request(port, "POST", "/api/definition/custom-profiles", upload,
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  };
  const auto create_without = [&] {
    return http_request(port, "POST", "/api/definition/custom-profiles", R"({"name": "Json feed"})",
                        {{"Content-Type", "application/json"}});
  };
  const std::filesystem::path folder = "/proc/" + std::to_string(server.pid()) + "/root" + data;
  const std::filesystem::path profiles = folder / "custom_hl7_profiles";
  const auto left = [&] {
    std::vector<std::string> names;
    if (!std::filesystem::exists(profiles)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(profiles)) {
      names.push_back(entry.path().lexically_relative(profiles).string());
    }
    return names;
  };
  const std::vector<std::string> before = left();

  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string chunk(1 << 16, '\0');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  EXPECT_EQ(create_with_document().status, 507);
  EXPECT_EQ(left(), before);
  EXPECT_EQ(create_without().status, 507);
  EXPECT_EQ(left(), before);

  std::filesystem::remove(folder / "filler");
  EXPECT_EQ(create_with_document().status, 201) << server.stderr_text();
  EXPECT_EQ(std::filesystem::file_size(profiles / "custom-spec-feed" / "documents" / "spec.pdf"),
            (1u << 20) + 9);
  EXPECT_EQ(create_without().status, 201);
  EXPECT_EQ(server.stop(60s).exit_code, 0);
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
  const int port = reserved_port();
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
  const int port = reserved_port();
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

// A received message of megabytes, as a document embedded in an OBX as base64 makes it.
std::string message_with_a_document(size_t bytes, unsigned seed) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw = "MSH|^~\\&|LAB|X|||ORU^R01|DOC" + std::to_string(seed) +
                    "|P|2.5.1\rOBX|1|ED|PDF^Report||^application^pdf^Base64^";
  uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
  raw.reserve(raw.size() + bytes + 1);
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    raw.push_back(kDigits[(state >> 58) & 63]);
  }
  raw.push_back('\r');
  return raw;
}

// Indexing a message of megabytes takes the indexer seconds and more (tens for these): a stop
// that comes while it holds the index's write lock cuts the piece, which is rolled back with its
// notes kept for the next start, and the stop ends in order with the index's log emptied.
TEST(ServerBinary, AStopCutsTheIndexersPieceOfLargeMessagesAndEmptiesTheIndexLog) {
  TempDir dir;
  auto env = base_env(dir);
  env["TAVRIN_DATA_DIR"] = (dir / "data").string();
  env["TAVRIN_PORT"] = "0";
  const std::string database = (dir / "data" / "varnel.db").string();
  const std::string started = "TAVRIN data dir resolved to " + (dir / "data").string();
  {
    ServerProcess first(tavrin_binary(), env);
    ASSERT_TRUE(first.wait_for_stderr(started, 60s)) << first.stderr_text();
    ASSERT_EQ(first.stop(60s).exit_code, 0) << first.stderr_text();
  }
  {
    platform::Connection conn = platform::get_connection(database);
    for (unsigned n = 0; n < 2; ++n) {
      conn.execute("INSERT INTO messages (message_raw, direction) VALUES (?, 'IN')",
                   message_with_a_document(16u << 20, n));
    }
  }

  ServerProcess server(tavrin_binary(), env);
  ASSERT_TRUE(server.wait_for_stderr(started, 60s)) << server.stderr_text();
  // The indexer holds the index's write lock while it writes a piece.
  const auto index_is_written = [&] {
    try {
      platform::Connection index(database + "-search", SQLITE_OPEN_READWRITE);
      sqlite3_busy_timeout(index.handle(), 0);
      index.exec("BEGIN IMMEDIATE");
      index.exec("ROLLBACK");
      return false;
    } catch (const platform::DatabaseError& error) {
      return (error.code() & 0xff) == SQLITE_BUSY;
    }
  };
  // Held for a second on end: the start's own short write to the index is not taken for it.
  std::optional<std::chrono::steady_clock::time_point> since;
  ASSERT_TRUE(eventually([&] {
    if (!index_is_written()) {
      since.reset();
      return false;
    }
    if (!since) since = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *since >= 1s;
  })) << server.stderr_text();

  ::kill(server.pid(), SIGTERM);
  const ProcessResult result = server.wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text.find("stop did not end"), std::string::npos) << result.stderr_text;
  // Emptied, or removed with the last connection.
  std::error_code absent;
  const uintmax_t log = std::filesystem::file_size(database + "-search-wal", absent);
  EXPECT_TRUE(absent || log == 0) << log;
  platform::Connection conn = platform::get_connection(database);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM messages_search_pending").get<int64_t>(), 2);
  platform::Connection index(database + "-search", SQLITE_OPEN_READWRITE);
  const std::string settled = "SELECT COALESCE(max(pieces), 0) FROM messages_search_settled";
  EXPECT_EQ(index.scalar(settled).get<int64_t>(), conn.scalar(settled).get<int64_t>());
  EXPECT_NO_THROW(
      index.exec("INSERT INTO messages_search (messages_search) VALUES ('integrity-check')"));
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
