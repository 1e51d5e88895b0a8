// A fresh database with the schema, an interface engine over it, and small helpers to make
// channels and read their run records back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/pipeline/interface_engine.h"
#include "platform/database.h"
#include "platform/repositories/channel_repository.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {

using platform::Json;
using platform::OrderedJson;

// Segments end in a carriage return except the last, so text added by append_text continues the
// OBR line. Tests rely on its values, such as PID-8 being M and the control id being CTRL1.
inline const std::string kAdt =
    "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|CTRL1|P|2.5\r"
    "EVN|A01|20240101120000\r"
    "PID|1||12345^^^MRN||Doe^John||19800101|M\r"
    "OBX|1|ST|A||first\r"
    "OBR|1|||X";

class PipelineFixture : public tavrin::testing::DatabaseFixture {
 protected:
  void SetUp() override { configure(Json::object()); }

  // SetUp calls this with no overrides, and a test may call it again to change settings.
  void configure(const Json& overrides) {
    config_ = data_settings(overrides);
    initialise_once();
    // Built once, so a later configure call swaps the settings but keeps the engine and whatever
    // state it has gathered.
    if (!engine_) engine_ = std::make_shared<InterfaceEngine>(broadcaster_, nullptr, nullptr);
  }

  const platform::Config& config() const { return *config_; }
  InterfaceEngine& engine() { return *engine_; }
  platform::ChannelRepository channels() const { return platform::ChannelRepository(*config_); }

  // Takes the channel by value, so the defaults never reach the caller's copy. The manual source
  // type matches the default trigger of run.
  int64_t add_channel(OrderedJson channel) {
    if (!channel.contains("name")) channel["name"] = "channel " + std::to_string(++counter_);
    if (!channel.contains("source_type")) channel["source_type"] = "manual";
    return channels().create(channel);
  }

  ProcessMessageResult run(int64_t channel_id, const std::string& message = kAdt,
                           std::string trigger = "manual") {
    ProcessOptions options;
    options.channel_id = channel_id;
    options.trigger = std::move(trigger);
    return engine().process_message(config(), message, options);
  }

  // The stored run with its destination runs.
  OrderedJson stored_run(const OrderedJson& run) {
    // Reads by the run's id, so the run must have been recorded first.
    return *channels().get_run(run.at("id").get<int64_t>());
  }

  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  std::shared_ptr<InterfaceEngine> engine_;
  int counter_ = 0;
};

}  // namespace tavrin::engine::testing
