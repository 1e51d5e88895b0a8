#include "editor/workspace/workspace_service.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "hl7/profiles/profile_store.h"
#include "platform/atomic_file.h"
#include "platform/http/router.h"
#include "platform/json_values.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::editor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoWorkspace = "No workspace has been created.";
constexpr std::string_view kEscapes = "Path escapes the active workspace.";
constexpr std::string_view kNotFound = "File or folder not found.";
constexpr std::string_view kUnapprovedWarning = "Bound custom profile is not approved yet.";

// Every read-modify-write of the state file, by every instance of the service.
std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

[[noreturn]] void refuse(int status, std::string_view message) {
  throw WorkspaceError(status, std::string(message));
}

// A saved connection as answered: the credentials of its configuration masked, so that no
// answer, whoever asks, carries a password.
OrderedJson shown_connection(OrderedJson record) {
  record["config"] = web::mask_secrets(record["config"]);
  return record;
}

// `paths` lie within what `within` names in the body ("config." for a connection's map).
[[noreturn]] void refuse_masked(const std::vector<std::string>& paths,
                                std::string_view within = "config.") {
  std::string message =
      "Redacted placeholder values cannot be saved. Re-enter the credential for: ";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) message += ", ";
    message += std::string(within) + paths[i];
  }
  refuse(400, message);
}

// A saved connection's file as the file routes answer it: its credentials masked, like every
// other answer about it; a file without any stays the bytes it holds.
std::string shown_connection_text(const std::string& content) {
  const OrderedJson stored = platform::parse_json_or_discarded(content);
  if (stored.is_discarded() || !stored.is_object()) return content;
  const OrderedJson masked = web::mask_secrets(stored);
  return masked == stored ? content : platform::to_json_file_text(masked);
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

fs::path expand_home(std::string_view text) {
  std::string value(text);
  if (!value.empty() && value[0] == '~' && (value.size() == 1 || value[1] == '/')) {
    const char* home = std::getenv("HOME");
    value = std::string(home ? home : "") + value.substr(1);
  }
  return fs::absolute(fs::path(value));
}

// Whether `path` is `root` or lies beneath it; both canonical.
bool is_within(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return false;
  const auto first = relative.begin();
  return first == relative.end() || *first != "..";
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read workspace file");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ends_with_icase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::iequals(text.substr(text.size() - suffix.size()), suffix);
}

bool is_connection_file_name(const std::string& name) {
  return name.size() > kConnectionFileSuffix.size() && name.ends_with(kConnectionFileSuffix);
}

bool has_hidden_component(const std::string& relative) {
  for (const auto& part : platform::split(relative, '/')) {
    if (!part.empty() && part[0] == '.') return true;
  }
  return false;
}

const std::vector<std::string>& default_folders() {
  static const std::vector<std::string> folders = {
      "clients",
      "clients/General Hospital/messages",
      "clients/General Hospital/connections",
      "clients/General Hospital/templates",
      "clients/General Hospital/test-results",
      "clients/North Clinic/messages",
      "clients/North Clinic/connections",
      "shared/templates",
      "shared/examples",
      "archive",
  };
  return folders;
}

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) {
    text += part;
    text += '\n';
  }
  return text;
}

