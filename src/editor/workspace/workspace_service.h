// The workspace: one folder tree on the local disk holding message files, templates, test
// results and saved connection descriptions, organised by client. Its state, the file
// `workspace.json` in WORKSPACE_DIR, names the active root and the custom profiles bound to its
// folders. Nothing is cached: every call reads the state file and the disk afresh.
//
// Every path a caller names is relative to the root and confined to it. A path holding "..",
// an absolute path, NUL or another control character is refused before it touches the disk; the
// rest is joined to the root, made canonical (symbolic links followed) and must still be the root
// or lie beneath it, so a link leading out of the workspace is refused too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::editor {

using platform::OrderedJson;

inline constexpr std::string_view kWorkspaceStateFileName = "workspace.json";
inline constexpr std::string_view kDefaultWorkspaceName = "Integration Lab";
inline constexpr std::string_view kConnectionFileSuffix = ".connection.json";

// A refused operation with its message for people and its status (400, 404 or 409).
class WorkspaceError : public std::runtime_error {
 public:
  WorkspaceError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Keeps ASCII letters, digits, ".", "_", blank and "-", trims and collapses blanks; an empty
// result becomes "Integration Lab".
std::string safe_workspace_name(std::string_view name);
// "/" between names, no leading or trailing "/", no empty or "." components; "" for the root.
std::string clean_relative_path(std::string_view path);

class WorkspaceService {
 public:
  explicit WorkspaceService(std::shared_ptr<const platform::Config> config);

  // WORKSPACE_DIR made absolute ("~" for the home folder) and created with its parents.
  std::filesystem::path base_dir() const;
  // The active workspace {name, root, profile_bindings}, or none.
  std::optional<OrderedJson> current_workspace() const;
  // The node tree of the active root, or null.
  OrderedJson tree() const;
  // Creates or reopens a workspace and answers {workspace, tree}.
  OrderedJson create_workspace(std::string_view name, std::optional<std::string> path);

  // The canonical path for a relative one; throws WorkspaceError 400 when it leaves the root or
  // no workspace exists.
  std::filesystem::path resolve(std::string_view relative) const;

  OrderedJson read_file(std::string_view path) const;
  OrderedJson write_file(std::string_view path, std::string_view content) const;
  // The binding in force for a relative path, or none.
  std::optional<OrderedJson> profile_binding_for(std::string_view relative) const;
  OrderedJson bind_profile(std::string_view path, std::string_view profile_id);

  // Connections are answered with the credentials of their configuration masked; a save that
  // replaces a channel's file takes masked values back from it and a new file refuses them.
  OrderedJson list_connections() const;
  OrderedJson save_connection(const OrderedJson& body) const;
  OrderedJson read_connection(std::string_view path) const;
  void delete_connection(std::string_view path) const;

  OrderedJson create_item(std::string_view parent_path, std::string_view name,
                          std::string_view kind) const;
  OrderedJson rename_item(std::string_view path, std::string_view name);
  OrderedJson move_item(std::string_view path, std::string_view parent_path);
  void delete_item(std::string_view path) const;

 private:
  std::filesystem::path state_path() const;
  OrderedJson read_state() const;
  void write_state(const OrderedJson& state) const;
  std::filesystem::path active_root() const;
  std::string relative_to_root(const std::filesystem::path& root,
                               const std::filesystem::path& path) const;
  void remap_bindings(const std::string& old_relative, const std::string& new_relative);
  OrderedJson read_connection_file(const std::filesystem::path& root,
                                   const std::filesystem::path& file) const;

  std::shared_ptr<const platform::Config> config_;
};

}  // namespace tavrin::editor
