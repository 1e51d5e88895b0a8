#include "hl7/definitions/catalog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "hl7/definitions/catalog_data.h"
#include "hl7/definitions/hl7_defs.h"
#include "platform/config.h"
#include "platform/json_values.h"
#include "platform/text.h"
#include "platform/thread_local_cache.h"

namespace tavrin::hl7 {

namespace fs = std::filesystem;
using platform::AsText;
using platform::json_as_text;
using platform::trim;
using platform::trim_view;

namespace {

constexpr size_t kCacheCapacity = 32;

bool is_empty_value(const OrderedJson& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

using platform::json_flag;

std::optional<int64_t> positive_whole(const OrderedJson& value) {
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d >= 1 && d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string t = trim(value.get_ref<const std::string&>());
    if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), ::isdigit))
      return std::nullopt;
    const int64_t n = std::stoll(t);
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  return std::nullopt;
}

// A type written with an empty trigger ("ACK^", "ACK^^ACK") is the type alone.
std::string_view without_empty_trigger(std::string_view type) {
  const size_t caret = type.find('^');
  if (caret == std::string_view::npos) return type;
  return caret + 1 == type.size() || type[caret + 1] == '^' ? type.substr(0, caret) : type;
}

std::string family_of(std::string_view type) {
  const size_t caret = type.find('^');
  return std::string(caret == std::string_view::npos ? type : type.substr(0, caret));
}

// ---- the reference catalog file ---------------------------------------------------------

// The positions of a JSON text's structure, found without building values: the full catalog file
// holds every version while a process mostly reads one or two, so each version's entry is parsed
// only when its catalog is first built. The entry itself is then checked by the JSON parser.
class JsonScanner {
 public:
  // `text` must be the whole of a std::string (see skip_value).
  explicit JsonScanner(const std::string& text) : text_(text) {}