const std::vector<std::pair<std::string, std::string>>& sample_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"clients/General Hospital/messages/patient-adt.hl7",
       lines({"MSH|^~\\&|EHRAPP|HOSPITAL|LABSYS|LAB|202405231030||ADT^A01|MSG00001|P|2.5.1",
              "EVN|A01|202405231030",
              "PID|1||MRN100200^^^HOSPITAL^MR||SAMPLE^JOHN^A||19750412|M|||"
              "100 MAIN ST^^SPRINGFIELD^ST^12345||555-0100",
              "NK1|1|SAMPLE^MARY|SPO^Spouse|||555-0101||EC^Emergency Contact",
              "PV1|1|I|WARD1^101^A^HOSPITAL||1234^CAREGIVER^ANNA^^^DR"})},
      {"clients/General Hospital/messages/order-orm.hl7",
       lines({"MSH|^~\\&|EHRAPP|HOSPITAL|LABSYS|LAB|202405231045||ORM^O01|ORD00001|P|2.5.1",
              "PID|1||MRN100200^^^HOSPITAL^MR||SAMPLE^JOHN^A||19750412|M",
              "ORC|NW|ORDER1001||||||||||1234^CAREGIVER^ANNA^^^DR",
              "OBR|1|ORDER1001||CBC^Complete Blood Count^L|||202405231045"})},
      {"clients/General Hospital/templates/adt-a01.hl7",
       lines(
           {"MSH|^~\\&|SENDING|FACILITY|RECEIVING|FACILITY|202405231030||ADT^A01|CONTROLID|P|2.5.1",
            "EVN|A01|202405231030", "PID|1||PATIENTID^^^AUTH^MR||FAMILY^GIVEN||YYYYMMDD|U",
            "PV1|1|I"})},
      {"shared/examples/results-oru.hl7",
       lines({"MSH|^~\\&|LABSYS|LAB|EHRAPP|HOSPITAL|202405231200||ORU^R01|RES00001|P|2.5.1",
              "PID|1||MRN100200^^^HOSPITAL^MR||SAMPLE^JOHN^A||19750412|M", "ORC|RE|ORDER1001",
              "OBR|1|ORDER1001||BMP^Basic Metabolic Panel^L|||202405231100",
              "OBX|1|NM|GLU^Glucose^L||96|mg/dL|70-99|N|||F"})},
  };
  return files;
}

hl7::DataDir profile_data_dir(const platform::Config& config) {
  const std::string dir = config.text("DATA_DIR");
  if (dir.empty()) return std::nullopt;
  return fs::path(dir);
}

OrderedJson clean_bindings(const OrderedJson& value) {
  OrderedJson bindings = OrderedJson::object();
  if (!value.is_object()) return bindings;
  for (const auto& [key, id] : value.items()) {
    if (!id.is_string() || id.get<std::string>().empty()) continue;
    bindings[clean_relative_path(key)] = id;
  }
  return bindings;
}

}  // namespace

std::string safe_workspace_name(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ' ' || c == '-';
    if (allowed) kept += c;
  }
  std::string collapsed;
  for (const char c : platform::trim(kept)) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  if (collapsed.size() > platform::kMaxStoredNameBytes) {
    refuse(400, "Name is too long: at most " + std::to_string(platform::kMaxStoredNameBytes) +
                    " characters.");
  }
  return collapsed.empty() ? std::string(kDefaultWorkspaceName) : collapsed;
}

std::string clean_relative_path(std::string_view path) {
  std::string cleaned;
  for (const auto& part : platform::split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (!cleaned.empty()) cleaned += '/';
    cleaned += part;
  }
  return cleaned;
}

WorkspaceService::WorkspaceService(std::shared_ptr<const platform::Config> config)
    : config_(std::move(config)) {}

fs::path WorkspaceService::base_dir() const {
  std::string configured = config_->text("WORKSPACE_DIR");
  if (configured.empty())
    configured = (fs::path(config_->text("DATA_DIR")) / "workspaces").string();
  const fs::path base = expand_home(configured);
  platform::create_private_directories(base);
  return base;
}

fs::path WorkspaceService::state_path() const {
  return base_dir() / std::string(kWorkspaceStateFileName);
}

OrderedJson WorkspaceService::read_state() const {
  const fs::path path = state_path();
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return OrderedJson::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return OrderedJson::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  OrderedJson state = platform::parse_json_or_discarded(text);
  if (state.is_discarded() || !state.is_object()) return OrderedJson::object();
  return state;
}

void WorkspaceService::write_state(const OrderedJson& state) const {
  OrderedJson record = OrderedJson::object();
  record["name"] = platform::member_as_text(state, "name", platform::AsText::string);
  record["root"] = platform::member_as_text(state, "root", platform::AsText::string);
  record["profile_bindings"] = clean_bindings(
      state.is_object() && state.contains("profile_bindings") ? state.at("profile_bindings")
                                                              : OrderedJson::object());
  platform::write_file_atomic(state_path(), platform::to_json_file_text(record));
}

