// The desktop application's connection settings: one small JSON file, `connection_settings.json`
// in the data directory, of which this component is the only keeper. Its one setting,
// `stop_all_on_close` (on by default), decides whether closing the desktop application stops
// every deployed channel and whether a desktop start skips the automatic deployment.
//
// The file is read afresh at every call, so a change takes effect without a restart. Every
// read-modify-write runs under this component's one lock, so two saves never interleave; readers
// take no lock, since the atomic rewrite never shows them a half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::editor {

inline constexpr std::string_view kConnectionSettingsFileName = "connection_settings.json";
inline constexpr std::string_view kConnectionSettingsNoDataDir =
    "Cannot persist connection settings: DATA_DIR is not configured.";

// A save without a data directory to write into.
class ConnectionSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"stop_all_on_close": bool}: the stored value by its truth, true when the configuration has no
// DATA_DIR or the file is missing, unreadable, not JSON or not an object.
platform::OrderedJson load_connection_settings(const platform::Config& config);

// Sets `stop_all_on_close` to the truth of `stop_all_on_close` when given (left as stored when
// not), keeps every other key of the file, rewrites the file whole (creating the data directory
// when missing) and answers `load_connection_settings`. Throws ConnectionSettingsError without a
// DATA_DIR.
platform::OrderedJson save_connection_settings(
    const platform::Config& config,
    const std::optional<platform::OrderedJson>& stop_all_on_close = std::nullopt);

// The boolean `stop_all_on_close`, for the start-up deployment and the lifecycle stop.
bool stop_all_on_close_enabled(const platform::Config& config);

// Whether the backend was started by the desktop shell: a lifecycle token is configured.
bool is_desktop_mode(const platform::Config& config);

}  // namespace tavrin::editor
