/*
 * Keeps each record as one JSON file in a folder below DATA_DIR and shapes the records of the two
 * stores built on that. A creation takes the lock, draws an id, has the store's callback build the
 * record from the given fields, then writes it, so a slow callback holds up other creations and
 * deletions. Lookups and deletions first turn the id into a path through one check. Missing or
 * wrongly typed lists and maps become empty ones, so records of a store carry the same keys
 * whatever the fields held.
 */
#include "gateway/workbench/workbench_stores.h"

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/json_text.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::gateway {

namespace fs = std::filesystem;

namespace {

std::string trimmed_text(const OrderedJson& fields, std::string_view key) {
  return platform::trim(platform::member_as_text(fields, key));
}

// The value at `key` when it is of the wanted kind, else an empty one of that kind.
OrderedJson list_or_empty(const OrderedJson& fields, std::string_view key) {
  if (fields.is_object()) {
    const auto it = fields.find(std::string(key));
    if (it != fields.end() && it->is_array()) return *it;
  }
  return OrderedJson::array();
}

OrderedJson map_or_empty(const OrderedJson& fields, std::string_view key) {
  if (fields.is_object()) {
    const auto it = fields.find(std::string(key));
    if (it != fields.end() && it->is_object()) return *it;
  }
  return OrderedJson::object();
}

// `transform` {replacements, steps} of `source` (each an empty list when absent), then
// `replacementCount` and `stepCount`.
void add_transform(OrderedJson& out, const OrderedJson& source) {
  // Without a "transform" object this is an empty map, from which both lists come out empty too.
  const OrderedJson transform = map_or_empty(source, "transform");
  OrderedJson replacements = list_or_empty(transform, "replacements");
  OrderedJson steps = list_or_empty(transform, "steps");
  // Counted before the lists are moved from, and never taken from `source`: two replacements and
  // no steps give 2 and 0 whatever counts it claims.
  const size_t replacement_count = replacements.size();
  const size_t step_count = steps.size();
  out["transform"] = {{"replacements", std::move(replacements)}, {"steps", std::move(steps)}};
  out["replacementCount"] = replacement_count;
  out["stepCount"] = step_count;
}

// Ids never hold a separator, a parent reference or a NUL, and are short enough to be a name.
bool is_safe_id(std::string_view id) {
  // The length 3 is spelled out because the literal holds a NUL, where a view made from a plain C
  // string would end. Any ".." is refused, even inside a name such as "a..b".
  return !id.empty() && id.size() <= platform::kMaxStoredNameBytes &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

}  // namespace

WorkbenchFileStore::WorkbenchFileStore(const platform::Config& config, std::string_view folder)
    : folder_(fs::path(config.text("DATA_DIR")) / std::string(folder)) {}

std::optional<fs::path> WorkbenchFileStore::file_of(std::string_view id) const {
  if (!is_safe_id(id)) return std::nullopt;
  return folder_ / (std::string(id) + ".json");
}

std::vector<OrderedJson> WorkbenchFileStore::list() const {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and a failure midway ends the walk with
  // the files found so far. An error from is_regular_file does not end it, since increment sets
  // `error` anew before the condition reads it.
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".json" && it->is_regular_file(error))
      files.push_back(it->path());
  }
  // Names start with a fixed-width UTC stamp, so text order is time order. Within one second the
  // random part decides.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() > b.filename().string();
  });
  std::vector<OrderedJson> records;
  for (const auto& file : files) {
    if (auto record = platform::read_json_object(file)) records.push_back(std::move(*record));
  }
  return records;
}

std::optional<OrderedJson> WorkbenchFileStore::get(std::string_view id) const {
  const auto file = file_of(id);
  std::error_code error;
  if (!file || !fs::is_regular_file(*file, error)) return std::nullopt;
  return platform::read_json_object(*file);
}

bool WorkbenchFileStore::remove(std::string_view id) {
  const auto file = file_of(id);
  if (!file) return false;
  platform::MutexLock lock(mutex_);
  std::error_code error;
  // Keeps fs::remove from deleting an empty directory of that name. Under the lock, of two
  // deletions of one id only the first gives true.
  if (!fs::is_regular_file(*file, error)) return false;
  return fs::remove(*file, error);
}