std::optional<OrderedJson> WorkspaceService::current_workspace() const {
  const OrderedJson state = read_state();
  const std::string root_text = platform::member_as_text(state, "root", platform::AsText::string);
  if (root_text.empty()) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(root_text, error)) return std::nullopt;
  const fs::path root = fs::canonical(root_text, error);
  if (error) return std::nullopt;
  OrderedJson workspace = OrderedJson::object();
  const std::string name = platform::member_as_text(state, "name", platform::AsText::string);
  workspace["name"] = name.empty() ? root.filename().string() : name;
  workspace["root"] = root.string();
  workspace["profile_bindings"] = clean_bindings(
      state.contains("profile_bindings") ? state.at("profile_bindings") : OrderedJson::object());
  return workspace;
}

fs::path WorkspaceService::active_root() const {
  const auto workspace = current_workspace();
  if (!workspace) refuse(400, kNoWorkspace);
  return fs::path(workspace->at("root").get<std::string>());
}

std::string WorkspaceService::relative_to_root(const fs::path& root, const fs::path& path) const {
  const std::string relative = path.lexically_relative(root).generic_string();
  return relative == "." ? std::string() : relative;
}

fs::path WorkspaceService::resolve(std::string_view relative) const {
  const fs::path root = active_root();
  // Refused before the disk is touched: nothing a client names may climb out or start anywhere
  // but the root.
  if (has_control_character(relative) || relative.starts_with('/')) refuse(400, kEscapes);
  const std::string cleaned = clean_relative_path(relative);
  for (const auto& part : platform::split(cleaned, '/')) {
    if (part == "..") refuse(400, kEscapes);
  }
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(cleaned.empty() ? root : root / cleaned, error);
  if (error || !is_within(root, resolved)) refuse(400, kEscapes);
  return resolved;
}

namespace {

OrderedJson tree_node(const fs::path& root, const fs::path& path, const std::string& relative,
                      bool directory, bool descend) {
  OrderedJson node = OrderedJson::object();
  node["name"] = path.filename().string();
  node["path"] = relative;
  node["kind"] = directory ? "directory" : "file";
  node["extension"] = directory ? std::string() : platform::to_lower(path.extension().string());
  OrderedJson children = OrderedJson::array();
  if (directory && descend) {
    struct Entry {
      std::string name;
      bool directory;
      bool descend;
    };
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code entry_error;
      const bool link = it->is_symlink(entry_error);
      if (link) {
        // A link is shown only while it stays inside the workspace, and never walked into, so
        // the tree neither shows the outside nor loops.
        const fs::path target = fs::canonical(it->path(), entry_error);
        if (entry_error || !is_within(root, target)) continue;
      }
      entries.push_back({name, it->is_directory(entry_error), !link});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.directory != b.directory) return a.directory;
      return platform::to_lower(a.name) < platform::to_lower(b.name);
    });
    for (const auto& entry : entries) {
      const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
      children.push_back(tree_node(root, path / entry.name, child, entry.directory, entry.descend));
    }
  }
  node["children"] = std::move(children);
  return node;
}

}  // namespace

OrderedJson WorkspaceService::tree() const {
  const auto workspace = current_workspace();
  if (!workspace) return nullptr;
  const fs::path root(workspace->at("root").get<std::string>());
  return tree_node(root, root, "", true, true);
}

OrderedJson WorkspaceService::create_workspace(std::string_view name,
                                               std::optional<std::string> path) {
  const std::string safe = safe_workspace_name(name);
  fs::path root;
  if (path && !platform::trim(*path).empty()) {
    const std::string given = platform::trim(*path);
    if (has_control_character(given)) refuse(400, "Workspace path is not valid.");
    std::error_code error;
    root = fs::weakly_canonical(expand_home(given), error);
    if (error) refuse(400, "Workspace path is not valid.");
    // The whole file system is never a workspace: every file of the machine would be reachable.
    if (root == root.root_path()) refuse(400, "Workspace path is not valid.");
    if (fs::exists(root, error) && !fs::is_directory(root, error)) {
      refuse(400, "Workspace path is not a folder.");
    }
  } else {
    root = base_dir() / safe;
  }
  // A folder the process cannot write in (a read-only or pseudo file system such as /proc, or
  // another user's folder) cannot hold a workspace.
  try {
    fs::create_directories(root);
    root = fs::canonical(root);

    for (const auto& folder : default_folders()) {
      std::error_code error;
      const fs::path target = fs::weakly_canonical(root / folder, error);
      if (error || !is_within(root, target)) continue;  // a link in a reopened root leading out
      fs::create_directories(target);
    }
    for (const auto& [relative, content] : sample_files()) {
      std::error_code error;
      const fs::path target = fs::weakly_canonical(root / relative, error);
      if (error || !is_within(root, target)) continue;
      if (fs::exists(fs::symlink_status(root / relative))) continue;  // never overwritten
      platform::write_file_atomic(target, content);
    }
  } catch (const std::system_error& error) {
    if (http::is_disk_full(error)) throw;  // the disk's fault, not the path's
    refuse(400, "Workspace path cannot hold a workspace: its folders cannot be created there.");
  }

  OrderedJson state = OrderedJson::object();
  state["name"] = safe;
  state["root"] = root.string();
  state["profile_bindings"] = OrderedJson::object();
  {
    std::lock_guard guard(state_lock());
    write_state(state);
  }
  OrderedJson answer = OrderedJson::object();
  answer["workspace"] = state;
  answer["tree"] = tree();
  return answer;
}

