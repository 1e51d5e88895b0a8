// Settings of the backend. They come from environment variables with the prefix TAVRIN_, are read
// once per process (`Config::process()`), and are copied into the application configuration,
// which a caller of the application factory may override key by key. The application
// configuration also carries the application's open database (`database()`), which every store
// works on. After start-up both are read-only and may be read from any thread without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::platform {

using Environment = std::map<std::string, std::string, std::less<>>;

class Database;

// The variables of this process.
Environment current_environment();

// A setting that does not parse (a malformed whole number, say). Stops the start.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An isolation variable set under a name the backend never reads. Stops the start.
class IsolationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the data-directory rules need to know about the machine; `current()` reads this one, tests
// pass their own to check the Windows and macOS rules.
struct HostPaths {
  enum class System { linux_like, windows, macos };
  System system = System::linux_like;
  std::filesystem::path home;
  // The folder that holds the program's own code: the parent of the executable's folder, so a
  // portable install keeps its data in "data" beside "build".
  std::filesystem::path program_root;

  static HostPaths current();
};

inline constexpr std::string_view kAppFolderName = "VarnelTavrin";

// The per-user data directory when TAVRIN_DATA_DIR is not set.
std::filesystem::path default_data_dir(const Environment& env, const HostPaths& host,
                                       std::string_view app_name = kAppFolderName);

struct MisnamedIsolationVariable {
  std::string bare;      // the name that is never read
  std::string prefixed;  // the name that is read
  std::string value;     // the bare variable's value, trimmed
};

std::vector<MisnamedIsolationVariable> misnamed_isolation_env(const Environment& env);
std::string isolation_env_message(const std::vector<MisnamedIsolationVariable>& misnamed,
                                  const Environment& env, const HostPaths& host);
// Writes the banner to `err` when a bare isolation variable is set; throws IsolationError unless
// TAVRIN_ALLOW_UNPREFIXED_ENV (trimmed, any case) is 1, yes or true. Reads nothing else.
std::vector<MisnamedIsolationVariable> guard_isolation_env(const Environment& env,
                                                           const HostPaths& host,
                                                           std::ostream& err);

// The readers of the value kinds, exposed for their tests.
std::vector<std::string> parse_env_list(std::string_view value);
bool parse_env_flag(std::string_view value);
int64_t parse_env_integer(std::string_view variable, std::string_view value);
double parse_env_fraction(std::string_view variable, std::string_view value);

std::string default_content_security_policy(std::string_view feedback_origin);

class Config {
 public:
  // Reads every setting from `env` by the rule of its kind. Throws ConfigError on the first value
  // that does not parse. Does not run the isolation guard.
  static Config load(const Environment& env, const HostPaths& host);
  // The settings of this process, loaded on first use from its environment.
  static const Config& process();

  bool has(std::string_view key) const;
  // Throws std::out_of_range for a key that is not set: a programming error. Values keep the
  // member order they were given in (a JSON map setting is read in its written order).
  const OrderedJson& get(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  bool flag(std::string_view key, bool when_absent) const;
  int64_t integer(std::string_view key) const;
  double number(std::string_view key) const;
  std::vector<std::string> list(std::string_view key) const;

  void set(std::string key, OrderedJson value);
  // Overrides keys one by one from a JSON object; a non-blank SECRET_KEY or
  // BOOTSTRAP_ADMIN_PASSWORD counts as configured.
  void apply_overrides(const OrderedJson& overrides);
  // Whether SECRET_KEY or BOOTSTRAP_ADMIN_PASSWORD was given a non-blank value, by the
  // environment or by an override, rather than being left at its default.
  bool was_configured(std::string_view key) const;

  const std::map<std::string, OrderedJson, std::less<>>& values() const { return values_; }

  // The database the stores of this configuration work on (see platform/database_handle.h).
  // Attaching replaces the one attached before, null detaches it; copies of the configuration
  // share the handle. Defined beside `Database`, so the settings alone need no SQLite.
  void attach_database(std::shared_ptr<Database> database);
  // The attached database. Throws std::logic_error when none is attached, or when DATABASE_PATH
  // names another file than the attached database's (a copy pointed elsewhere): both are
  // programming errors. Runs for every session, so it only tests a flag kept by `set` (and the
  // handle, which a configuration moved from has lost).
  Database& database() const {
    if (!database_matches_ || !database_) [[unlikely]]
      refuse_database();
    return *database_;
  }

 private:
  // Whether DATABASE_PATH names the attached database's file, again after it changed.
  void track_database_path();
  [[noreturn]] void refuse_database() const;

  std::map<std::string, OrderedJson, std::less<>> values_;
  std::set<std::string, std::less<>> configured_;
  std::shared_ptr<Database> database_;
  std::string database_file_;      // the attached database's path
  bool database_matches_ = false;  // a database is attached and DATABASE_PATH names its file
};

// Creates DATA_DIR, INCOMING_DIR, OUTGOING_DIR, LOG_DIR, EXPORT_DIR and WORKSPACE_DIR (with
// parents, each new folder 0700) and fixes DATABASE_PATH to varnel.db in DATA_DIR. DATA_DIR and
// those of the others inside it that this account owns lose any rights of the group and others.
// Throws std::system_error when a folder cannot be made.
void ensure_directories(Config& config);

inline constexpr std::string_view kDatabaseFileName = "varnel.db";

}  // namespace tavrin::platform
