// The workbench's two file stores in the data directory: transform templates
// ("interface-engine-templates") and transform test cases ("interface-engine-transform-tests"),
// one JSON file `<id>.json` per record. Records are written once, whole, and never rewritten;
// they are only ever created and deleted.
//
// One store object serves every request thread. Its mutex guards the folder: each creation
// (choosing an id and writing its file) and each deletion runs under it, so two records created
// in the same second get distinct ids and never overwrite each other. Reads take no lock: a file
// is either there whole or not there.
//
// An id names a file directly inside its folder: an empty id, or one holding a path separator
// or a parent-folder reference, is simply not found.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"
#include "platform/thread_annotations.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// The folder, the ids and the reading, writing and deleting of one store's files.
class WorkbenchFileStore {
 public:
  WorkbenchFileStore(const platform::Config& config, std::string_view folder);

  // Every decodable record that is a JSON object, newest first (file names in descending order).
  std::vector<OrderedJson> list() const;
  // The stored record of an id; none when there is no such file or the id is unsafe.
  std::optional<OrderedJson> get(std::string_view id) const;
  // Removes the file of an id; false when there is no such file or the id is unsafe.
  bool remove(std::string_view id);
  // Writes a new record made by `build` from a fresh id and the creation time (ISO 8601);
  // gives the written record.
  template <typename Build>
  OrderedJson create(Build&& build) {
    platform::MutexLock lock(mutex_);
    const auto [id, created_at] = fresh_id();
    OrderedJson record = build(id, created_at);
    write(id, record);
    return record;
  }

 private:
  std::optional<std::filesystem::path> file_of(std::string_view id) const;
  // A new id: the UTC time as "%Y%m%dT%H%M%SZ", "-" and 8 random hexadecimal characters, never
  // one already stored; with the creation time.
  std::pair<std::string, std::string> fresh_id() const REQUIRES(mutex_);
  void write(const std::string& id, const OrderedJson& record) const;

  std::filesystem::path folder_;
  // Guards creations and deletions in folder_: the files, not a member.
  mutable platform::Mutex mutex_;
};

// `EngineTemplateStore`: transform templates.
class EngineTemplateStore {
 public:
  explicit EngineTemplateStore(const platform::Config& config);
  // Summaries: id, name ("Untitled template" when missing), description, tags, sourceRouteName,
  // createdAt, updatedAt, match, transform {replacements, steps}, and the two counts afresh.
  std::vector<OrderedJson> list() const;
  // A new `TransformTemplate` from name, description, tags, sourceRouteName, match, transform.
  OrderedJson create(const OrderedJson& fields);
  std::optional<OrderedJson> get(std::string_view id) const { return files_.get(id); }
  bool remove(std::string_view id) { return files_.remove(id); }

 private:
  WorkbenchFileStore files_;
};

// `EngineTransformTestStore`: transform test cases.
class EngineTransformTestStore {
 public:
  explicit EngineTransformTestStore(const platform::Config& config);
  std::vector<OrderedJson> list() const { return files_.list(); }
  // A new `TransformTestCase` from name, description, routeName, input, expectedOutput.
  OrderedJson create(const OrderedJson& fields);
  bool remove(std::string_view id) { return files_.remove(id); }

 private:
  WorkbenchFileStore files_;
};

}  // namespace tavrin::gateway