OrderedJson WorkspaceService::read_file(std::string_view path) const {
  const fs::path root = active_root();
  const fs::path file = resolve(path);
  std::error_code error;
  if (!fs::is_regular_file(file, error)) refuse(404, "File not found.");
  std::string content = read_whole(file);
  if (!platform::is_valid_utf8(content)) refuse(400, "File is not valid UTF-8 text.");
  if (is_connection_file_name(file.filename().string())) content = shown_connection_text(content);
  OrderedJson answer = OrderedJson::object();
  answer["path"] = std::string(path);
  answer["name"] = file.filename().string();
  answer["content"] = content;
  const auto binding = profile_binding_for(relative_to_root(root, file));
  const auto field = [&binding](const char* key) -> OrderedJson {
    return binding ? binding->at(key) : OrderedJson(nullptr);
  };
  answer["catalogVersion"] = field("profile_id");
  answer["profileName"] = field("profile_name");
  answer["profileBindingPath"] = field("path");
  answer["profileStatus"] = field("status");
  answer["profileReviewStatus"] = field("review_status");
  answer["profileApproved"] = field("approved");
  answer["profileWarning"] = field("warning");
  return answer;
}

OrderedJson WorkspaceService::write_file(std::string_view path, std::string_view content) const {
  const fs::path root = active_root();
  const fs::path file = resolve(path);
  if (file == root) refuse(400, kEscapes);
  std::string text(content);
  // A connection's file comes back as it was answered: masked credentials take back the ones
  // the file holds, and a file without them has none to take.
  if (is_connection_file_name(file.filename().string())) {
    const OrderedJson given = platform::parse_json_or_discarded(text);
    if (!given.is_discarded() && given.is_object() && !web::find_masked_values(given).empty()) {
      std::error_code error;
      OrderedJson stored = OrderedJson::object();
      if (fs::is_regular_file(file, error)) {
        stored = platform::parse_json_or_discarded(read_whole(file));
        if (stored.is_discarded() || !stored.is_object()) stored = OrderedJson::object();
      }
      try {
        text = platform::to_json_file_text(web::merge_preserving_masked(given, stored));
      } catch (const web::UnresolvedMaskedValueError& unresolved) {
        refuse_masked(unresolved.paths(), "");
      }
    }
  }
  fs::create_directories(file.parent_path());
  platform::write_file_atomic(file, text);
  OrderedJson answer = OrderedJson::object();
  answer["path"] = relative_to_root(root, file);
  answer["name"] = file.filename().string();
  return answer;
}

std::optional<OrderedJson> WorkspaceService::profile_binding_for(std::string_view relative) const {
  const auto workspace = current_workspace();
  if (!workspace) return std::nullopt;
  const OrderedJson& bindings = workspace->at("profile_bindings");
  std::string candidate = clean_relative_path(relative);
  while (true) {
    const auto it = bindings.find(candidate);
    if (it != bindings.end()) {
      const std::string id = it->get<std::string>();
      const auto profile = hl7::get_profile(id, profile_data_dir(*config_));
      if (profile) {
        const bool approved = hl7::profile_is_approved(*profile);
        const std::string name =
            platform::member_as_text(*profile, "name", platform::AsText::string);
        OrderedJson binding = OrderedJson::object();
        binding["path"] = candidate;
        binding["profile_id"] = id;
        binding["profile_name"] = name.empty() ? id : name;
        binding["base_version"] =
            platform::member_as_text(*profile, "base_version", platform::AsText::string);
        binding["status"] = platform::member_as_text(*profile, "status", platform::AsText::string);
        binding["review_status"] =
            platform::member_as_text(*profile, "review_status", platform::AsText::string);
        binding["approved"] = approved;
        binding["warning"] = approved ? std::string() : std::string(kUnapprovedWarning);
        return binding;
      }
    }
    if (candidate.empty()) return std::nullopt;
    const auto slash = candidate.rfind('/');
    candidate = slash == std::string::npos ? std::string() : candidate.substr(0, slash);
  }
}