  size_t skip_blanks(size_t p) const {
    while (p < text_.size() &&
           (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) {
      ++p;
    }
    return p;
  }

  // From the opening quote to just past the closing one. The searches run in the C library, so
  // that even a build without optimisation passes the whole file quickly.
  std::optional<size_t> skip_string(size_t p) const {
    if (p >= text_.size() || text_[p] != '"') return std::nullopt;
    const char* data = text_.data();
    for (size_t from = p + 1; from < text_.size();) {
      const void* quote = std::memchr(data + from, '"', text_.size() - from);
      if (!quote) return std::nullopt;
      const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - data);
      size_t backslashes = 0;
      while (q - backslashes > p + 1 && data[q - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q + 1;
      from = q + 1;
    }
    return std::nullopt;
  }

  // From a value's first character to just past its last. `text_` ends in a NUL (it is a
  // std::string's), which JSON never holds outside the end.
  std::optional<size_t> skip_value(size_t p) const {
    if (p >= text_.size()) return std::nullopt;
    if (text_[p] == '"') return skip_string(p);
    const char* data = text_.data();
    if (text_[p] == '{' || text_[p] == '[') {
      size_t depth = 0;
      while (p < text_.size()) {
        p += std::strcspn(data + p, "\"{}[]");
        if (p >= text_.size() || data[p] == '\0') return std::nullopt;
        const char c = data[p];
        if (c == '"') {
          // Strings are skipped here rather than by skip_string: the file holds half a million.
          // (The quote at p stops the count of backslashes before a closing quote.)
          size_t from = p + 1;
          while (true) {
            const void* quote = std::memchr(data + from, '"', text_.size() - from);
            if (!quote) return std::nullopt;
            const size_t q = static_cast<size_t>(static_cast<const char*>(quote) - data);
            size_t backslashes = 0;
            while (data[q - backslashes - 1] == '\\') ++backslashes;
            from = q + 1;
            if (backslashes % 2 == 0) break;
          }
          p = from;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (--depth == 0) {
          return p + 1;
        }
        ++p;
      }
      return std::nullopt;
    }
    const size_t end = p + std::strcspn(data + p, ",}] \t\r\n");
    return end == p ? std::nullopt : std::optional<size_t>(std::min(end, text_.size()));
  }

  struct Member {
    std::string key;
    size_t begin = 0;  // the value's range
    size_t end = 0;
  };
  // The members of the object whose "{" is at `p`, and the position just past its "}".
  std::optional<std::pair<std::vector<Member>, size_t>> members(size_t p) const {
    if (p >= text_.size() || text_[p] != '{') return std::nullopt;
    std::vector<Member> out;
    p = skip_blanks(p + 1);
    if (p < text_.size() && text_[p] == '}') return std::make_pair(std::move(out), p + 1);
    while (true) {
      const auto key_end = skip_string(p);
      if (!key_end) return std::nullopt;
      const OrderedJson key = platform::parse_json_or_discarded(text_.substr(p, *key_end - p));
      if (!key.is_string()) return std::nullopt;
      p = skip_blanks(*key_end);
      if (p >= text_.size() || text_[p] != ':') return std::nullopt;
      p = skip_blanks(p + 1);
      const auto value_end = skip_value(p);
      if (!value_end) return std::nullopt;
      out.push_back({key.get<std::string>(), p, *value_end});
      p = skip_blanks(*value_end);
      if (p < text_.size() && text_[p] == ',') {
        p = skip_blanks(p + 1);
        continue;
      }
      if (p < text_.size() && text_[p] == '}') return std::make_pair(std::move(out), p + 1);
      return std::nullopt;
    }
  }

 private:
  std::string_view text_;
};

// Where each version's entry lies in the reference file, and the entries asked for. A file that
// opens with an "index" (each version's entry as [first byte, byte after the last]) is read only
// there and where the versions asked for lie: a process mostly reads one or two of its twelve
// versions. A file without one is read whole and its structure scanned for the entries.
class SpecCatalog {
 public:
  SpecCatalog() = default;
  // `whole`: the text is read whole even when it opens with an index.
  explicit SpecCatalog(fs::path path, bool whole = false) : path_(std::move(path)) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path_, ec);
    if (ec) return;
    if (!whole && read_index(size)) return;
    // No usable index: the whole text, scanned for the entries.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    text_ = std::move(buffer).str();
    const JsonScanner scan(text_);
    const std::string_view view(text_);
    const auto top = scan.members(scan.skip_blanks(bom_length(view)));
    if (!top || scan.skip_blanks(top->second) != view.size()) {
      // A broken delivery file must not take the catalog down: the built-in definitions stand.
      std::cerr << "hl7 reference catalog " << path_.string()
                << " is not a JSON object; using the built-in definitions" << std::endl;
      return;
    }
    for (const auto& member : top->first) {
      if (member.key != "versions") continue;
      const auto versions = scan.members(member.begin);
      ranges_.clear();
      if (!versions) continue;
      for (const auto& v : versions->first) ranges_[v.key] = {v.begin, v.end};
    }
  }

  // The entry of a version, read and parsed anew on each ask (the catalog built from it is
  // cached, so that happens once per version until the cache is cleared), or null when the
  // file has none or it is not a JSON object.
  std::shared_ptr<const OrderedJson> entry(std::string_view version) const {
    auto range = ranges_.find(version);
    if (range == ranges_.end()) return nullptr;
    const auto [begin, end] = range->second;
    std::string piece;
    std::string_view text;
    if (indexed_) {
      std::ifstream in(path_, std::ios::binary);
      piece.resize(end - begin);
      if (in.seekg(static_cast<std::streamoff>(begin)) &&
          in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        text = piece;
      }
    } else {
      text = std::string_view(text_).substr(begin, end - begin);
    }
    auto value = std::make_shared<OrderedJson>(platform::parse_json_or_discarded(text));
    if (value->is_object()) return value;
    if (indexed_) {
      // The index no longer fits the text (a file edited by hand): the file is read whole.
      std::shared_ptr<const SpecCatalog> whole;
      {
        std::lock_guard lock(mutex_);
        if (!whole_) whole_ = std::make_shared<const SpecCatalog>(path_, true);
        whole = whole_;
      }
      return whole->entry(version);
    }
    std::lock_guard lock(mutex_);
    if (warned_.insert(std::string(version)).second) {
      std::cerr << "hl7 reference catalog " << path_.string() << ": the entry of " << version
                << " is not a JSON object; using the built-in definitions" << std::endl;
    }
    return nullptr;
  }

 private:
  static size_t bom_length(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  }

  // The index among the first members of the file's object, before "versions"; false when
  // there is none or it does not fit the file.
  bool read_index(uintmax_t size) {
    constexpr size_t kHead = 64 * 1024;
    std::string head(static_cast<size_t>(std::min<uintmax_t>(size, kHead)), '\0');
    std::ifstream in(path_, std::ios::binary);
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    const JsonScanner scan(head);
    size_t p = scan.skip_blanks(bom_length(head));
    if (p >= head.size() || head[p] != '{') return false;
    p = scan.skip_blanks(p + 1);
    while (p < head.size()) {
      const auto key_end = scan.skip_string(p);
      if (!key_end) return false;
      const OrderedJson key = platform::parse_json_or_discarded(head.substr(p, *key_end - p));
      p = scan.skip_blanks(*key_end);
      if (!key.is_string() || p >= head.size() || head[p] != ':') return false;
      p = scan.skip_blanks(p + 1);
      const auto value_end = scan.skip_value(p);
      if (!value_end) return false;
      if (key == "versions") return false;
      if (key == "index") {
        const OrderedJson index =
            platform::parse_json_or_discarded(std::string_view(head).substr(p, *value_end - p));
        if (!index.is_object()) return false;
        std::map<std::string, std::pair<size_t, size_t>, std::less<>> ranges;
        for (const auto& [version, range] : index.items()) {
          if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
              !range[1].is_number_unsigned()) {
            return false;
          }
          const auto begin = range[0].get<uint64_t>();
          const auto end = range[1].get<uint64_t>();
          if (begin >= end || end > size) return false;
          ranges[version] = {static_cast<size_t>(begin), static_cast<size_t>(end)};
        }
        ranges_ = std::move(ranges);
        indexed_ = true;
        return true;
      }
      p = scan.skip_blanks(*value_end);
      if (p >= head.size() || head[p] != ',') return false;
      p = scan.skip_blanks(p + 1);
    }
    return false;
  }

  fs::path path_;
  bool indexed_ = false;
  std::string text_;  // the whole file, when it has no index
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> ranges_;
  mutable std::mutex mutex_;
  mutable std::set<std::string, std::less<>> warned_;
  mutable std::shared_ptr<const SpecCatalog> whole_;  // read when the index does not fit
};

std::shared_ptr<const SpecCatalog> read_spec_catalog(const fs::path& path) {
  if (path.empty()) return std::make_shared<SpecCatalog>();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::make_shared<SpecCatalog>();
  return std::make_shared<SpecCatalog>(path);
}

std::mutex spec_mutex;
std::shared_ptr<const SpecCatalog> spec_instance;

std::shared_ptr<const SpecCatalog> spec_catalog() {
  std::lock_guard lock(spec_mutex);
  if (!spec_instance) spec_instance = read_spec_catalog(default_spec_catalog_path());
  return spec_instance;
}

// ---- the cache --------------------------------------------------------------------------------

