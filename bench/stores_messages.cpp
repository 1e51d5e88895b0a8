// The message store on the MLLP road: the save of one typical received message (about 2 KB,
// with its validation findings), and the list page the message screen asks for over a large
// store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/group_commit.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/message_search_index.h"

namespace {

using namespace tavrin::platform;

// A data directory of its own under the temp folder with its open database, closed and removed at
// the end.
struct BenchDatabase {
  std::filesystem::path dir;
  Config config;

  BenchDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    Environment env = {{"TAVRIN_DATA_DIR", dir.string()},
                       {"HOME", (dir / "home").string()},
                       {"TAVRIN_START_BACKGROUND_SERVICES", "false"}};
    HostPaths host;
    host.home = dir / "home";
    host.program_root = dir / "program";
    config = Config::load(env, host);
    ensure_directories(config);
    Database::open_for(config);
    initialize_database(config);
  }
  ~BenchDatabase() {
    config.attach_database(nullptr);  // the last holder: its connections close
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string typical_message(int n) {
  std::string raw =
      "MSH|^~\\&|LabSys|MainLab|EMR|Clinic|20260313090000||ORU^R01|CTRL" + std::to_string(n) +
      "|P|2.5.1\rPID|1||MRN" + std::to_string(100000 + n % 5000) +
      "^^^MAIN^MR||LINDQVIST^SARA^J||19880621|F|||12 BIRCH LANE^^MILLBROOK^OH^44101\r"
      "PV1|1|O|OPD^CLINIC^1||||2204^KESSLER^ANNA^^^DR\rOBR|1|ORD70431|LAB93314|CBC^COMPLETE BLOOD "
      "COUNT^L|||20260313080000\r";
  int obx = 1;
  while (raw.size() < 2000) {
    raw += "OBX|" + std::to_string(obx++) +
           "|NM|WBC^White blood cell count^L^6690-2^Leukocytes^LN||7.0|/nl|3.8-11.0||||F|||"
           "20260313080000\r";
  }
  return raw;
}

OrderedJson payload(int n) {
  const char* directions[] = {"IN", "IN", "IN", "OUT", "EDITOR"};
  const char* types[] = {"ORU^R01", "ADT^A01", "ADT^A08", "ORM^O01"};
  return {{"message_type", types[n % 4]},
          {"trigger_event", "R01"},
          {"control_id", "CTRL" + std::to_string(n)},
          {"hl7_version", "2.5.1"},
          {"sending_app", "LabSys"},
          {"sending_facility", "MainLab"},
          {"receiving_app", "EMR"},
          {"receiving_facility", "Clinic"},
          {"patient_id", "MRN" + std::to_string(100000 + n % 5000)},
          {"patient_name", "LINDQVIST^SARA^J"},
          {"message_datetime", "20260313090000"},
          {"message_raw", typical_message(n)},
          {"direction", directions[n % 5]},
          {"connection_id", "3"},
          {"source", "TCP:10.0.0." + std::to_string(n % 50) + ":40211"},
          {"ack_code", n % 10 == 0 ? "AE" : "AA"},
          {"validation_warnings",
           "[{\"severity\": \"warning\", \"message\": \"PV1-19 is empty\", \"code\": "
           "\"MISSING_FIELD\", \"path\": \"PV1-19\"}]"}};
}

void BM_SaveTypicalMessage(benchmark::State& state) {
  BenchDatabase db;
  const MessageRepository messages(db.config);
  const OrderedJson message = payload(1);
  for (auto _ : state) benchmark::DoNotOptimize(messages.create(message));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(message["message_raw"].get<std::string>().size()));
}
BENCHMARK(BM_SaveTypicalMessage)->Unit(benchmark::kMicrosecond);

// For comparison: the same insert and commit on one connection of the benchmark's own, the floor
// of what the store's save (on a pooled connection, through its session) can cost.
void BM_SaveOnOneOpenConnection(benchmark::State& state) {
  BenchDatabase db;
  Connection conn = get_connection(db.config.text("DATABASE_PATH"));
  std::string sql = "INSERT INTO messages (";
  std::string marks;
  for (const auto& column : message_payload_columns()) {
    sql += (marks.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  sql += ") VALUES (" + marks + ")";
  const OrderedJson message = payload(1);
  SqlParams params;
  for (const auto& column : message_payload_columns()) params.push_back(message[column]);
  for (auto _ : state) {
    conn.exec("BEGIN IMMEDIATE");
    execute_params(conn, sql, params);
    conn.exec("COMMIT");
  }
}
BENCHMARK(BM_SaveOnOneOpenConnection)->Unit(benchmark::kMicrosecond);

// The writes of one received message on the MLLP road, without the road: the message stored, its
// channel run opened and closed, its acknowledgement code set, all in one durable round. With
// many threads this is the write path's own ceiling for the road, in exchanges per second.
void BM_ReceivedExchangeWrites(benchmark::State& state) {
  static std::unique_ptr<BenchDatabase> db;
  static int64_t channel_id = 0;
  if (state.thread_index() == 0) {
    db = std::make_unique<BenchDatabase>();
    channel_id = ChannelRepository(db->config)
                     .create(OrderedJson{{"name", "bench"}, {"source_type", "listener"}});
  }
  OrderedJson message = payload(state.thread_index());
  message["ack_code"] = nullptr;
  std::optional<MessageRepository> messages;
  std::optional<ChannelRepository> channels;
  for (auto _ : state) {
    // The loop starts on every thread only once the first thread made the database.
    if (!messages) {
      messages.emplace(db->config);
      channels.emplace(db->config);
    }
    DeferredDurability exchange;
    const int64_t message_id = messages->create(message);
    const int64_t run_id =
        channels->create_run(OrderedJson{{"channel_id", channel_id},
                                         {"message_id", message_id},
                                         {"status", "running"},
                                         {"source", "10.0.0.1:40211"},
                                         {"message_type", "ORU^R01"},
                                         {"transformed_message", message["message_raw"]}});
    channels->update_run(run_id, OrderedJson{{"status", "processed"},
                                             {"transformed_message", message["message_raw"]},
                                             {"response_message", ""}});
    messages->set_ack_code(message_id, "AA");
    exchange.wait();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left the loop when the first one gets here.
    db.reset();
  }
}
BENCHMARK(BM_ReceivedExchangeWrites)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor under BM_ReceivedExchangeWrites: the same four statements per exchange (the message,
// its run, the run's outcome, the acknowledgement code), prepared once on one connection of the
// same schema, with `range(0)` exchanges in each transaction and the transaction committed with
// the log synced, as a batch of that many exchanges is. Compare Arg(1) with one thread there and
// Arg(8) with eight.
void BM_ReceivedExchangeWritesOnOneConnection(benchmark::State& state) {
  BenchDatabase db;
  const int64_t channel_id = ChannelRepository(db.config).create(
      OrderedJson{{"name", "bench"}, {"source_type", "listener"}});
  OrderedJson message = payload(0);
  message["ack_code"] = nullptr;
  Connection conn = get_connection(db.config.text("DATABASE_PATH"));
  conn.exec("PRAGMA synchronous=FULL");
  std::string names;
  std::string marks;
  for (const auto& column : message_payload_columns()) {
    names += (names.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  Statement insert_message =
      conn.prepare("INSERT INTO messages (" + names + ") VALUES (" + marks + ")");
  Statement insert_run = conn.prepare(
      "INSERT INTO channel_runs (channel_id, message_id, status, source, message_type, "
      "transformed_message, response_message, metadata_json, maps_json, error, completed_at) "
      "VALUES (?, ?, 'running', '10.0.0.1:40211', 'ORU^R01', ?, NULL, NULL, NULL, NULL, NULL)");
  Statement finish_run = conn.prepare(
      "UPDATE channel_runs SET status = 'processed', transformed_message = ?, "
      "response_message = '', metadata_json = NULL, maps_json = NULL, error = NULL, "
      "completed_at = datetime('now') WHERE id = ?");
  Statement set_code = conn.prepare("UPDATE messages SET ack_code = 'AA' WHERE id = ?");
  const auto run = [](Statement& statement) {
    while (statement.step()) {
    }
    statement.reset();
  };
  const int64_t per_batch = state.range(0);
  for (auto _ : state) {
    conn.exec("BEGIN IMMEDIATE");
    for (int64_t n = 0; n < per_batch; ++n) {
      int index = 1;
      for (const auto& column : message_payload_columns())
        insert_message.bind(index++, message[column]);
      run(insert_message);
      const int64_t message_id = conn.last_insert_rowid();
      insert_run.bind(1, channel_id);
      insert_run.bind(2, message_id);
      insert_run.bind(3, message["message_raw"]);
      run(insert_run);
      const int64_t run_id = conn.last_insert_rowid();
      finish_run.bind(1, message["message_raw"]);
      finish_run.bind(2, run_id);
      run(finish_run);
      set_code.bind(1, message_id);
      run(set_code);
    }
    conn.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * per_batch);
}
BENCHMARK(BM_ReceivedExchangeWritesOnOneConnection)
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The writer's own ceiling on the MLLP road as it runs now: the two rows of one received message
// written by the statements and values the road gives the writer, the message in a savepoint of
// its own (it goes in before the processing, which needs its id), then its run with the run's
// maps and the message's acknowledgement code in a second one, `range(0)` exchanges a batch,
// committed with the sync off as the writer commits (the road syncs the log outside the writer,
// overlapping the next batch). The search index is written by a thread of its own into a file of
// its own, off the writer's path; only the notes its triggers leave are the writer's. Everything
// runs on one connection and one thread with nothing else to do, so `items_per_second` is the most
// exchanges a second the single writer can store, whatever the road around it: compare it with the
// peers' rates and with the 8-sender bound of the road.
void BM_ReceivedExchangeRowsOnTheWriter(benchmark::State& state) {
  BenchDatabase db;
  const int64_t channel_id = ChannelRepository(db.config).create(
      OrderedJson{{"name", "bench"}, {"source_type", "listener"}});
  // A message as the road's load driver sends it, and a run as the road stores it.
  const std::string raw =
      "MSH|^~\\&|LOADAPP|LOADFAC|RECV|RECVFAC|20240101120000||ADT^A01^ADT_A01|L0-1|P|2.5\r"
      "EVN|A01|20240101120000\rPID|1||100001^^^MRN||Doe^John^Q||19800101|M|||1 Main "
      "St^^Town^ST^12345\rPV1|1|I|WARD^101^A\r";
  OrderedJson message = payload(0);
  message["message_raw"] = raw;
  message["ack_code"] = nullptr;
  OrderedJson maps = OrderedJson::object();
  for (const char* scope :
       {"response", "connector", "channel", "global_channel", "global", "configuration"}) {
    maps[scope] = OrderedJson::object();
  }
  maps["source"] = OrderedJson{{"source", "127.0.0.1:55098"},
                               {"trigger", "listener"},
                               {"message_id", 1},
                               {"source_channel_id", channel_id}};
  for (const char* key :
       {"message_type", "trigger_event", "control_id", "hl7_version", "sending_app",
        "sending_facility", "receiving_app", "receiving_facility", "patient_id", "patient_name"}) {
    maps["source"][key] = message[key];
  }
  const OrderedJson run{{"channel_id", channel_id},
                        {"status", "processed"},
                        {"source", "127.0.0.1:55098"},
                        {"message_type", "ADT^A01"},
                        {"transformed_message", raw},
                        {"response_message", ""},
                        {"metadata_json", OrderedJson::object()},
                        {"maps_json", maps},
                        {"error", nullptr},
                        {"completed_at", "2026-12-17T00:37:09+00:00"}};
  // The writer alone: the search index's own thread does not write meanwhile.
  db.config.database().search_indexer().stop();
  Connection conn = get_connection(db.config.text("DATABASE_PATH"));
  conn.exec("PRAGMA synchronous=OFF");
  const int64_t per_batch = state.range(0);
  int64_t sent = 0;
  for (auto _ : state) {
    conn.execute("BEGIN IMMEDIATE");
    for (int64_t n = 0; n < per_batch; ++n) {
      conn.execute("SAVEPOINT received");
      OrderedJson row = message;
      row["control_id"] = "L0-" + std::to_string(++sent);
      const int64_t id = MessageRepository::pending_row(row).write(conn);
      conn.execute("RELEASE received");
      conn.execute("SAVEPOINT exchange");
      OrderedJson run_row = run;
      run_row["message_id"] = id;
      ChannelRepository::pending_run(run_row).write(conn);
      MessageRepository::pending_ack_code(id, "AA").write(conn);
      conn.execute("RELEASE exchange");
    }
    conn.execute("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * per_batch);
}
BENCHMARK(BM_ReceivedExchangeRowsOnTheWriter)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Rows of `payload`, stored in one transaction with times spread over the last 100 days, oldest
// first; `raw_size` cuts the message text (0 keeps the typical 2 KB).
void fill_store(const Config& config, int rows, size_t raw_size = 0, bool indexed = true) {
  {
    Connection conn = get_connection(config.text("DATABASE_PATH"));
    std::string sql = "INSERT INTO messages (";
    std::string marks;
    for (const auto& column : message_payload_columns()) {
      sql += (marks.empty() ? "" : ", ") + column;
      marks += marks.empty() ? "?" : ", ?";
    }
    sql += ", created_at) VALUES (" + marks + ", datetime('now', ?))";
    conn.exec("BEGIN");
    Statement insert = conn.prepare(sql);
    const int64_t spread = 8640000 / rows + 1;
    for (int n = 0; n < rows; ++n) {
      OrderedJson row = payload(n);
      if (raw_size) row["message_raw"] = row["message_raw"].get<std::string>().substr(0, raw_size);
      int index = 1;
      for (const auto& column : message_payload_columns()) insert.bind(index++, row[column]);
      insert.bind(index, "-" + std::to_string((rows - n) * spread) + " seconds");
      while (insert.step()) {
      }
      insert.reset();
    }
    conn.exec("COMMIT");
  }
  // Searched as a running server's store is, once its indexer has caught up.
  if (indexed) config.database().search_indexer().index_noted();
}

// One shared store of 100,000 messages.
BenchDatabase& large_store() {
  static BenchDatabase* db = [] {
    auto* created = new BenchDatabase();
    fill_store(created->config, 100000);
    return created;
  }();
  return *db;
}

// Page 1 of the list with no filter, over a store of 1,000 and one of 1,000,000 messages (the
// large one with 300-byte texts, to keep its file small): the cost must not grow with the store.
BenchDatabase& store_of(int rows) {
  static std::map<int, BenchDatabase*> stores;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& db = stores[rows];
  if (!db) {
    db = new BenchDatabase();
    fill_store(db->config, rows, rows > 100000 ? 300 : 0);
  }
  return *db;
}

void BM_PageOneOfStore(benchmark::State& state) {
  const MessageRepository messages(store_of(static_cast<int>(state.range(0))).config);
  int64_t total = 0;
  for (auto _ : state) {
    const auto page = messages.list({}, 50, 0);
    total = page.total;
    benchmark::DoNotOptimize(page.items.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PageOneOfStore)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// The same page read by 1, 4 and 16 threads at once (items_per_second: pages per second of all).
BENCHMARK(BM_PageOneOfStore)
    ->Arg(1000000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A free-text search that finds one message in a store of 1,000 and in one of 1,000,000 (the
// large one with 300-byte texts): through the text index the cost must not grow with the store.
void BM_SearchOfStore(benchmark::State& state) {
  const MessageRepository messages(store_of(static_cast<int>(state.range(0))).config);
  MessageFilters filters;
  filters.search = "ctrl500|";
  int64_t total = 0;
  for (auto _ : state) {
    const auto page = messages.list(filters, 50, 0);
    total = page.total;
    benchmark::DoNotOptimize(page.items.data());
  }
  state.counters["matching"] = static_cast<double>(total);
}
BENCHMARK(BM_SearchOfStore)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void run_page(benchmark::State& state, const MessageFilters& filters) {
  const MessageRepository messages(large_store().config);
  int64_t total = 0;
  for (auto _ : state) {
    const auto page = messages.list(filters, 50, 0);
    total = page.total;
    benchmark::DoNotOptimize(page.items.data());
  }
  state.counters["matching"] = static_cast<double>(total);
}

void BM_PageNoFilter(benchmark::State& state) { run_page(state, {}); }
void BM_PageByDirection(benchmark::State& state) {
  MessageFilters filters;
  filters.direction = "OUT";
  run_page(state, filters);
}
void BM_PageByDirectionAndDates(benchmark::State& state) {
  MessageFilters filters;
  filters.direction = "IN";
  filters.date_from = "2000-01-01";
  filters.date_to = "2999-12-31";
  run_page(state, filters);
}
void BM_PageSearch(benchmark::State& state) {
  MessageFilters filters;
  filters.search = "ctrl4242";
  run_page(state, filters);
}
void BM_PageTypeAndPatient(benchmark::State& state) {
  MessageFilters filters;
  filters.message_type = "adt";
  filters.patient = "MRN1042";
  run_page(state, filters);
}
BENCHMARK(BM_PageNoFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageByDirection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageByDirectionAndDates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageTypeAndPatient)->Unit(benchmark::kMillisecond);

// A large catch-up of the search index (an import, a rebuild) and the start after it: `range(0)`
// typical messages noted at once are indexed, a piece at a time, while `range(1)` clients search
// (each waits for its answer and asks again), and the server stops as a clean stop leaves its
// files (the indexer stopped, the process ending without closing the database). The counters:
// `rows_per_s`, the catch-up's rate; `index_log_max_mb`, the longest the index's log grew
// meanwhile (looked at every 10 ms); `index_log_mb`, the log the start found. Each iteration
// starts over a copy of those files: opening the database, its start work and one search, which
// read through whatever log the index kept.
void BM_StartAfterCatchUp(benchmark::State& state) {
  BenchDatabase db;
  SearchIndexer& indexer = db.config.database().search_indexer();
  indexer.stop();
  fill_store(db.config, static_cast<int>(state.range(0)), 0, /*indexed=*/false);
  const std::string database = db.config.text("DATABASE_PATH");
  const auto log_size = [&](const std::string& path) {
    std::error_code absent;
    const auto size = std::filesystem::file_size(path, absent);
    return absent ? 0.0 : static_cast<double>(size) / (1024 * 1024);
  };
  std::atomic<bool> done = false;
  std::vector<std::thread> clients;
  for (int64_t c = 0; c < state.range(1); ++c) {
    clients.emplace_back([&] {
      const MessageRepository messages(db.config);
      MessageFilters filters;
      filters.search = "ctrl500|";
      while (!done) benchmark::DoNotOptimize(messages.list(filters, 50, 0));
    });
  }
  double longest = 0;
  std::thread watch([&] {
    while (!done) {
      longest = std::max(longest, log_size(database + "-search-wal"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto began = std::chrono::steady_clock::now();
  indexer.index_noted();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  done = true;
  for (auto& client : clients) client.join();
  watch.join();
  state.counters["rows_per_s"] = static_cast<double>(state.range(0)) / took.count();
  state.counters["index_log_max_mb"] = std::max(longest, log_size(database + "-search-wal"));
  indexer.stop();
  const std::filesystem::path files = db.dir / "stopped";
  std::filesystem::create_directories(files);
  const auto name = std::filesystem::path(database).filename().string();
  for (const char* suffix : {"", "-wal", "-search", "-search-wal"}) {
    std::error_code absent;
    std::filesystem::copy_file(database + suffix, files / (name + suffix), absent);
  }
  state.counters["index_log_mb"] = log_size((files / (name + "-search-wal")).string());

  std::optional<BenchDatabase> next;
  for (auto _ : state) {
    state.PauseTiming();
    next.reset();
    next.emplace();
    next->config.attach_database(nullptr);
    const std::string path = next->config.text("DATABASE_PATH");
    for (const char* suffix : {"", "-wal", "-shm", "-search", "-search-wal", "-search-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(path + suffix, ignored);
      std::filesystem::copy_file(files / (name + suffix), path + suffix, ignored);
    }
    state.ResumeTiming();
    Database::open_for(next->config);
    initialize_database(next->config);
    MessageFilters filters;
    filters.search = "ctrl500|";
    benchmark::DoNotOptimize(MessageRepository(next->config).list(filters, 50, 0));
  }
  next.reset();
}
// `TAVRIN_BENCH_CATCH_UP_ROWS` sets the messages of the catch-up (200,000 unless set).
const int kCatchUpRows = [] {
  const char* rows = std::getenv("TAVRIN_BENCH_CATCH_UP_ROWS");
  return rows ? std::atoi(rows) : 200000;
}();
BENCHMARK(BM_StartAfterCatchUp)
    ->Args({kCatchUpRows, 0})
    ->Args({kCatchUpRows, 1})
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Stats(benchmark::State& state) {
  const MessageRepository messages(large_store().config);
  for (auto _ : state) benchmark::DoNotOptimize(messages.stats());
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