OrderedJson WorkspaceService::bind_profile(std::string_view path, std::string_view profile_id) {
  const fs::path root = active_root();
  const fs::path folder = resolve(path);
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    refuse(400, "Profile bindings can only be assigned to workspace folders.");
  }
  const std::string id = platform::trim(profile_id);
  if (!id.empty() && !hl7::get_profile(id, profile_data_dir(*config_))) {
    refuse(400, "Custom HL7 profile not found.");
  }
  const std::string relative = relative_to_root(root, folder);
  {
    std::lock_guard guard(state_lock());
    OrderedJson state = read_state();
    OrderedJson bindings = clean_bindings(
        state.contains("profile_bindings") ? state.at("profile_bindings") : OrderedJson::object());
    if (id.empty()) {
      bindings.erase(relative);
    } else {
      bindings[relative] = id;
    }
    state["profile_bindings"] = bindings;
    write_state(state);
  }
  OrderedJson answer = OrderedJson::object();
  const auto workspace = current_workspace();
  answer["workspace"] = workspace ? *workspace : OrderedJson(nullptr);
  answer["tree"] = tree();
  return answer;
}

OrderedJson WorkspaceService::read_connection_file(const fs::path& root,
                                                   const fs::path& file) const {
  OrderedJson stored = OrderedJson::object();
  try {
    stored = platform::parse_json_or_discarded(read_whole(file));
  } catch (const std::exception&) {
    stored = OrderedJson::object();
  }
  if (stored.is_discarded() || !stored.is_object()) stored = OrderedJson::object();

  fs::path client = file.parent_path();
  if (client.filename() == "connections" && client != root) client = client.parent_path();
  const std::string file_name = file.filename().string();
  const auto text_or = [&stored](const char* key, std::string fallback) {
    const std::string value = platform::member_as_text(stored, key, platform::AsText::string);
    return value.empty() ? fallback : value;
  };
  OrderedJson record = OrderedJson::object();
  record["name"] = text_or(
      "name", file_name.substr(
                  0, file_name.size() - std::min(file_name.size(), kConnectionFileSuffix.size())));
  record["clientName"] = text_or("clientName", client.filename().string());
  record["clientPath"] = text_or("clientPath", relative_to_root(root, client));
  record["channelId"] = text_or("channelId", "");
  record["protocol"] = text_or("protocol", "");
  record["direction"] = text_or("direction", "");
  record["status"] = text_or("status", "");
  const auto config = stored.find("config");
  record["config"] =
      config != stored.end() && config->is_object() ? *config : OrderedJson::object();
  record["path"] = relative_to_root(root, file);
  return record;
}

OrderedJson WorkspaceService::list_connections() const {
  OrderedJson connections = OrderedJson::array();
  const auto workspace = current_workspace();
  if (!workspace) return connections;
  const fs::path root(workspace->at("root").get<std::string>());
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_error;
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(entry_error)) it.disable_recursion_pending();
      continue;
    }
    if (!is_connection_file_name(name) || !it->is_regular_file(entry_error)) continue;
    const fs::path file = fs::canonical(it->path(), entry_error);
    if (entry_error || !is_within(root, file)) continue;  // a link leading out
    const std::string relative = relative_to_root(root, it->path());
    if (has_hidden_component(relative)) continue;
    found.emplace_back(relative, it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return platform::to_lower(a.first) < platform::to_lower(b.first);
  });
  for (const auto& [relative, file] : found) {
    connections.push_back(shown_connection(read_connection_file(root, file)));
  }
  return connections;
}

