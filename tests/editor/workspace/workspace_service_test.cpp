#include "editor/workspace/workspace_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hl7/profiles/profile_store.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::editor {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WorkspaceServiceTest : public ::testing::Test {
 protected:
  WorkspaceServiceTest()
      : config_(std::make_shared<platform::Config>(tavrin::testing::test_settings(dir_.str()))),
        service_(config_) {}

  fs::path root() const {
    return fs::path(service_.current_workspace()->at("root").get<std::string>());
  }
  hl7::DataDir data_dir() const { return fs::path(config_->text("DATA_DIR")); }
  int status_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const WorkspaceError& error) {
      last_message_ = error.what();
      return error.status();
    }
    return 0;
  }

  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Config> config_;
  WorkspaceService service_;
  std::string last_message_;
};

TEST(WorkspaceNames, SafeNamesAndCleanPaths) {
  const std::pair<const char*, const char*> names[] = {
      {"My/Lab!", "MyLab"},   {"!!//", "Integration Lab"}, {"", "Integration Lab"},
      {"  a \t  b  ", "a b"}, {"x.hl7", "x.hl7"},          {"ünï-code_1", "n-code_1"},
      {"a   b", "a b"},
  };
  for (const auto& [given, expected] : names)
    EXPECT_EQ(safe_workspace_name(given), expected) << given;
  const std::pair<const char*, const char*> paths[] = {
      {"", ""}, {"/", ""}, {"./a//b/", "a/b"}, {"a/./b/.", "a/b"}, {"clients", "clients"},
  };
  for (const auto& [given, expected] : paths)
    EXPECT_EQ(clean_relative_path(given), expected) << given;
}

TEST_F(WorkspaceServiceTest, NoWorkspaceRefusesPathsAndListsNothing) {
  EXPECT_FALSE(service_.current_workspace());
  EXPECT_TRUE(service_.tree().is_null());
  EXPECT_TRUE(service_.list_connections().empty());
  EXPECT_EQ(status_of([&] { service_.read_file("a.hl7"); }), 400);
  EXPECT_EQ(last_message_, "No workspace has been created.");
}

TEST_F(WorkspaceServiceTest, UnreadableStateMeansNoWorkspace) {
  for (const char* text : {"not json", "[1, 2]", "{\"root\": 5}"}) {
    std::ofstream(service_.base_dir() / "workspace.json") << text;
    EXPECT_FALSE(service_.current_workspace()) << text;
  }
}