struct CatalogCache {
  std::mutex mutex;
  std::list<std::pair<std::string, CatalogPtr>> entries;  // most recently used first

  CatalogPtr find(const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        entries.splice(entries.begin(), entries, it);
        return entries.front().second;
      }
    }
    return nullptr;
  }
  void put(const std::string& key, CatalogPtr catalog) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        entries.erase(it);
        break;
      }
    }
    entries.emplace_front(key, std::move(catalog));
    while (entries.size() > kCacheCapacity) entries.pop_back();
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
  }
};

CatalogCache& cache() {
  static CatalogCache instance;
  return instance;
}

// ---- building ---------------------------------------------------------------------------------

SegmentDefinition zef_segment() {
  SegmentDefinition zef;
  zef.name = "Embedded File Chunk";
  zef.description = "Vendor extension segment for embedded file payload chunks.";
  zef.required = false;
  auto field = [](const char* name, const char* type, const char* desc) {
    FieldDefinition f;
    f.attributes["name"] = name;
    f.attributes["type"] = type;
    f.attributes["desc"] = desc;
    f.attributes["required"] = false;
    return f;
  };
  zef.put_field("1", field("Set ID - ZEF", "SI", "Sequence number for the embedded file chunk."));
  zef.put_field("2",
                field("Embedded File Data", "ST", "Base64-encoded embedded file payload chunk."));
  return zef;
}

// The header fields a version requires, as HL7's own definitions of MSH give them: the
// separators, the type, the control id, the processing id and the version always, and the
// message's date and time only from 2.4 on (up to 2.3.1 it is optional). The validator takes the
// required header fields from the definition of MSH, so the built-in one must say this too.
void mark_required_header_fields(SegmentDefinition& msh, const std::string& table_version) {
  const bool time_required = table_version != "2.3.1";
  for (const char* number : {"1", "2", "7", "9", "10", "11", "12"}) {
    if (std::string_view(number) == "7" && !time_required) continue;
    FieldDefinition* field = msh.mutable_field(number);
    if (!field) continue;
    field->attributes["optionality"] = "R";
    field->attributes["required"] = true;
  }
}

DefinitionCatalog build_builtin(const std::string& table_version) {
  DefinitionCatalog catalog;
  const defs::SegmentOverrides& overrides = defs::get_version_segments(table_version);
  const defs::FieldLengths& lengths = defs::get_version_field_lengths(table_version);
  for (const auto& row : defs::segment_rows()) {
    SegmentDefinition segment;
    segment.name = row.name;
    segment.description = row.description;
    segment.required = row.required;
    const auto seg_overrides = overrides.find(row.id);
    const auto seg_lengths = lengths.find(row.id);
    for (const auto& [number, definition] : defs::segment_fields(row.id)) {
      FieldDefinition field;
      field.attributes = definition;
      if (seg_overrides != overrides.end()) {
        auto it = seg_overrides->second.find(number);
        if (it != seg_overrides->second.end()) {
          for (const auto& [key, value] : it->second.items()) field.attributes[key] = value;
        }
      }
      if (seg_lengths != lengths.end()) {
        auto it = seg_lengths->second.find(number);
        // A version that gives the field no length leaves it without one.
        if (it != seg_lengths->second.end()) {
          if (it->second > 0) {
            field.attributes["maxlen"] = it->second;
          } else {
            field.attributes.erase("maxlen");
          }
        }
      }
      segment.put_field(number, std::move(field));
    }
    if (std::string_view(row.id) == "MSH") mark_required_header_fields(segment, table_version);
    catalog.segments.put(row.id, std::move(segment));
  }
  catalog.segments.put("ZEF", zef_segment());

  std::set<std::string> available;
  for (const auto& row : defs::message_type_rows()) {
    catalog.message_types.put(row.type, {row.name, row.category, row.desc});
    available.insert(row.type);
  }
  for (const auto& row : defs::get_version_message_types(table_version).added) {
    available.insert(row.type);
  }
  catalog.available_message_types.assign(available.begin(), available.end());
  return catalog;
}

// The built-in catalog of each table version, assembled once and then only copied.
const DefinitionCatalog& builtin_catalog(const std::string& table_version) {
  static const std::map<std::string, DefinitionCatalog> built = [] {
    std::map<std::string, DefinitionCatalog> all;
    for (const auto& t : defs::table_versions()) all.emplace(t, build_builtin(t));
    return all;
  }();
  return built.at(table_version);
}

// The type a structure is named after: ADT_A01 is the structure of ADT^A01, ACK that of ACK.
std::string type_of_structure(std::string_view structure) {
  std::string type(structure);
  const size_t underscore = type.find('_');
  if (underscore != std::string::npos) type[underscore] = '^';
  return type;
}

// A type whose event is written with another type's structure (ADT^A04 with ADT_A01) names that
// structure and holds no segments of its own: it takes those of the type the structure is named
// after, and so the segments the message must hold.
void share_structures(OrderedMap<MessageStructure>& structures) {
  for (auto& [type, structure] : structures.items()) {
    const OrderedJson& a = structure.attributes;
    auto named = a.find("structure");
    if (a.contains("segments") || named == a.end() || !named->is_string()) continue;
    const MessageStructure* owner =
        structures.find(type_of_structure(named->get_ref<const std::string&>()));
    if (!owner || owner == &structure || !owner->attributes.contains("segments")) continue;
    structure.required_segments = owner->required_segments;
    structure.attributes["required_segments"] = owner->required_segments;
    structure.attributes["segments"] = owner->attributes.at("segments");
  }
}