std::pair<std::string, std::string> WorkbenchFileStore::fresh_id() const {
  // One clock reading serves both results, so the id and the creation time agree: 09:30:05 on 1
  // March 2024 gives "20240301T093005Z-" and eight characters.
  const platform::TimePoint now = platform::Clock::now();
  const std::string stamp = platform::format_utc(now, "%Y%m%dT%H%M%SZ");
  std::string id;
  std::error_code error;
  do {
    id = stamp + "-" + platform::random_uuid().substr(0, 8);
  } while (fs::exists(folder_ / (id + ".json"), error));
  // The id stays free only while the caller holds the mutex, which `create` does until the file is
  // written.
  return {id, platform::utc_iso(now)};
}

void WorkbenchFileStore::write(const std::string& id, const OrderedJson& record) const {
  // The folder is made at the first write, not by the constructor.
  platform::create_private_directories(folder_);
  platform::write_file_atomic(folder_ / (id + ".json"), platform::to_json_file_text(record));
}

EngineTemplateStore::EngineTemplateStore(const platform::Config& config)
    : files_(config, "interface-engine-templates") {}

std::vector<OrderedJson> EngineTemplateStore::list() const {
  std::vector<OrderedJson> summaries;
  for (const auto& record : files_.list()) {
    const std::string name = platform::member_as_text(record, "name");
    OrderedJson summary = OrderedJson::object();
    // Taken from the record, not the file name; `get` and `remove` go by the file name, so the two
    // must match.
    summary["id"] = platform::member_as_text(record, "id");
    summary["name"] = name.empty() ? "Untitled template" : name;
    summary["description"] = platform::member_as_text(record, "description");
    summary["tags"] = list_or_empty(record, "tags");
    summary["sourceRouteName"] = platform::member_as_text(record, "sourceRouteName");
    summary["createdAt"] = platform::member_as_text(record, "createdAt");
    summary["updatedAt"] = platform::member_as_text(record, "updatedAt");
    summary["match"] = map_or_empty(record, "match");
    add_transform(summary, record);
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

OrderedJson EngineTemplateStore::create(const OrderedJson& fields) {
  return files_.create([&](const std::string& id, const std::string& created_at) {
    const std::string name = trimmed_text(fields, "name");
    OrderedJson record = OrderedJson::object();
    record["id"] = id;
    // A name of blanks only is empty after trimming and gets the default as well.
    record["name"] = name.empty() ? "Template " + id : name;
    record["description"] = trimmed_text(fields, "description");
    record["tags"] = list_or_empty(fields, "tags");
    record["sourceRouteName"] = trimmed_text(fields, "sourceRouteName");
    record["createdAt"] = created_at;
    record["updatedAt"] = created_at;
    record["match"] = map_or_empty(fields, "match");
    add_transform(record, fields);
    return record;
  });
}

EngineTransformTestStore::EngineTransformTestStore(const platform::Config& config)
    : files_(config, "interface-engine-transform-tests") {}

OrderedJson EngineTransformTestStore::create(const OrderedJson& fields) {
  return files_.create([&](const std::string& id, const std::string& created_at) {
    const std::string name = trimmed_text(fields, "name");
    OrderedJson record = OrderedJson::object();
    record["id"] = id;
    record["name"] = name.empty() ? "Case " + id : name;
    record["description"] = trimmed_text(fields, "description");
    record["routeName"] = trimmed_text(fields, "routeName");
    record["createdAt"] = created_at;
    record["updatedAt"] = created_at;
    // Unlike the other fields, the input and expected output are not trimmed: blanks and line ends
    // at their edges, such as a final "\r", belong to the test.
    record["input"] = platform::member_as_text(fields, "input");
    record["expectedOutput"] = platform::member_as_text(fields, "expectedOutput");
    return record;
  });
}

}  // namespace tavrin::gateway
