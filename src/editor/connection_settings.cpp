#include "editor/connection_settings.h"

#include <mutex>

#include "platform/atomic_file.h"
#include "platform/json_values.h"

namespace tavrin::editor {

using platform::Config;
using platform::Json;
using platform::OrderedJson;

namespace {

std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::filesystem::path> data_dir(const Config& config) {
  if (!config.has("DATA_DIR")) return std::nullopt;
  const std::string dir = config.text("DATA_DIR");
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir);
}

// The stored object, kept sorted so that the rewritten file lists its keys in order.
Json read_stored(const std::filesystem::path& file) {
  return Json(platform::read_json_object_file(file));
}

OrderedJson settings_from(const Json& stored) {
  OrderedJson settings = OrderedJson::object();
  const auto it = stored.find("stop_all_on_close");
  settings["stop_all_on_close"] =
      it == stored.end() ? true : platform::json_flag(*it, /*when_null=*/false);
  return settings;
}

}  // namespace

OrderedJson load_connection_settings(const Config& config) {
  const auto dir = data_dir(config);
  if (!dir) return settings_from(Json::object());
  return settings_from(read_stored(*dir / kConnectionSettingsFileName));
}

OrderedJson save_connection_settings(const Config& config,
                                     const std::optional<OrderedJson>& stop_all_on_close) {
  const auto dir = data_dir(config);
  if (!dir) throw ConnectionSettingsError(std::string(kConnectionSettingsNoDataDir));
  {
    std::lock_guard<std::mutex> guard(settings_lock());
    const std::filesystem::path file = *dir / kConnectionSettingsFileName;
    Json stored = read_stored(file);
    if (stop_all_on_close) {
      // By the value's truth, and the words "false", "0", "no" and "off" as false: the front
      // end and scripts send flags as text, and "false" must never switch the setting on.
      stored["stop_all_on_close"] = platform::json_flag(*stop_all_on_close, false);
    } else {
      // Nothing given: the value in force is written out, so the file always states it.
      stored["stop_all_on_close"] = settings_from(stored)["stop_all_on_close"].get<bool>();
    }
    platform::create_private_directories(*dir);
    platform::write_file_atomic(file, platform::to_json_file_text(stored));
  }
  return load_connection_settings(config);
}

bool stop_all_on_close_enabled(const Config& config) {
  const OrderedJson settings = load_connection_settings(config);
  return settings["stop_all_on_close"].get<bool>();
}

bool is_desktop_mode(const Config& config) {
  return config.has("LIFECYCLE_SHUTDOWN_TOKEN") && !config.text("LIFECYCLE_SHUTDOWN_TOKEN").empty();
}

}  // namespace tavrin::editor
