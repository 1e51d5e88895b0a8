// Prepares a data directory for the MLLP road benchmark and the durability test: the database
// with one enabled listener channel on the given port with one store-only destination, so that a
// server started on it with background services deploys the channel.
//
//   TAVRIN_DATA_DIR=<dir> mllp_road_setup <port>
#include <cstdio>
#include <string>

#include "platform/config.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/json_text.h"
#include "platform/repositories/channel_repository.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: TAVRIN_DATA_DIR=<dir> %s <port>\n", argv[0]);
    return 2;
  }
  using tavrin::platform::OrderedJson;
  tavrin::platform::Config config = tavrin::platform::Config::process();
  tavrin::platform::ensure_directories(config);
  tavrin::platform::Database::open_for(config);
  tavrin::platform::initialize_database(config);
  const OrderedJson channel{
      {"name", "MLLP road"},
      {"source_type", "listener"},
      {"enabled", true},
      {"initial_state", "started"},
      {"source_config", {{"host", "127.0.0.1"}, {"port", std::stoi(argv[1])}}},
      {"destinations",
       OrderedJson::array({OrderedJson{{"name", "keep"}, {"destination_type", "store_only"}}})}};
  const int64_t id = tavrin::platform::ChannelRepository(config).create(channel);
  std::printf("%lld\n", static_cast<long long>(id));
  return 0;
}