void merge_spec_entry(DefinitionCatalog& catalog, const OrderedJson& entry,
                      const std::string& version) {
  std::vector<std::string> spec_segment_names;
  auto segments = entry.find("segments");
  if (segments != entry.end() && segments->is_object()) {
    for (const auto& [name, spec_segment] : segments->items()) {
      spec_segment_names.push_back(name);
      SegmentDefinition* segment = catalog.segments.find(name);
      if (!segment) {
        SegmentDefinition created;
        created.name = name;  // a segment without a name of its own goes by its key
        segment = &catalog.segments.put(name, std::move(created));
      }
      if (!spec_segment.is_object()) continue;
      auto description = spec_segment.find("description");
      if (description != spec_segment.end() && !is_empty_value(*description)) {
        segment->description = json_as_text(*description, AsText::titled);
      }
      auto fields = spec_segment.find("fields");
      if (fields == spec_segment.end() || !fields->is_object()) continue;
      for (const auto& [number, spec_field] : fields->items()) {
        const OrderedJson file = spec_field.is_object() ? spec_field : OrderedJson::object();
        const FieldDefinition* existing = segment->field(number);
        FieldDefinition field = existing ? *existing : FieldDefinition{};
        OrderedJson& a = field.attributes;
        auto value = [&](const char* key) -> OrderedJson {
          auto it = file.find(key);
          return it == file.end() ? OrderedJson() : *it;
        };
        const OrderedJson file_name = value("name");
        if (!is_empty_value(file_name)) {
          a["name"] = file_name;
        } else if (!a.contains("name") || is_empty_value(a["name"])) {
          a["name"] = "Field " + number;
        }
        if (!a.contains("desc") || is_empty_value(a["desc"])) a["desc"] = a["name"];
        for (const char* key : {"type", "item", "usage", "repeatability", "table", "table_name"}) {
          const OrderedJson v = value(key);
          if (!is_empty_value(v)) a[key] = v;
        }
        // A field whose data type the message itself names (OBX-5) has one type name,
        // "varies" as the built-in tables write it, whatever case the file uses.
        if (auto t = a.find("type");
            t != a.end() && t->is_string() &&
            platform::iequals(t->get_ref<const std::string&>(), "varies")) {
          *t = "varies";
        }
        const OrderedJson maxlen = value("maxlen");
        if (!is_empty_value(maxlen) && (!a.contains("maxlen") || is_empty_value(a["maxlen"]))) {
          a["maxlen"] = maxlen;
        }
        if (file.contains("required")) {
          a["required"] = json_flag(file["required"]);
        } else if (!a.contains("required")) {
          a["required"] = false;
        }
        segment->put_field(number, std::move(field));
      }
    }
  }

  catalog.message_structures.clear();
  auto structures = entry.find("message_structures");
  if (structures != entry.end() && structures->is_object()) {
    for (const auto& [type, structure] : structures->items()) {
      catalog.message_structures.put(type, MessageStructure::from_json(structure));
    }
    share_structures(catalog.message_structures);
  }

  std::set<std::string> available(catalog.available_message_types.begin(),
                                  catalog.available_message_types.end());
  auto types = entry.find("message_types");
  if (types != entry.end() && types->is_array()) {
    for (const auto& type_value : *types) {
      if (!type_value.is_string()) continue;
      const std::string type = type_value.get<std::string>();
      available.insert(type);
      if (!catalog.message_types.contains(type)) {
        // The file's own description of the type's structure says more than where it is listed.
        std::string desc;
        if (const MessageStructure* s = catalog.structure(type)) {
          desc = platform::member_as_text(s->attributes, "description", AsText::string);
        }
        if (desc.empty()) desc = "Available in HL7 " + version + " Appendix A.";
        catalog.message_types.put(type, {type, message_category_label(type), desc});
      }
    }
  }
  catalog.available_message_types.assign(available.begin(), available.end());
  catalog.spec_documents.clear();
  auto documents = entry.find("documents");
  if (documents != entry.end() && documents->is_array()) {
    for (const auto& d : *documents)
      catalog.spec_documents.push_back(json_as_text(d, AsText::titled));
  }
  std::sort(spec_segment_names.begin(), spec_segment_names.end());
  catalog.spec_segments = spec_segment_names;
  // A file may say where its definitions come from; without that it reads as the extraction of
  // the official documents.
  catalog.spec_source = platform::member_as_text(entry, "spec_source", AsText::string);
  catalog.reference_mode = platform::member_as_text(entry, "reference_mode", AsText::string);
  catalog.source_detail = platform::member_as_text(entry, "source_detail", AsText::string);
}

MessageTypeOption make_type_option(const std::string& type, const MessageTypeDefinition& def) {
  MessageTypeOption option;
  option.id = type;
  option.family = family_of(type);
  const size_t caret = type.find('^');
  option.trigger_event = caret == std::string::npos ? "" : type.substr(caret + 1);
  option.category = !def.category.empty() ? def.category : message_category_label(type);
  std::string description = !def.desc.empty() ? def.desc : def.name;
  if (description == type) description.clear();
  option.description = description;
  option.label = description.empty() ? type : type + " - " + description;
  return option;
}

void sort_type_options(std::vector<MessageTypeOption>& options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const MessageTypeOption& a, const MessageTypeOption& b) {
                     const bool a_event = !a.trigger_event.empty();
                     const bool b_event = !b.trigger_event.empty();
                     const std::string& a_key = a_event ? a.trigger_event : a.id;
                     const std::string& b_key = b_event ? b.trigger_event : b.id;
                     return std::tie(a.family, a_event, a_key) < std::tie(b.family, b_event, b_key);
                   });
}