OrderedJson WorkspaceService::save_connection(const OrderedJson& body) const {
  const fs::path root = active_root();
  const std::string client_path =
      clean_relative_path(platform::member_as_text(body, "clientPath", platform::AsText::string));
  const fs::path client = resolve(client_path);
  std::error_code error;
  if (!fs::is_directory(client, error)) refuse(400, "Workspace folder not found.");
  const fs::path folder =
      resolve(client_path.empty() ? std::string("connections") : client_path + "/connections");
  fs::create_directories(folder);
  const std::string channel_id =
      platform::trim(platform::member_as_text(body, "channelId", platform::AsText::string));
  if (channel_id.empty()) refuse(400, "channelId is required.");

  std::vector<fs::path> existing;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (is_connection_file_name(it->path().filename().string()) &&
        it->is_regular_file(entry_error)) {
      existing.push_back(it->path());
    }
  }
  std::sort(existing.begin(), existing.end());
  std::optional<fs::path> target;
  for (const auto& file : existing) {
    if (read_connection_file(root, file).at("channelId") == channel_id) {
      target = file;
      break;
    }
  }
  const std::string given_name =
      platform::trim(platform::member_as_text(body, "name", platform::AsText::string));
  const bool replacing = target.has_value();
  if (!target) {
    std::string base = safe_workspace_name(!given_name.empty() ? given_name : channel_id);
    if (ends_with_icase(base, kConnectionFileSuffix)) {
      base.resize(base.size() - kConnectionFileSuffix.size());
    } else if (ends_with_icase(base, ".json")) {
      base.resize(base.size() - 5);
    }
    if (base.empty()) base = "connection";
    target = folder / (base + std::string(kConnectionFileSuffix));
  }

  const std::string client_name =
      platform::trim(platform::member_as_text(body, "clientName", platform::AsText::string));
  OrderedJson record = OrderedJson::object();
  record["name"] = given_name.empty() ? channel_id : given_name;
  record["clientName"] = client_name.empty() ? client.filename().string() : client_name;
  record["clientPath"] = relative_to_root(root, client);
  record["channelId"] = channel_id;
  record["protocol"] = platform::member_as_text(body, "protocol", platform::AsText::string);
  record["direction"] = platform::member_as_text(body, "direction", platform::AsText::string);
  record["status"] = platform::member_as_text(body, "status", platform::AsText::string);
  const auto config = body.find("config");
  record["config"] = config != body.end() && config->is_object() ? *config : OrderedJson::object();
  // The configuration comes back as it was answered: masked credentials take back the ones the
  // file holds; a new file has none to take.
  if (replacing) {
    try {
      record["config"] = web::merge_preserving_masked(
          record["config"], read_connection_file(root, *target).at("config"));
    } catch (const web::UnresolvedMaskedValueError& error) {
      refuse_masked(error.paths());
    }
  } else if (const auto paths = web::find_masked_values(record["config"]); !paths.empty()) {
    refuse_masked(paths);
  }
  platform::write_file_atomic(*target, platform::to_json_file_text(record));
  return shown_connection(read_connection_file(root, *target));
}

OrderedJson WorkspaceService::read_connection(std::string_view path) const {
  const fs::path root = active_root();
  const fs::path file = resolve(path);
  std::error_code error;
  if (!fs::is_regular_file(file, error) || !is_connection_file_name(file.filename().string())) {
    refuse(404, "Connection not found.");
  }
  return shown_connection(read_connection_file(root, file));
}

void WorkspaceService::delete_connection(std::string_view path) const {
  const fs::path file = resolve(path);
  std::error_code error;
  if (!fs::is_regular_file(file, error) || !is_connection_file_name(file.filename().string())) {
    refuse(404, "Connection not found.");
  }
  fs::remove(file);
}

OrderedJson WorkspaceService::create_item(std::string_view parent_path, std::string_view name,
                                          std::string_view kind) const {
  if (kind != "file" && kind != "directory") refuse(400, "kind must be file or directory.");
  const fs::path root = active_root();
  const std::string safe = safe_workspace_name(name);
  const fs::path parent = resolve(parent_path);
  std::error_code error;
  if (fs::exists(parent, error) && !fs::is_directory(parent, error)) {
    refuse(400, "Workspace folder not found.");
  }
  fs::create_directories(parent);
  const fs::path target = fs::weakly_canonical(parent / safe, error);
  if (error || !is_within(root, target) || target == root) refuse(400, kEscapes);
  if (fs::exists(fs::symlink_status(parent / safe))) {
    refuse(409, "A file or folder with that name already exists.");
  }
  if (kind == "directory") {
    fs::create_directory(target);
  } else {
    platform::write_file_atomic(target, "");
  }
  OrderedJson answer = OrderedJson::object();
  answer["path"] = relative_to_root(root, target);
  answer["name"] = safe;
  answer["kind"] = std::string(kind);
  return answer;
}