TEST_F(WorkspaceServiceTest, CreateMakesFoldersSamplesAndState) {
  const OrderedJson answer = service_.create_workspace("My/Lab!", std::nullopt);
  EXPECT_EQ(answer["workspace"]["name"], "MyLab");
  const fs::path root = fs::path(config_->text("WORKSPACE_DIR")) / "MyLab";
  EXPECT_EQ(answer["workspace"]["root"], fs::canonical(root).string());
  for (const char* folder : {"clients/General Hospital/test-results",
                             "clients/North Clinic/connections", "shared/templates", "archive"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  const std::string adt = slurp(root / "clients/General Hospital/messages/patient-adt.hl7");
  EXPECT_TRUE(adt.starts_with("MSH|^~\\&|")) << adt;
  EXPECT_NE(adt.find("|ADT^A01|MSG00001|P|2.5.1\n"), std::string::npos);
  EXPECT_EQ(adt.find('\r'), std::string::npos);
  EXPECT_EQ(
      slurp(root / "clients/General Hospital/templates/adt-a01.hl7"),
      "MSH|^~\\&|SENDING|FACILITY|RECEIVING|FACILITY|202405231030||ADT^A01|CONTROLID|P|2.5.1\n"
      "EVN|A01|202405231030\nPID|1||PATIENTID^^^AUTH^MR||FAMILY^GIVEN||YYYYMMDD|U\nPV1|1|I\n");
  // The state file: keys in their order, two-space indentation.
  const std::string state = slurp(service_.base_dir() / "workspace.json");
  EXPECT_TRUE(state.starts_with("{\n  \"name\": \"MyLab\",\n  \"root\": ")) << state;
  EXPECT_NE(state.find("\"profile_bindings\": {}"), std::string::npos);
  // The tree: folders first, then files, hidden entries left out.
  std::ofstream(root / ".hidden.hl7") << "x";
  std::ofstream(root / "B.txt") << "x";
  std::ofstream(root / "a.HL7") << "x";
  const OrderedJson tree = service_.tree();
  EXPECT_EQ(tree["path"], "");
  EXPECT_EQ(tree["name"], "MyLab");
  std::vector<std::string> names;
  for (const auto& child : tree["children"]) names.push_back(child["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"archive", "clients", "shared", "a.HL7", "B.txt"}));
  EXPECT_EQ(tree["children"][3]["extension"], ".hl7");
  EXPECT_EQ(tree["children"][3]["kind"], "file");
  EXPECT_EQ(tree["children"][1]["children"][0]["path"], "clients/General Hospital");
  // Hidden yet readable by its path.
  EXPECT_EQ(service_.read_file(".hidden.hl7")["content"], "x");
}

TEST_F(WorkspaceServiceTest, ReopeningKeepsEditedFilesAndClearsBindings) {
  service_.create_workspace("Lab", std::nullopt);
  const auto profile = hl7::create_profile("Site", "2.5.1", "", std::nullopt, data_dir());
  service_.bind_profile("clients", profile["id"].get<std::string>());
  service_.write_file("shared/examples/results-oru.hl7", "edited");
  service_.create_workspace("Lab", std::nullopt);
  EXPECT_EQ(service_.read_file("shared/examples/results-oru.hl7")["content"], "edited");
  EXPECT_TRUE(service_.current_workspace()->at("profile_bindings").empty());
}

TEST_F(WorkspaceServiceTest, ExplicitRootAndRefusedRoots) {
  const fs::path chosen = dir_.path() / "chosen" / "folder";
  const OrderedJson answer = service_.create_workspace("Named", chosen.string());
  EXPECT_EQ(answer["workspace"]["root"], fs::canonical(chosen).string());
  EXPECT_TRUE(fs::is_directory(chosen / "archive"));
  std::ofstream(dir_.path() / "plain.txt") << "x";
  // A folder that cannot hold the workspace's folders is refused, not a failure.
  for (const std::string& bad : {std::string("/"), (dir_.path() / "plain.txt").string(),
                                 std::string("/tmp/a\nb"), std::string("/proc/self")}) {
    EXPECT_EQ(status_of([&] { service_.create_workspace("x", bad); }), 400) << bad;
  }
  EXPECT_EQ(status_of([&] { service_.create_workspace(std::string(255, 'n'), std::nullopt); }),
            400);
  EXPECT_EQ(last_message_, "Name is too long: at most 200 characters.");
}

TEST_F(WorkspaceServiceTest, PathsThatLeaveTheRootAreRefused) {
  service_.create_workspace("Lab", std::nullopt);
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.hl7") << "secret";
  fs::create_directory_symlink(outside, root() / "link-out");
  fs::create_symlink(outside / "secret.hl7", root() / "file-out.hl7");
  fs::create_directory_symlink(root() / "shared", root() / "link-in");
  const std::string refused[] = {
      "../outside/secret.hl7",
      "/etc/hosts",
      "clients/../../outside/secret.hl7",
      "link-out/secret.hl7",
      "file-out.hl7",
      std::string("a\0b", 3),
      "a\x01.hl7",
      root().string() + "/archive",
  };
  for (const auto& path : refused) {
    EXPECT_EQ(status_of([&] { service_.read_file(path); }), 400) << path;
    EXPECT_EQ(last_message_, "Path escapes the active workspace.") << path;
    EXPECT_EQ(status_of([&] { service_.write_file(path, "x"); }), 400) << path;
    EXPECT_EQ(status_of([&] { service_.delete_item(path); }), 400) << path;
  }
  EXPECT_EQ(slurp(outside / "secret.hl7"), "secret");
  // Creating under or moving into a link leading out is refused too.
  EXPECT_EQ(status_of([&] { service_.create_item("link-out", "new.hl7", "file"); }), 400);
  EXPECT_EQ(status_of([&] { service_.move_item("archive", "link-out"); }), 400);
  EXPECT_EQ(status_of([&] { service_.create_item("", "..", "directory"); }), 400);
  EXPECT_FALSE(fs::exists(outside / "new.hl7"));
  EXPECT_TRUE(fs::is_directory(root() / "archive"));
  // The tree neither shows nor walks a link leading out; a link inside stays visible.
  std::vector<std::string> names;
  const OrderedJson tree = service_.tree();
  for (const auto& child : tree["children"]) names.push_back(child["name"]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "link-out"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "file-out.hl7"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "link-in"), 1);
  // Deleting a link inside removes the link, not the folder it names.
  service_.delete_item("link-in");
  EXPECT_TRUE(fs::is_directory(root() / "shared/examples"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link-in")));
}

TEST_F(WorkspaceServiceTest, FilesReadAndWriteWithoutLineEndTranslation) {
  service_.create_workspace("Lab", std::nullopt);
  const OrderedJson written = service_.write_file("new/deep/x.txt", "A\r\nB\rC\n");
  EXPECT_EQ(written["path"], "new/deep/x.txt");
  EXPECT_EQ(written["name"], "x.txt");
  EXPECT_EQ(service_.read_file("new/deep/x.txt")["content"], "A\r\nB\rC\n");
  std::ofstream(root() / "bad.hl7", std::ios::binary) << "\xff\xfe";
  EXPECT_EQ(status_of([&] { service_.read_file("bad.hl7"); }), 400);
  EXPECT_EQ(status_of([&] { service_.read_file("clients"); }), 404);
  EXPECT_EQ(status_of([&] { service_.read_file("missing.hl7"); }), 404);
}

TEST_F(WorkspaceServiceTest, NearestLiveBindingWins) {
  service_.create_workspace("Lab", std::nullopt);
  const std::string outer =
      hl7::create_profile("Outer", "2.5.1", "", std::nullopt, data_dir())["id"];
  const std::string inner = hl7::create_profile("Inner", "2.4", "", std::nullopt, data_dir())["id"];
  const std::string file = "clients/General Hospital/messages/patient-adt.hl7";
  EXPECT_TRUE(service_.read_file(file)["catalogVersion"].is_null());
  service_.bind_profile("clients", outer);
  OrderedJson answer = service_.read_file(file);
  EXPECT_EQ(answer["catalogVersion"], outer);
  EXPECT_EQ(answer["profileBindingPath"], "clients");
  EXPECT_EQ(answer["profileName"], "Outer");
  EXPECT_EQ(answer["profileApproved"], false);
  EXPECT_EQ(answer["profileWarning"], "Bound custom profile is not approved yet.");
  service_.bind_profile("clients/General Hospital", inner);
  EXPECT_EQ(service_.read_file(file)["profileBindingPath"], "clients/General Hospital");
  hl7::delete_profile(inner, data_dir());
  EXPECT_EQ(service_.read_file(file)["profileBindingPath"], "clients");
  service_.bind_profile("clients", "");
  EXPECT_TRUE(service_.read_file(file)["profileBindingPath"].is_null());
  // Refusals.
  EXPECT_EQ(status_of([&] { service_.bind_profile(file, outer); }), 400);
  EXPECT_EQ(last_message_, "Profile bindings can only be assigned to workspace folders.");
  EXPECT_EQ(status_of([&] { service_.bind_profile("clients", "nope"); }), 400);
  EXPECT_EQ(last_message_, "Custom HL7 profile not found.");
}

TEST_F(WorkspaceServiceTest, ConcurrentBindingsAreAllKept) {
  service_.create_workspace("Lab", std::nullopt);
  const std::string id = hl7::create_profile("P", "2.5.1", "", std::nullopt, data_dir())["id"];
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) folders.push_back("shared/f" + std::to_string(i));
  for (const auto& folder : folders) service_.create_item("shared", folder.substr(7), "directory");
  std::vector<std::thread> threads;
  for (const auto& folder : folders) {
    threads.emplace_back([&, folder] { WorkspaceService(config_).bind_profile(folder, id); });
  }
  for (auto& thread : threads) thread.join();
  const OrderedJson bindings = service_.current_workspace()->at("profile_bindings");
  for (const auto& folder : folders) EXPECT_TRUE(bindings.contains(folder)) << folder;
}

TEST_F(WorkspaceServiceTest, RenameAndMoveCarryBindings) {
  service_.create_workspace("Lab", std::nullopt);
  const std::string id = hl7::create_profile("P", "2.5.1", "", std::nullopt, data_dir())["id"];
  service_.bind_profile("clients", id);
  service_.bind_profile("clients/North Clinic", id);
  service_.bind_profile("shared", id);
  EXPECT_EQ(service_.rename_item("clients", "customers")["path"], "customers");
  OrderedJson bindings = service_.current_workspace()->at("profile_bindings");
  EXPECT_TRUE(bindings.contains("customers"));
  EXPECT_TRUE(bindings.contains("customers/North Clinic"));
  EXPECT_TRUE(bindings.contains("shared"));
  EXPECT_FALSE(bindings.contains("clients"));
  const OrderedJson moved = service_.move_item("customers/North Clinic", "./archive/");
  EXPECT_EQ(moved["path"], "archive/North Clinic");
  EXPECT_EQ(moved["parent_path"], "archive");
  bindings = service_.current_workspace()->at("profile_bindings");
  EXPECT_TRUE(bindings.contains("archive/North Clinic"));
  EXPECT_TRUE(fs::is_directory(root() / "archive/North Clinic/connections"));
}

TEST_F(WorkspaceServiceTest, ItemRefusalsAndClashes) {
  service_.create_workspace("Lab", std::nullopt);
  service_.write_file("a.hl7", "");
  struct Case {
    const char* label;
    std::function<void()> call;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"rename same name", [&] { service_.rename_item("a.hl7", "a.hl7"); }, 409,
       "A file or folder with that name already exists."},
      {"move into own folder", [&] { service_.move_item("a.hl7", ""); }, 409,
       "A file or folder with that name already exists in the destination."},
      {"folder into itself", [&] { service_.move_item("clients", "clients/North Clinic"); }, 400,
       "Cannot move a folder into itself."},
      {"folder onto itself", [&] { service_.move_item("clients", "clients"); }, 400,
       "Cannot move a folder into itself."},
      {"destination a file", [&] { service_.move_item("archive", "a.hl7"); }, 400,
       "Destination must be an existing workspace folder."},
      {"move missing", [&] { service_.move_item("nope", "archive"); }, 404,
       "File or folder not found."},
      {"rename missing", [&] { service_.rename_item("nope", "x"); }, 404,
       "File or folder not found."},
      {"delete missing", [&] { service_.delete_item("nope"); }, 404, "File or folder not found."},
      {"delete root", [&] { service_.delete_item(""); }, 400, "Cannot delete the workspace root."},
      {"rename root", [&] { service_.rename_item(".", "x"); }, 400,
       "Cannot rename the workspace root."},
      {"move root", [&] { service_.move_item("", "archive"); }, 400,
       "Cannot move the workspace root."},
      {"bad kind", [&] { service_.create_item("", "x", "link"); }, 400,
       "kind must be file or directory."},
      {"create clash", [&] { service_.create_item("", "a.hl7", "file"); }, 409,
       "A file or folder with that name already exists."},
      {"create long name", [&] { service_.create_item("", std::string(255, 'n'), "file"); }, 400,
       "Name is too long: at most 200 characters."},
      {"rename long name", [&] { service_.rename_item("a.hl7", std::string(300, 'n')); }, 400,
       "Name is too long: at most 200 characters."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.call), c.status) << c.label;
    EXPECT_EQ(last_message_, c.message) << c.label;
  }
  EXPECT_EQ(service_.create_item("made/here", "", "directory")["path"],
            "made/here/Integration Lab");
  EXPECT_TRUE(fs::is_directory(root() / "made/here/Integration Lab"));
  EXPECT_EQ(service_.rename_item("a.hl7", "")["name"], "Integration Lab");
  service_.delete_item("clients");
  EXPECT_FALSE(fs::exists(root() / "clients"));
}

TEST_F(WorkspaceServiceTest, ConnectionsSaveReplaceAndList) {
  service_.create_workspace("Lab", std::nullopt);
  OrderedJson body = {{"clientPath", "clients/General Hospital"},
                      {"channelId", " ch-1 "},
                      {"name", "Lab Feed.json"},
                      {"protocol", "mllp"},
                      {"config", {{"port", 2575}}}};
  const OrderedJson saved = service_.save_connection(body);
  EXPECT_EQ(saved["path"], "clients/General Hospital/connections/Lab Feed.connection.json");
  EXPECT_EQ(saved["channelId"], "ch-1");
  EXPECT_EQ(saved["clientName"], "General Hospital");
  EXPECT_EQ(saved["clientPath"], "clients/General Hospital");
  EXPECT_EQ(saved["config"]["port"], 2575);
  // Same channel, new name: the first file is rewritten and keeps its file name.
  body["name"] = "Renamed";
  body["channelId"] = "ch-1";
  EXPECT_EQ(service_.save_connection(body)["path"], saved["path"]);
  EXPECT_EQ(service_.read_connection(saved["path"].get<std::string>())["name"], "Renamed");
  // A file that cannot be decoded reads with its fallbacks; hidden folders are left out.
  std::ofstream(root() / "clients/North Clinic/connections/broken.connection.json") << "{oops";
  fs::create_directories(root() / ".trash");
  std::ofstream(root() / ".trash/old.connection.json") << "{}";
  const OrderedJson list = service_.list_connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Renamed");
  EXPECT_EQ(list[1]["name"], "broken");
  EXPECT_EQ(list[1]["clientName"], "North Clinic");
  EXPECT_EQ(list[1]["clientPath"], "clients/North Clinic");
  EXPECT_TRUE(list[1]["config"].is_object());
  // Refusals, and the record written by the suffix rule.
  EXPECT_EQ(status_of([&] { service_.save_connection({{"clientPath", "archive"}}); }), 400);
  EXPECT_EQ(last_message_, "channelId is required.");
  EXPECT_TRUE(fs::is_directory(root() / "archive/connections"));
  EXPECT_EQ(status_of([&] {
              service_.save_connection({{"clientPath", "nope"}, {"channelId", "x"}});
            }),
            400);
  EXPECT_EQ(last_message_, "Workspace folder not found.");
  EXPECT_EQ(status_of([&] { service_.read_connection("clients"); }), 404);
  EXPECT_EQ(status_of([&] { service_.read_connection("shared/examples/results-oru.hl7"); }), 404);
  const OrderedJson rooted =
      service_.save_connection({{"channelId", "z"}, {"name", "Z.CONNECTION.JSON"}});
  EXPECT_EQ(rooted["path"], "connections/Z.connection.json");
  EXPECT_EQ(rooted["clientPath"], "");
  service_.delete_connection("connections/Z.connection.json");
  EXPECT_FALSE(fs::exists(root() / "connections/Z.connection.json"));
}

}  // namespace
}  // namespace tavrin::editor