SegmentOption make_segment_option(const std::string& id, const SegmentDefinition& segment,
                                  bool required) {
  SegmentOption option;
  option.id = id;
  option.description = segment.description;
  std::string label =
      id + " - " + (!segment.description.empty() ? segment.description : segment.name);
  while (!label.empty() && (label.back() == ' ' || label.back() == '-')) label.pop_back();
  option.label = label;
  option.required_for_message_type = required;
  option.field_count = static_cast<int64_t>(segment.field_count());
  return option;
}

CatalogPtr build_catalog(std::string_view argument, const ProfileSource* profiles) {
  const std::string v = normalize_version(argument, profiles);
  std::optional<OrderedJson> profile;
  if (!is_supported_version(v) && profiles) profile = profiles->profile(v);

  std::string b = v;
  if (profile) {
    auto it = profile->find("base_version");
    b = (it != profile->end() && it->is_string()) ? it->get<std::string>()
                                                  : std::string(kDefaultVersion);
  }

  DefinitionCatalog catalog = builtin_catalog(fallback_table_version(trim(b)));
  const auto spec = spec_catalog();
  const std::shared_ptr<const OrderedJson> spec_entry = spec->entry(b);
  if (spec_entry) merge_spec_entry(catalog, *spec_entry, b);

  if (profile) {
    if (catalog.message_structures.empty())
      catalog.message_structures = common_message_structures();
    catalog = profiles->overlay(catalog, *profile);
  }

  const catalog_data::ReferenceDocs* docs = catalog_data::reference_docs(b);
  if (catalog.spec_documents.empty() && docs) catalog.spec_documents = docs->documents;
  if (catalog.reference_mode.empty()) {
    catalog.reference_mode = spec_entry ? "official_extracted_pdf"
                             : docs     ? docs->reference_mode
                                        : "legacy_catalog";
  }
  if (catalog.source_detail.empty()) {
    catalog.source_detail =
        docs ? docs->source_detail
             : "Uses the bundled legacy definition catalog for selectable segments and fields.";
  }
  if (catalog.spec_source.empty()) catalog.spec_source = spec_entry ? "official_pdf" : "legacy";

  catalog.version = v;
  catalog.base_version = profile ? std::optional<std::string>(b) : std::nullopt;
  if (catalog.message_structures.empty()) catalog.message_structures = common_message_structures();
  // A supported version's catalog is shared by every caller, whatever profiles it sees.
  catalog.available_versions = available_versions(profile ? profiles : nullptr);
  catalog.segment_names.clear();
  for (const auto& [name, segment] : catalog.segments.items())
    catalog.segment_names.push_back(name);
  std::sort(catalog.segment_names.begin(), catalog.segment_names.end());

  catalog.selectable_message_types.clear();
  for (const auto& type : catalog.available_message_types) {
    const MessageTypeDefinition* def = catalog.message_type(type);
    catalog.selectable_message_types.push_back(
        make_type_option(type, def ? *def : message_type_in(catalog, type)));
  }
  sort_type_options(catalog.selectable_message_types);

  catalog.selectable_segments.clear();
  for (const auto& name : catalog.segment_names) {
    catalog.selectable_segments.push_back(make_segment_option(name, *catalog.segment(name), false));
  }
  for (auto& [name, segment] : catalog.segments.items()) segment.refresh();
  return std::make_shared<const DefinitionCatalog>(std::move(catalog));
}

}  // namespace

// ---- versions ---------------------------------------------------------------------------------

const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> versions = {"2.2", "2.3", "2.3.1", "2.4", "2.5",   "2.5.1",
                                                    "2.6", "2.7", "2.7.1", "2.8", "2.8.1", "2.8.2"};
  return versions;
}

bool is_supported_version(std::string_view version) {
  const auto& all = supported_versions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

std::string fallback_table_version(std::string_view version) {
  if (version == "2.2" || version == "2.3" || version == "2.3.1") return "2.3.1";
  if (version == "2.4" || version == "2.5" || version == "2.5.1" || version == "2.6" ||
      version == "2.7") {
    return std::string(version);
  }
  if (version == "2.7.1" || version == "2.8" || version == "2.8.1" || version == "2.8.2") {
    return "2.7.1";
  }
  return "2.5.1";
}

std::string message_category_label(std::string_view message_type) {
  const std::string family = family_of(message_type);
  if (family.empty()) return "HL7 v2";
  const char* label = catalog_data::family_label(family);
  return label ? label : family;
}

std::string normalize_version(std::optional<std::string_view> version,
                              const ProfileSource* profiles) {
  if (!version || version->empty()) return std::string(kDefaultVersion);
  const std::string trimmed = trim(*version);
  if (is_supported_version(trimmed)) return trimmed;
  if (!trimmed.empty() && profiles && profiles->profile(trimmed)) return trimmed;
  return std::string(kDefaultVersion);
}

// ---- records ----------------------------------------------------------------------------------

OrderedJson DetectedProfile::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["profile_id"] = profile_id;
  out["profile_name"] = profile_name;
  out["base_version"] = base_version;
  out["profile_status"] = profile_status;
  out["review_status"] = review_status;
  out["score"] = score;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : evidence) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = e.path;
    entry["type"] = e.type;
    entry["score"] = e.score;
    list.push_back(std::move(entry));
  }
  out["evidence"] = std::move(list);
  return out;
}

