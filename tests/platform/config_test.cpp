#include "platform/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

HostPaths linux_host() {
  HostPaths host;
  host.system = HostPaths::System::linux_like;
  host.home = "/home/ada";
  host.program_root = "/opt/tavrin";
  return host;
}

Config load(Environment env) {
  env.emplace("TAVRIN_DATA_DIR", "/tmp/tavrin-config-test");
  return Config::load(env, linux_host());
}

TEST(IsolationGuard, RefusesBareDataDirEvenWithThePrefixedOneSet) {
  const Environment env = {{"DATA_DIR", " /tmp/x "}, {"TAVRIN_DATA_DIR", "/tmp/y"}};
  std::ostringstream err;
  try {
    guard_isolation_env(env, linux_host(), err);
    FAIL() << "the guard let the start go on";
  } catch (const IsolationError& error) {
    EXPECT_STREQ(error.what(),
                 "ZX-576: isolation variable(s) set under a name this app does not read: "
                 "DATA_DIR (should be TAVRIN_DATA_DIR)");
  }
  const std::string banner = err.str();
  EXPECT_EQ(banner.rfind("\n" + std::string(78, '=') +
                             "\nTAVRIN REFUSING TO START — ISOLATION VARIABLE HAS THE WRONG NAME\n",
                         0),
            0u);
  EXPECT_NE(
      banner.find("  DATA_DIR=/tmp/x   <-- this module NEVER reads DATA_DIR\n"
                  "  TAVRIN_DATA_DIR=/tmp/y   <-- but THIS is what the app will actually use\n"
                  "       your DATA_DIR is being IGNORED. These are not the same path.\n"),
      std::string::npos);
  EXPECT_NE(banner.find("would have silently used this directory instead:\n"
                        "      /home/ada/.local/share/VarnelTavrin\n"),
            std::string::npos);
}

TEST(IsolationGuard, BothBareNamesGiveOneBlockEachInOrder) {
  const Environment env = {{"PORTABLE_MODE", "1"}, {"DATA_DIR", "/srv/data"}};
  std::ostringstream err;
  EXPECT_THROW(guard_isolation_env(env, linux_host(), err), IsolationError);
  const std::string banner = err.str();
  const size_t data_block = banner.find(
      "  DATA_DIR=/srv/data   <-- this module NEVER reads DATA_DIR\n"
      "  TAVRIN_DATA_DIR is UNSET   <-- this is the name it reads\n");
  const size_t portable_block = banner.find(
      "  PORTABLE_MODE=1   <-- this module NEVER reads PORTABLE_MODE\n"
      "  TAVRIN_PORTABLE_MODE is UNSET   <-- this is the name it reads\n");
  ASSERT_NE(data_block, std::string::npos);
  ASSERT_NE(portable_block, std::string::npos);
  EXPECT_LT(data_block, portable_block);
  EXPECT_NE(banner.find("  If this machine genuinely uses DATA_DIR for something unrelated,\n"
                        "  set TAVRIN_ALLOW_UNPREFIXED_ENV=1 to downgrade this to a warning.\n" +
                        std::string(78, '=') + "\n"),
            std::string::npos);
}

TEST(IsolationGuard, BlankBareValuesAreIgnoredAndTheOverrideIsTrimmed) {
  std::ostringstream quiet;
  EXPECT_TRUE(guard_isolation_env({{"DATA_DIR", "   "}}, linux_host(), quiet).empty());
  EXPECT_EQ(quiet.str(), "");

  std::ostringstream warned;
  const auto misnamed = guard_isolation_env(
      {{"DATA_DIR", "/tmp/x"}, {"TAVRIN_ALLOW_UNPREFIXED_ENV", " Yes "}}, linux_host(), warned);
  ASSERT_EQ(misnamed.size(), 1u);
  EXPECT_NE(warned.str().find("TAVRIN WARNING (override in effect) — ISOLATION VARIABLE"),
            std::string::npos);
  EXPECT_EQ(warned.str().find("REFUSING"), std::string::npos);

  // The same value in an ordinary flag is false: flags are not trimmed.
  EXPECT_FALSE(load({{"TAVRIN_AUTH_REQUIRED", " Yes "}}).flag("AUTH_REQUIRED"));
}

TEST(ConfigReaders, FlagsAreExactAfterLowerCasing) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {"yes", true}, {"TRUE", true}, {"True", true}, {" true", false},
      {"true ", false}, {"on", false}, {"0", false},   {"", false},    {"y", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_env_flag(value), expected) << "'" << value << "'";
  }
}