OrderedJson WorkspaceService::rename_item(std::string_view path, std::string_view name) {
  const fs::path root = active_root();
  const fs::path item = resolve(path);
  if (item == root) refuse(400, "Cannot rename the workspace root.");
  if (!fs::exists(fs::symlink_status(item))) refuse(404, kNotFound);
  const std::string safe = safe_workspace_name(name);
  std::error_code error;
  const fs::path target = fs::weakly_canonical(item.parent_path() / safe, error);
  if (error || !is_within(root, target)) refuse(400, kEscapes);
  if (target == root || fs::exists(fs::symlink_status(item.parent_path() / safe))) {
    refuse(409, "A file or folder with that name already exists.");
  }
  fs::rename(item, target);
  remap_bindings(relative_to_root(root, item), relative_to_root(root, target));
  OrderedJson answer = OrderedJson::object();
  answer["path"] = relative_to_root(root, target);
  answer["name"] = safe;
  return answer;
}

OrderedJson WorkspaceService::move_item(std::string_view path, std::string_view parent_path) {
  const fs::path root = active_root();
  const fs::path item = resolve(path);
  if (item == root) refuse(400, "Cannot move the workspace root.");
  if (!fs::exists(fs::symlink_status(item))) refuse(404, kNotFound);
  const fs::path destination = resolve(parent_path);
  std::error_code error;
  if (!fs::is_directory(destination, error)) {
    refuse(400, "Destination must be an existing workspace folder.");
  }
  if (fs::is_directory(item, error) && is_within(item, destination)) {
    refuse(400, "Cannot move a folder into itself.");
  }
  const fs::path target = fs::weakly_canonical(destination / item.filename(), error);
  if (error || !is_within(root, target)) refuse(400, kEscapes);
  if (fs::exists(fs::symlink_status(destination / item.filename()))) {
    refuse(409, "A file or folder with that name already exists in the destination.");
  }
  fs::rename(item, target);
  remap_bindings(relative_to_root(root, item), relative_to_root(root, target));
  OrderedJson answer = OrderedJson::object();
  answer["path"] = relative_to_root(root, target);
  answer["name"] = item.filename().string();
  answer["parent_path"] = clean_relative_path(parent_path);
  return answer;
}

void WorkspaceService::delete_item(std::string_view path) const {
  const fs::path root = active_root();
  const fs::path item = resolve(path);
  if (item == root) refuse(400, "Cannot delete the workspace root.");
  // A link inside the workspace is removed itself, never what it points at.
  const fs::path named = root / clean_relative_path(path);
  std::error_code error;
  if (fs::is_symlink(named, error)) {
    const fs::path holder = fs::weakly_canonical(named.parent_path(), error);
    if (error || !is_within(root, holder)) refuse(400, kEscapes);
    fs::remove(holder / named.filename());
    return;
  }
  if (!fs::exists(fs::symlink_status(item))) refuse(404, kNotFound);
  if (fs::is_directory(item, error)) {
    fs::remove_all(item);
  } else {
    fs::remove(item);
  }
}

void WorkspaceService::remap_bindings(const std::string& old_relative,
                                      const std::string& new_relative) {
  if (old_relative.empty()) return;
  std::lock_guard guard(state_lock());
  OrderedJson state = read_state();
  const OrderedJson bindings = clean_bindings(
      state.contains("profile_bindings") ? state.at("profile_bindings") : OrderedJson::object());
  OrderedJson remapped = OrderedJson::object();
  const std::string prefix = old_relative + "/";
  for (const auto& [key, id] : bindings.items()) {
    if (key == old_relative) {
      remapped[new_relative] = id;
    } else if (key.starts_with(prefix)) {
      remapped[new_relative + "/" + key.substr(prefix.size())] = id;
    } else {
      remapped[key] = id;
    }
  }
  state["profile_bindings"] = remapped;
  write_state(state);
}

}  // namespace tavrin::editor