void FieldDefinition::refresh() {
  auto text = [this](const char* key) {
    return platform::member_as_text(attributes, key, AsText::titled);
  };
  name = text("name");
  desc = text("desc");
  type = text("type");
  const auto stated = attributes.find("type");
  if (stated == attributes.end() || stated->is_null()) {
    type_attribute.reset();
  } else {
    type_attribute =
        stated->is_string() ? stated->get<std::string>() : platform::to_json_text(*stated);
  }
  auto len = attributes.find("maxlen");
  maxlen = len == attributes.end() ? std::nullopt : positive_whole(*len);
  auto req = attributes.find("required");
  required = req != attributes.end() && json_flag(*req);
  allowed_values.clear();
  auto allowed = attributes.find("allowed_values");
  if (allowed != attributes.end() && allowed->is_array()) {
    for (const auto& v : *allowed) allowed_values.push_back(json_as_text(v, AsText::titled));
  }
}

const FieldDefinition* SegmentDefinition::field(int number) const {
  if (number < 0 || static_cast<size_t>(number) >= by_number_.size()) return nullptr;
  const int32_t slot = by_number_[static_cast<size_t>(number)];
  return slot == 0 ? nullptr : &fields_[static_cast<size_t>(slot - 1)].definition;
}

const FieldDefinition* SegmentDefinition::field(std::string_view number_text) const {
  auto it = by_text_.find(number_text);
  return it == by_text_.end() ? nullptr : &fields_[it->second].definition;
}

const FieldDefinition* SegmentDefinition::field_numbered(size_t number) const {
  // Only keys of up to four digits are indexed by number.
  if (number > 9999) return field(std::string_view(std::to_string(number)));
  if (number >= by_number_.size()) return nullptr;
  const int32_t slot = by_number_[number];
  if (slot == 0) return nullptr;
  // The index also answers a key like "05" when there is no "5"; only the plain key counts.
  const Entry& entry = fields_[static_cast<size_t>(slot - 1)];
  return entry.number.size() == 1 || entry.number[0] != '0' ? &entry.definition : nullptr;
}

FieldDefinition* SegmentDefinition::mutable_field(std::string_view number_text) {
  auto it = by_text_.find(number_text);
  return it == by_text_.end() ? nullptr : &fields_[it->second].definition;
}

FieldDefinition& SegmentDefinition::put_field(const std::string& number_text,
                                              FieldDefinition definition) {
  if (FieldDefinition* existing = mutable_field(number_text)) {
    *existing = std::move(definition);
    return *existing;
  }
  fields_.push_back({number_text, std::move(definition)});
  // Indexing only the new entry leaves the index as a full rebuild would: a segment of the full
  // catalog file is built field by field.
  index(fields_.size() - 1);
  return fields_.back().definition;
}

void SegmentDefinition::index(size_t i) {
  const std::string& key = fields_[i].number;
  by_text_[key] = i;
  if (!key.empty() && key.size() <= 4 && std::all_of(key.begin(), key.end(), ::isdigit)) {
    const size_t n = std::stoul(key);
    // The numeric index answers the first key of that value; "03" and "3" both read as 3 only
    // when no plain "3" exists.
    if (n >= by_number_.size()) by_number_.resize(n + 1, 0);
    if (by_number_[n] == 0 || key == std::to_string(n)) by_number_[n] = static_cast<int32_t>(i + 1);
  }
}

void SegmentDefinition::refresh() {
  for (auto& entry : fields_) entry.definition.refresh();
}

OrderedJson SegmentDefinition::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["description"] = description;
  out["required"] = required;
  OrderedJson f = OrderedJson::object();
  for (const auto& entry : fields_) f[entry.number] = entry.definition.attributes;
  out["fields"] = std::move(f);
  return out;
}

OrderedJson MessageTypeDefinition::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["category"] = category;
  out["desc"] = desc;
  return out;
}

OrderedJson MessageStructure::to_json() const {
  OrderedJson out = attributes.is_object() ? attributes : OrderedJson::object();
  out["required_segments"] = required_segments;
  return out;
}

MessageStructure MessageStructure::from_json(const OrderedJson& value) {
  MessageStructure structure;
  if (!value.is_object()) return structure;
  structure.attributes = value;
  auto it = value.find("required_segments");
  if (it != value.end() && it->is_array()) {
    for (const auto& s : *it)
      structure.required_segments.push_back(json_as_text(s, AsText::titled));
  }
  return structure;
}

OrderedJson VersionOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["release"] = release;
  out["status"] = status;
  if (custom) {
    out["base_version"] = base_version;
    out["custom"] = true;
    out["review_status"] = review_status;
    out["profile_status"] = profile_status;
  }
  return out;
}

OrderedJson MessageTypeOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["label"] = label;
  out["family"] = family;
  out["trigger_event"] = trigger_event;
  out["category"] = category;
  out["description"] = description;
  return out;
}

OrderedJson SegmentOption::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["label"] = label;
  out["description"] = description;
  out["required_for_message_type"] = required_for_message_type;
  out["field_count"] = field_count;
  return out;
}

OrderedJson CatalogSearchResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  out["key"] = key;
  out["label"] = label;
  if (kind != "message_type") out["segment"] = segment;
  if (field) out["field"] = *field;
  if (kind != "segment") out["definition"] = definition;
  return out;
}

OrderedJson ReferenceSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["segment_count"] = segment_count;
  out["message_type_count"] = message_type_count;
  out["documents"] = documents;
  out["reference_mode"] = reference_mode;
  out["source_detail"] = source_detail;
  out["spec_source"] = spec_source;
  return out;
}

bool DefinitionCatalog::offers_message_type(std::string_view type) const {
  return std::binary_search(available_message_types.begin(), available_message_types.end(),
                            std::string(type));
}