TEST(ConfigReaders, WholeNumbersAndFractions) {
  EXPECT_EQ(load({{"TAVRIN_PORT", " 5003 "}}).integer("APP_PORT"), 5003);
  EXPECT_EQ(load({{"TAVRIN_PORT", "+7"}}).integer("APP_PORT"), 7);
  EXPECT_EQ(load({{"TAVRIN_HSTS_SECONDS", "-1"}}).integer("HSTS_SECONDS"), -1);
  for (const char* bad : {"", " ", "5e3", "50.0", "abc", "1 2", "99999999999999999999"}) {
    EXPECT_THROW(load({{"TAVRIN_PORT", bad}}), ConfigError) << "'" << bad << "'";
  }
  EXPECT_EQ(load({{"TAVRIN_MAX_CONTENT_LENGTH_MB", "2"}}).integer("MAX_CONTENT_LENGTH"),
            2 * 1024 * 1024);
  EXPECT_DOUBLE_EQ(
      load({{"TAVRIN_QUEUE_POLL_INTERVAL_SECONDS", " 0.5 "}}).number("QUEUE_POLL_INTERVAL_SECONDS"),
      0.5);
  EXPECT_DOUBLE_EQ(
      load({{"TAVRIN_QUEUE_POLL_INTERVAL_SECONDS", "1e1"}}).number("QUEUE_POLL_INTERVAL_SECONDS"),
      10.0);
  for (const char* bad : {"", "0x10", "fast"}) {
    EXPECT_THROW(load({{"TAVRIN_QUEUE_POLL_INTERVAL_SECONDS", bad}}), ConfigError) << bad;
  }
  try {
    load({{"TAVRIN_PORT", "abc"}});
  } catch (const ConfigError& error) {
    EXPECT_STREQ(error.what(), "TAVRIN_PORT must be a whole number, got 'abc'");
  }
}

TEST(ConfigReaders, ListsMapsAndUrls) {
  EXPECT_EQ(load({{"TAVRIN_ALLOWED_HOSTS", " a.example , ,b,, c ,"}}).list("ALLOWED_HOSTS"),
            (std::vector<std::string>{"a.example", "b", "c"}));
  EXPECT_TRUE(load({{"TAVRIN_ALLOWED_HOSTS", ""}}).list("ALLOWED_HOSTS").empty());

  const std::pair<const char*, Json> configuration_maps[] = {
      {"[1, 2]", Json::object()},
      {"not json", Json::object()},
      {"", Json::object()},
      {"{\"region\": \"north\"}", Json{{"region", "north"}}},
  };
  for (const auto& [value, expected] : configuration_maps) {
    EXPECT_EQ(load({{"TAVRIN_CONFIGURATION_MAP", value}}).get("INTERFACE_ENGINE_CONFIGURATION_MAP"),
              expected)
        << value;
  }
  const std::pair<const char*, Json> role_maps[] = {
      {"null", Json::object()},
      {"false", Json::object()},
      {"[]", Json::object()},
      {"0", Json::object()},
      {"\"\"", Json::object()},
      {"[\"x\"]", Json::array({"x"})},
      {"{\"ops\": \"operator\"}", Json{{"ops", "operator"}}},
  };
  for (const auto& [value, expected] : role_maps) {
    EXPECT_EQ(load({{"TAVRIN_OIDC_GROUP_ROLE_MAP", value}}).get("OIDC_GROUP_ROLE_MAP"), expected)
        << value;
  }
  EXPECT_EQ(
      load({{"TAVRIN_INTERFACE_ENGINE_URL", "http://engine:9000//"}}).text("INTERFACE_ENGINE_URL"),
      "http://engine:9000");
  EXPECT_EQ(load({}).text("INTERFACE_ENGINE_URL"), "http://127.0.0.1:8093");
  EXPECT_EQ(load({{"TAVRIN_INTERFACE_ENGINE_FALLBACK_MODE", " Strict "}})
                .text("INTERFACE_ENGINE_FALLBACK_MODE"),
            "strict");
}

TEST(ConfigDefaults, EverySettingIsPresentWithItsDefault) {
  const Config config = load({});
  EXPECT_EQ(config.values().size(), 143u);
  EXPECT_EQ(config.text("APP_HOST"), "127.0.0.1");
  EXPECT_EQ(config.integer("APP_PORT"), 5003);
  EXPECT_EQ(config.integer("MAX_CONTENT_LENGTH"), 64 * 1024 * 1024);
  EXPECT_TRUE(config.flag("SESSION_COOKIE_HTTPONLY"));
  EXPECT_TRUE(config.flag("CSRF_ENABLED"));
  EXPECT_FALSE(config.flag("AUTH_REQUIRED"));
  EXPECT_EQ(config.text("LDAP_SEARCH_FILTER"), "(sAMAccountName={username})");
  EXPECT_EQ(config.text("QUEUE_PROCESSING_OWNER"), "pid-" + std::to_string(::getpid()));
  EXPECT_EQ(config.text("DATABASE_PATH"), "/tmp/tavrin-config-test/varnel.db");
  EXPECT_EQ(config.text("WORKSPACE_DIR"), "/tmp/tavrin-config-test/workspaces");
  EXPECT_EQ(config.text("EXPORT_DIR"), "/tmp/tavrin-config-test/exports");
  EXPECT_EQ(config.text("CONTENT_SECURITY_POLICY"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; "
            "frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
  EXPECT_EQ(default_content_security_policy("https://issues.example")
                .find("img-src 'self' data: https://issues.example; "),
            std::string("default-src 'self'; ").size());
}

TEST(ConfigSecrets, UnconfiguredSigningKeyIsRandomPerLoad) {
  const Config first = load({});
  const Config second = load({{"TAVRIN_SECRET_KEY", "   "}});
  EXPECT_EQ(first.text("SECRET_KEY").size(), 43u);
  EXPECT_NE(first.text("SECRET_KEY"), second.text("SECRET_KEY"));
  EXPECT_FALSE(first.was_configured("SECRET_KEY"));
  EXPECT_FALSE(second.was_configured("SECRET_KEY"));
  EXPECT_FALSE(first.was_configured("BOOTSTRAP_ADMIN_PASSWORD"));
  EXPECT_EQ(first.text("BOOTSTRAP_ADMIN_PASSWORD"), "");

  const Config configured =
      load({{"TAVRIN_SECRET_KEY", "k"}, {"TAVRIN_BOOTSTRAP_ADMIN_PASSWORD", "Passw0rd!Passw0rd"}});
  EXPECT_EQ(configured.text("SECRET_KEY"), "k");
  EXPECT_TRUE(configured.was_configured("SECRET_KEY"));
  EXPECT_TRUE(configured.was_configured("BOOTSTRAP_ADMIN_PASSWORD"));

  Config overridden = first;
  overridden.apply_overrides(
      {{"SECRET_KEY", "from-the-factory"}, {"BOOTSTRAP_ADMIN_PASSWORD", " "}});
  EXPECT_TRUE(overridden.was_configured("SECRET_KEY"));
  EXPECT_FALSE(overridden.was_configured("BOOTSTRAP_ADMIN_PASSWORD"));
  overridden.apply_overrides({{"SECRET_KEY", ""}});
  EXPECT_EQ(overridden.text("SECRET_KEY"), "from-the-factory");
}

TEST(DataDirectory, DefaultsPerSystem) {
  HostPaths windows{HostPaths::System::windows, "/Users/ada", "/opt/tavrin"};
  HostPaths macos{HostPaths::System::macos, "/Users/ada", "/opt/tavrin"};
  struct Case {
    Environment env;
    HostPaths host;
    std::string expected;
  };
  const Case cases[] = {
      {{}, linux_host(), "/home/ada/.local/share/VarnelTavrin"},
      {{{"XDG_DATA_HOME", ""}}, linux_host(), "/home/ada/.local/share/VarnelTavrin"},
      {{{"XDG_DATA_HOME", "/xdg"}}, linux_host(), "/xdg/VarnelTavrin"},
      {{{"APPDATA", "/appdata"}}, windows, "/appdata/VarnelTavrin"},
      {{{"APPDATA", ""}}, windows, "/Users/ada/AppData/Roaming/VarnelTavrin"},
      {{}, macos, "/Users/ada/Library/Application Support/VarnelTavrin"},
      {{{"TAVRIN_PORTABLE_MODE", "true"}}, macos, "/opt/tavrin/data"},
      {{{"TAVRIN_PORTABLE_MODE", " true"}}, linux_host(), "/home/ada/.local/share/VarnelTavrin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_data_dir(c.env, c.host).string(), c.expected);
  }
  // The prefixed data directory wins over portable mode.
  const Config config = Config::load(
      {{"TAVRIN_PORTABLE_MODE", "1"}, {"TAVRIN_DATA_DIR", "/tmp/chosen"}}, linux_host());
  EXPECT_EQ(config.text("DATA_DIR"), "/tmp/chosen");
  EXPECT_EQ(Config::load({{"TAVRIN_PORTABLE_MODE", "1"}}, linux_host()).text("DATA_DIR"),
            "/opt/tavrin/data");
}

TEST(DataDirectory, OverridingDataDirMovesOnlyTheDatabase) {
  testing::TempDir env_dir;
  testing::TempDir moved;
  Config config = Config::load({{"TAVRIN_DATA_DIR", env_dir.str()}}, linux_host());
  config.apply_overrides({{"DATA_DIR", moved.str()}, {"DATABASE_PATH", "/elsewhere/x.db"}});
  ensure_directories(config);
  EXPECT_EQ(config.text("DATABASE_PATH"), (moved.path() / "varnel.db").string());
  EXPECT_EQ(config.text("WORKSPACE_DIR"), (env_dir.path() / "workspaces").string());
  for (const char* folder : {"incoming", "outgoing", "logs", "exports", "workspaces"}) {
    EXPECT_TRUE(std::filesystem::is_directory(env_dir.path() / folder)) << folder;
  }
}

}  // namespace
}  // namespace tavrin::platform