OrderedJson DefinitionCatalog::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = version;
  out["base_version"] = base_version ? OrderedJson(*base_version) : OrderedJson();
  OrderedJson segs = OrderedJson::object();
  for (const auto& [name, segment] : segments.items()) segs[name] = segment.to_json();
  out["segments"] = std::move(segs);
  OrderedJson types = OrderedJson::object();
  for (const auto& [type, def] : message_types.items()) types[type] = def.to_json();
  out["message_types"] = std::move(types);
  out["available_message_types"] = available_message_types;
  OrderedJson structures = OrderedJson::object();
  for (const auto& [type, s] : message_structures.items()) structures[type] = s.to_json();
  out["message_structures"] = std::move(structures);
  OrderedJson versions = OrderedJson::object();
  for (const auto& v : supported_versions()) {
    OrderedJson record = OrderedJson::object();
    record["release"] = v;
    record["status"] = "Supported";
    versions[v] = std::move(record);
  }
  out["versions"] = std::move(versions);
  OrderedJson options = OrderedJson::array();
  for (const auto& o : available_versions) options.push_back(o.to_json());
  out["available_versions"] = std::move(options);
  out["spec_source"] = spec_source;
  out["reference_mode"] = reference_mode;
  out["source_detail"] = source_detail;
  out["spec_documents"] = spec_documents;
  if (spec_segments) out["spec_segments"] = *spec_segments;
  out["segment_names"] = segment_names;
  OrderedJson type_options = OrderedJson::array();
  for (const auto& o : selectable_message_types) type_options.push_back(o.to_json());
  out["selectable_message_types"] = std::move(type_options);
  OrderedJson segment_options = OrderedJson::array();
  for (const auto& o : selectable_segments) segment_options.push_back(o.to_json());
  out["selectable_segments"] = std::move(segment_options);
  if (custom_profile) {
    OrderedJson p = OrderedJson::object();
    p["id"] = custom_profile->id;
    p["name"] = custom_profile->name;
    p["status"] = custom_profile->status;
    p["review_status"] = custom_profile->review_status;
    out["custom_profile"] = std::move(p);
  }
  return out;
}

// ---- the service ------------------------------------------------------------------------------

namespace {

// Moves on with every clear of the shared cache, so that the catalogs a thread keeps for itself
// (below) are dropped with it.
std::atomic<uint64_t> catalog_generation{1};

// The catalogs the calling thread asked for last, by the text it asked with and the generation
// of the shared cache: every parse asks for one, and the answer is found here without building a
// key, taking the cache's lock or reading another thread's memory. A profile's catalog is kept
// with the index snapshot it was built from (0 for a supported version, whose catalog does not
// follow the index; kNoProfiles for a text read without a profile source).
struct RecentCatalog {
  uint64_t snapshot = 0;
  CatalogPtr catalog;
};
constexpr size_t kRecentCatalogs = 4;
constexpr uint64_t kNoProfiles = UINT64_MAX;
thread_local platform::ThreadLocalCache<std::string, RecentCatalog, kRecentCatalogs>
    recent_catalogs;

}  // namespace

CatalogPtr get_catalog(std::string_view version, const ProfileSource* profiles) {
  // Read before the look-up: a clear that lands after it makes the next call look again.
  const uint64_t generation = catalog_generation.load(std::memory_order_acquire);
  if (const RecentCatalog* recent = recent_catalogs.find(version, generation)) {
    if (recent->snapshot == 0 ||
        recent->snapshot == (profiles ? profiles->snapshot() : kNoProfiles)) {
      return recent->catalog;
    }
  }
  // A profile's catalog is built from the index as it stands: the key carries the index
  // snapshot, so a profile changed by the store or by hand gets a fresh catalog on next use.
  std::string key(version);
  uint64_t snapshot = 0;
  if (!is_supported_version(key)) {
    snapshot = profiles ? profiles->snapshot() : kNoProfiles;
    key += "\n" + std::to_string(snapshot);
  }
  CatalogPtr found = cache().find(key);
  if (!found) {
    // Two threads that miss at once may both build; either result is kept.
    found = build_catalog(version, profiles);
    cache().put(key, found);
  }
  // Catalogs of a cleared cache are let go here rather than kept until their slot comes round.
  recent_catalogs.put(version, RecentCatalog{snapshot, found}, generation);
  return found;
}

void clear_catalog_cache() {
  cache().clear();
  catalog_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<VersionOption> available_versions(const ProfileSource* profiles) {
  std::vector<VersionOption> options;
  for (const auto& v : supported_versions()) {
    VersionOption option;
    option.id = v;
    option.release = v;
    option.status = "Supported";
    options.push_back(std::move(option));
  }
  if (profiles) {
    for (auto& option : profiles->version_options()) options.push_back(std::move(option));
  }
  return options;
}

SegmentDefinition get_segment(std::string_view segment_name, std::string_view version,
                              const ProfileSource* profiles) {
  const CatalogPtr catalog = get_catalog(version, profiles);
  if (const SegmentDefinition* segment = catalog->segment(segment_name)) return *segment;
  return segment_placeholder(segment_name);
}

SegmentDefinition segment_placeholder(std::string_view segment_name) {
  SegmentDefinition placeholder;
  placeholder.name = std::string(segment_name);
  placeholder.description = "Unknown segment";
  placeholder.required = false;
  return placeholder;
}

FieldDefinition get_field(std::string_view segment_name, int field_num, std::string_view version,
                          const ProfileSource* profiles) {
  const CatalogPtr catalog = get_catalog(version, profiles);
  if (const SegmentDefinition* segment = catalog->segment(segment_name)) {
    if (const FieldDefinition* field = segment->field(std::to_string(field_num))) return *field;
  }
  return field_placeholder(field_num);
}

FieldDefinition field_placeholder(int field_num) {
  FieldDefinition placeholder;
  placeholder.attributes["name"] = "Field " + std::to_string(field_num);
  placeholder.attributes["desc"] = "No definition available";
  placeholder.attributes["type"] = "ST";
  placeholder.attributes["required"] = false;
  placeholder.refresh();
  return placeholder;
}

MessageTypeDefinition message_type_in(const DefinitionCatalog& catalog,
                                      std::string_view message_type) {
  message_type = without_empty_trigger(message_type);
  if (const MessageTypeDefinition* def = catalog.message_type(message_type)) return *def;
  if (catalog.offers_message_type(message_type)) {
    return {std::string(message_type), message_category_label(message_type),
            "Available in HL7 " + catalog.version + "."};
  }
  return {"Unknown", "Unknown", "No definition available"};
}

MessageTypeDefinition get_message_type(std::string_view message_type, std::string_view version,
                                       const ProfileSource* profiles) {
  return message_type_in(*get_catalog(version, profiles), message_type);
}

std::vector<MessageTypeOption> list_message_type_options(std::string_view version,
                                                         const ProfileSource* profiles) {
  return get_catalog(version, profiles)->selectable_message_types;
}

std::vector<SegmentOption> list_segment_options(std::string_view version,
                                                std::string_view message_type,
                                                const ProfileSource* profiles) {
  const CatalogPtr catalog = get_catalog(version, profiles);
  std::set<std::string> required;
  const std::string type(without_empty_trigger(trim(message_type)));
  if (!type.empty()) {
    if (const MessageStructure* s = catalog->structure(type)) {
      required.insert(s->required_segments.begin(), s->required_segments.end());
    }
  }
  std::vector<SegmentOption> options;
  for (const auto& [name, segment] : catalog->segments.items()) {
    options.push_back(make_segment_option(name, segment, required.count(name) > 0));
  }
  std::stable_sort(options.begin(), options.end(),
                   [](const SegmentOption& a, const SegmentOption& b) {
                     if (a.required_for_message_type != b.required_for_message_type) {
                       return a.required_for_message_type;
                     }
                     return a.id < b.id;
                   });
  return options;
}

ReferenceSummary reference_summary(std::string_view version, const ProfileSource* profiles) {
  const std::string v = normalize_version(version, profiles);
  const CatalogPtr catalog = get_catalog(v, profiles);
  ReferenceSummary summary;
  summary.version = v;
  summary.segment_count = static_cast<int64_t>(catalog->segments.size());
  summary.message_type_count = static_cast<int64_t>(catalog->available_message_types.size());
  summary.documents = catalog->spec_documents;
  if (summary.documents.empty()) {
    if (const auto* docs = catalog_data::reference_docs(v)) summary.documents = docs->documents;
  }
  summary.reference_mode = catalog->reference_mode;
  summary.source_detail = catalog->source_detail;
  summary.spec_source = catalog->spec_source;
  return summary;
}

std::vector<CatalogSearchResult> search_catalog(std::string_view query, std::string_view version,
                                                size_t limit, const ProfileSource* profiles) {
  const std::string q = platform::to_lower(trim(query));
  std::vector<CatalogSearchResult> hits;
  if (q.empty()) return hits;
  const CatalogPtr catalog = get_catalog(version, profiles);
  auto matches = [&q](const std::string& haystack) {
    return platform::to_lower(haystack).find(q) != std::string::npos;
  };
  for (const auto& [name, segment] : catalog->segments.items()) {
    if (hits.size() >= limit) break;
    if (matches(name + " " + segment.description)) {
      CatalogSearchResult hit;
      hit.kind = "segment";
      hit.key = name;
      hit.label = name + " \u2014 " + segment.description;
      hit.segment = name;
      hits.push_back(std::move(hit));
    }
    for (const auto& entry : segment.fields()) {
      if (hits.size() >= limit) break;
      const FieldDefinition& f = entry.definition;
      const std::string key = name + "-" + entry.number;
      if (!matches(key + " " + f.name + " " + f.desc + " " + f.type)) continue;
      CatalogSearchResult hit;
      hit.kind = "field";
      hit.key = key;
      hit.label = key + " \u2014 " + f.name;
      hit.segment = name;
      const auto n = positive_whole(OrderedJson(entry.number));
      hit.field = n ? *n : 0;
      hit.definition = f.attributes;
      hits.push_back(std::move(hit));
    }
  }
  for (const auto& type : catalog->available_message_types) {
    if (hits.size() >= limit) break;
    const MessageTypeDefinition def = message_type_in(*catalog, type);
    if (!matches(type + " " + def.name + " " + def.desc)) continue;
    CatalogSearchResult hit;
    hit.kind = "message_type";
    hit.key = type;
    hit.label = type + " \u2014 " + def.name;
    hit.definition = def.to_json();
    hits.push_back(std::move(hit));
  }
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

fs::path default_spec_catalog_path() {
  return platform::HostPaths::current().program_root / "data" / "hl7_spec_catalog.json";
}

void use_spec_catalog_file(const fs::path& path) {
  {
    std::lock_guard lock(spec_mutex);
    spec_instance = read_spec_catalog(path);
  }
  clear_catalog_cache();
}

const OrderedMap<MessageStructure>& common_message_structures() {
  static const OrderedMap<MessageStructure> structures = [] {
    OrderedMap<MessageStructure> all;
    for (const auto& row : catalog_data::common_structure_rows()) {
      MessageStructure s;
      s.required_segments = row.required_segments;
      s.attributes["required_segments"] = row.required_segments;
      all.put(row.type, std::move(s));
    }
    return all;
  }();
  return structures;
}

}  // namespace tavrin::hl7
