/*
 * Builds the HL7 definition catalog of a version and answers look-ups, option lists, summaries and
 * searches from it. A request goes through get_catalog, which tries the calling thread's recent
 * catalogs, then a shared cache under a lock, and last build_catalog. Building copies a built-in
 * table catalog, lays the specification file's entry over it, then a custom profile, and finally
 * derives the sorted names and option lists. The result is immutable and shared by pointer. When
 * the specification file is replaced, the cache must be cleared after it, which moves a generation
 * counter on and so drops the per-thread catalogs too.
 */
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
#include "hl7/definitions/spec_catalog_file.h"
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

// Bound on the shared cache. Every profile snapshot makes a new key, so without a bound the
// catalogs of outdated snapshots would pile up.
constexpr size_t kCacheCapacity = 32;

// Numbers and booleans are never empty here, so a 0 or a false in a file counts as a given value
// and is merged like one.
bool is_empty_value(const OrderedJson& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

using platform::json_flag;

// A type written with an empty trigger ("ACK^", "ACK^^ACK") is the type alone.
std::string_view without_empty_trigger(std::string_view type) {
  // "ACK^" ends at its caret and "ACK^^ACK" has a second one right behind it, so both give "ACK";
  // "ADT^A01" comes back unchanged. The result is a view into the argument and must not outlive
  // it.
  const size_t caret = type.find('^');
  if (caret == std::string_view::npos) return type;
  return caret + 1 == type.size() || type[caret + 1] == '^' ? type.substr(0, caret) : type;
}

// The part before the first caret: "ADT^A01" gives "ADT", and a text without a caret is its own
// family.
std::string family_of(std::string_view type) {
  const size_t caret = type.find('^');
  return std::string(caret == std::string_view::npos ? type : type.substr(0, caret));
}

// ---- the cache --------------------------------------------------------------------------------

struct CatalogCache {
  // Guards the list for look-ups too, since a hit reorders it.
  std::mutex mutex;
  std::list<std::pair<std::string, CatalogPtr>> entries;  // most recently used first

  // A hit moves the entry to the front, so the back of the list is the entry unused for longest. A
  // null result means a miss; the caller then builds without holding the lock.
  CatalogPtr find(const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        // Relinks the node without copying the key or the catalog, so the front is now the entry
        // just found.
        entries.splice(entries.begin(), entries, it);
        return entries.front().second;
      }
    }
    return nullptr;
  }
  void put(const std::string& key, CatalogPtr catalog) {
    std::lock_guard lock(mutex);
    // Drops an entry already under this key, so that a key occurs once even when two threads built
    // the same catalog.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        entries.erase(it);
        break;
      }
    }
    // The catalog dropped from the back stays alive for callers that still hold its pointer.
    entries.emplace_front(key, std::move(catalog));
    while (entries.size() > kCacheCapacity) entries.pop_back();
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
  }
};

// A function-local static is constructed on first use, and C++ makes that safe when several
// threads arrive at once.
CatalogCache& cache() {
  static CatalogCache instance;
  return instance;
}

// ---- building ---------------------------------------------------------------------------------

SegmentDefinition zef_segment() {
  // Made in code because the segment has no row in the tables; build_builtin adds it to each table
  // version.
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
  // The table "2.3.1" also serves 2.2 and 2.3 (see fallback_table_version), so this one comparison
  // covers all versions up to 2.3.1.
  const bool time_required = table_version != "2.3.1";
  for (const char* number : {"1", "2", "7", "9", "10", "11", "12"}) {
    if (std::string_view(number) == "7" && !time_required) continue;
    FieldDefinition* field = msh.mutable_field(number);
    if (!field) continue;
    // Both attributes are set together so that the two ways of saying "required" agree.
    field->attributes["optionality"] = "R";
    field->attributes["required"] = true;
  }
}

// The layers go on in a fixed order: the common field definition, the version's overrides, the
// version's lengths, and for MSH the required marks. A later layer wins over an earlier one.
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
      // A copy, so that the version's changes below do not reach the common table shared by the
      // other versions.
      field.attributes = definition;
      if (seg_overrides != overrides.end()) {
        auto it = seg_overrides->second.find(number);
        if (it != seg_overrides->second.end()) {
          // Merged key by key: an attribute the override does not mention keeps its common value.
          for (const auto& [key, value] : it->second.items()) field.attributes[key] = value;
        }
      }
      if (seg_lengths != lengths.end()) {
        auto it = seg_lengths->second.find(number);
        // A version that gives the field no length leaves it without one.
        if (it != seg_lengths->second.end()) {
          // Three cases: a positive length replaces the common one, a zero removes it, and a field
          // missing from the version's table keeps the common length.
          if (it->second > 0) {
            field.attributes["maxlen"] = it->second;
          } else {
            field.attributes.erase("maxlen");
          }
        }
      }
      segment.put_field(number, std::move(field));
    }
    // Must come after the overrides and lengths, or an override could undo the required marks.
    if (std::string_view(row.id) == "MSH") mark_required_header_fields(segment, table_version);
    catalog.segments.put(row.id, std::move(segment));
  }
  catalog.segments.put("ZEF", zef_segment());

  // A set, so that a type listed in both tables appears once and the final list is sorted.
  std::set<std::string> available;
  for (const auto& row : defs::message_type_rows()) {
    catalog.message_types.put(row.type, {row.name, row.category, row.desc});
    available.insert(row.type);
  }
  // Types added by the version become available without an entry in message_types here;
  // message_type_in makes up a definition for such a type when asked.
  for (const auto& row : defs::get_version_message_types(table_version).added) {
    available.insert(row.type);
  }
  catalog.available_message_types.assign(available.begin(), available.end());
  return catalog;
}

// The built-in catalog of each table version, assembled once and then only copied.
const DefinitionCatalog& builtin_catalog(const std::string& table_version) {
  // Built for all table versions on the first call. at() throws for a version that is not a table
  // version, so the argument must come from fallback_table_version or the table list itself.
  static const std::map<std::string, DefinitionCatalog> built = [] {
    std::map<std::string, DefinitionCatalog> all;
    for (const auto& t : defs::table_versions()) all.emplace(t, build_builtin(t));
    return all;
  }();
  return built.at(table_version);
}

// The type a structure is named after: ADT_A01 is the structure of ADT^A01, ACK that of ACK.
std::string type_of_structure(std::string_view structure) {
  // Only the first underscore becomes a caret; a text without one is returned as it is.
  std::string type(structure);
  const size_t underscore = type.find('_');
  if (underscore != std::string::npos) type[underscore] = '^';
  return type;
}

// A type whose event is written with another type's structure (ADT^A04 with ADT_A01) names that
// structure and holds no segments of its own: it takes those of the type the structure is named
// after, and so the segments the message must hold.
void share_structures(OrderedMap<MessageStructure>& structures) {
  // Structures are changed while the map is walked, but none is added or removed. Only one step is
  // followed: an owner that has no segments at the moment its borrower is reached lends nothing.
  for (auto& [type, structure] : structures.items()) {
    const OrderedJson& a = structure.attributes;
    auto named = a.find("structure");
    if (a.contains("segments") || named == a.end() || !named->is_string()) continue;
    const MessageStructure* owner =
        structures.find(type_of_structure(named->get_ref<const std::string&>()));
    if (!owner || owner == &structure || !owner->attributes.contains("segments")) continue;
    // The required segments are kept twice, as a member and as a JSON attribute, and both must be
    // set or readers of the two would disagree.
    structure.required_segments = owner->required_segments;
    structure.attributes["required_segments"] = owner->required_segments;
    structure.attributes["segments"] = owner->attributes.at("segments");
  }
}

// Lays one version's entry of the specification file over a copied built-in catalog. Parts of the
// entry that are missing or of the wrong JSON type are skipped rather than reported. Which side
// wins differs by attribute: the file for most of them, the built-in tables for a length they
// already have.
void merge_spec_entry(DefinitionCatalog& catalog, const OrderedJson& entry,
                      const std::string& version) {
  std::vector<std::string> spec_segment_names;
  auto segments = entry.find("segments");
  if (segments != entry.end() && segments->is_object()) {
    for (const auto& [name, spec_segment] : segments->items()) {
      // Recorded before the checks below, so a segment whose definition is not an object still
      // counts as named by the file.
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
        // A field that is not an object is read as an empty one, so it still gets a name, a
        // description and a required flag.
        const OrderedJson file = spec_field.is_object() ? spec_field : OrderedJson::object();
        // The merge works on a copy of the existing field, which put_field stores again at the end
        // of the loop.
        const FieldDefinition* existing = segment->field(number);
        FieldDefinition field = existing ? *existing : FieldDefinition{};
        OrderedJson& a = field.attributes;
        auto value = [&](const char* key) -> OrderedJson {
          auto it = file.find(key);
          return it == file.end() ? OrderedJson() : *it;
        };
        const OrderedJson file_name = value("name");
        // The file's name wins, then the name already there, and last a made-up one such as "Field
        // 7".
        if (!is_empty_value(file_name)) {
          a["name"] = file_name;
        } else if (!a.contains("name") || is_empty_value(a["name"])) {
          a["name"] = "Field " + number;
        }
        // Comes after the name is settled, because a missing description is filled with it.
        if (!a.contains("desc") || is_empty_value(a["desc"])) a["desc"] = a["name"];
        // A non-empty value from the file replaces the built-in one; an empty or absent one leaves
        // it alone.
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
        // The other way round from the attributes above: a built-in length of 20 stays when the
        // file says 50, and the file's length is used only where there is none.
        if (!is_empty_value(maxlen) && (!a.contains("maxlen") || is_empty_value(a["maxlen"]))) {
          a["maxlen"] = maxlen;
        }
        // The key's mere presence decides: a file that says false overrides a built-in true, while
        // a file without the key leaves the flag as it was.
        if (file.contains("required")) {
          a["required"] = json_flag(file["required"]);
        } else if (!a.contains("required")) {
          a["required"] = false;
        }
        segment->put_field(number, std::move(field));
      }
    }
  }

  // Structures are replaced as a whole, not merged. If the entry brings none the map stays empty,
  // and build_catalog falls back to the common ones.
  catalog.message_structures.clear();
  auto structures = entry.find("message_structures");
  if (structures != entry.end() && structures->is_object()) {
    for (const auto& [type, structure] : structures->items()) {
      catalog.message_structures.put(type, MessageStructure::from_json(structure));
    }
    // Waits until all structures are in, since a type may be listed before the one whose segments
    // it borrows.
    share_structures(catalog.message_structures);
  }

  // Starts from the built-in types, so the file can add types but not take one away.
  std::set<std::string> available(catalog.available_message_types.begin(),
                                  catalog.available_message_types.end());
  auto types = entry.find("message_types");
  if (types != entry.end() && types->is_array()) {
    for (const auto& type_value : *types) {
      if (!type_value.is_string()) continue;
      const std::string type = type_value.get<std::string>();
      available.insert(type);
      // A type that already has a definition keeps it. The structures must have been merged by
      // now, because a new type takes its description from there.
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
  // The names the file itself gave, sorted; segments known only from the built-in tables are not
  // among them.
  catalog.spec_segments = spec_segment_names;
  // A file may say where its definitions come from; without that it reads as the extraction of
  // the official documents.
  catalog.spec_source = platform::member_as_text(entry, "spec_source", AsText::string);
  catalog.reference_mode = platform::member_as_text(entry, "reference_mode", AsText::string);
  catalog.source_detail = platform::member_as_text(entry, "source_detail", AsText::string);
}

// "ADT^A01" gives the family "ADT" and the trigger "A01". Everything after the first caret counts
// as the trigger, later carets included.
MessageTypeOption make_type_option(const std::string& type, const MessageTypeDefinition& def) {
  MessageTypeOption option;
  option.id = type;
  option.family = family_of(type);
  const size_t caret = type.find('^');
  option.trigger_event = caret == std::string::npos ? "" : type.substr(caret + 1);
  option.category = !def.category.empty() ? def.category : message_category_label(type);
  std::string description = !def.desc.empty() ? def.desc : def.name;
  // Types added from the specification file have their own id as name; dropping a description
  // equal to the id avoids a label such as "ADT^A01 - ADT^A01".
  if (description == type) description.clear();
  option.description = description;
  option.label = description.empty() ? type : type + " - " + description;
  return option;
}

// Orders by family, then types without a trigger before those with one (false sorts before true),
// then by trigger or id. So "ACK" comes before "ACK^A01", and both before "ADT^A01".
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
  // With neither a description nor a name the label would be "ZZ1 - "; the loop below trims it to
  // "ZZ1".
  std::string label =
      id + " - " + (!segment.description.empty() ? segment.description : segment.name);
  while (!label.empty() && (label.back() == ' ' || label.back() == '-')) label.pop_back();
  option.label = label;
  option.required_for_message_type = required;
  option.field_count = static_cast<int64_t>(segment.field_count());
  return option;
}

// Two versions are in play: v is the one asked for, after normalization, and b the one whose
// tables and specification entry are used. They differ only for a custom profile, where b is the
// profile's base version.
CatalogPtr build_catalog(std::string_view argument, const ProfileSource* profiles) {
  const std::string v = normalize_version(argument, profiles);
  std::optional<OrderedJson> profile;
  // The profile source is not asked about a supported version, so a profile cannot take the place
  // of one.
  if (!is_supported_version(v) && profiles) profile = profiles->profile(v);

  std::string b = v;
  if (profile) {
    auto it = profile->find("base_version");
    b = (it != profile->end() && it->is_string()) ? it->get<std::string>()
                                                  : std::string(kDefaultVersion);
  }

  // A copy, because the merge and the overlay below change it while the built-in catalog is
  // shared.
  DefinitionCatalog catalog = builtin_catalog(fallback_table_version(trim(b)));
  const std::shared_ptr<const OrderedJson> spec_entry = spec_catalog_entry(b);
  if (spec_entry) merge_spec_entry(catalog, *spec_entry, b);

  if (profile) {
    // Filled in before the overlay, not only after it: were the overlay to add a single structure
    // to an empty map, the check further down would find it non-empty and leave the common ones
    // out.
    if (catalog.message_structures.empty())
      catalog.message_structures = common_message_structures();
    catalog = profiles->overlay(catalog, *profile);
  }

  // The texts about the source are filled only where still empty, so what the file or the profile
  // said stays. Next come the known reference documents of the base version, and last the fixed
  // texts.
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

  // Must be set before the type options are made below, since message_type_in writes this version
  // into the description of a type without a definition.
  catalog.version = v;
  catalog.base_version = profile ? std::optional<std::string>(b) : std::nullopt;
  if (catalog.message_structures.empty()) catalog.message_structures = common_message_structures();
  // A supported version's catalog is shared by every caller, whatever profiles it sees.
  catalog.available_versions = available_versions(profile ? profiles : nullptr);
  // Derived afresh after the merge and the overlay, so that segments brought by either are
  // included.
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
    // No message type is known here, so no segment is marked required; list_segment_options makes
    // that distinction per type.
    catalog.selectable_segments.push_back(make_segment_option(name, *catalog.segment(name), false));
  }
  // Comes after the last change to the fields and before the catalog becomes const, when it could
  // no longer be done.
  for (auto& [name, segment] : catalog.segments.items()) segment.refresh();
  return std::make_shared<const DefinitionCatalog>(std::move(catalog));
}

}  // namespace

// ---- versions ---------------------------------------------------------------------------------

const std::vector<std::string>& supported_versions() {
  // available_versions offers the versions in this order.
  static const std::vector<std::string> versions = {"2.2", "2.3", "2.3.1", "2.4", "2.5",   "2.5.1",
                                                    "2.6", "2.7", "2.7.1", "2.8", "2.8.1", "2.8.2"};
  return versions;
}

// An exact comparison: " 2.4" is not supported until its blanks are trimmed.
bool is_supported_version(std::string_view version) {
  const auto& all = supported_versions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

// Maps a version to the built-in table that serves it: 2.2 reads the 2.3.1 table and 2.8.2 the
// 2.7.1 table. Any other text, the empty one included, gets 2.5.1, so the result can be looked up
// without a check.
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
  // Reached for an empty type and for one that starts with a caret, such as "^A01". A family
  // without a label goes by its own code.
  if (family.empty()) return "HL7 v2";
  const char* label = catalog_data::family_label(family);
  return label ? label : family;
}

// Never fails: blanks are trimmed, a supported version or the name of a known profile is kept, and
// everything else becomes the default version. An unknown version therefore reads like the
// default, and callers that care must compare the result with what they asked for.
std::string normalize_version(std::optional<std::string_view> version,
                              const ProfileSource* profiles) {
  if (!version || version->empty()) return std::string(kDefaultVersion);
  const std::string trimmed = trim(*version);
  if (is_supported_version(trimmed)) return trimmed;
  if (!trimmed.empty() && profiles && profiles->profile(trimmed)) return trimmed;
  return std::string(kDefaultVersion);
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

// The version is taken as written, without trimming. " 2.4" is thus keyed like a profile name,
// with a snapshot, although build_catalog then resolves it to 2.4.
CatalogPtr get_catalog(std::string_view version, const ProfileSource* profiles) {
  // Read before the look-up: a clear that lands after it makes the next call look again.
  const uint64_t generation = catalog_generation.load(std::memory_order_acquire);
  if (const RecentCatalog* recent = recent_catalogs.find(version, generation)) {
    // Snapshot 0 matches whatever source the caller passes. Any other must equal the source's
    // present snapshot; if the index has moved on, the call goes on to the shared cache and
    // replaces the thread's entry.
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
    // The line feed keeps name and number apart: without it "x1" with snapshot 2 and "x" with
    // snapshot 12 would share the key "x12".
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

// The cache is emptied before the generation moves. The other way round, a thread could see the
// new generation, pick up an old catalog still in the shared cache and keep it as current.
void clear_catalog_cache() {
  cache().clear();
  catalog_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Supported versions come first, followed by the profiles in the order their source gives; without
// a source only the supported ones are listed.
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

// Returns a copy, so the result does not depend on the catalog staying in a cache. An unknown
// segment gives a placeholder rather than an error.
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
    // Fields are keyed by their number as text, hence the conversion.
    if (const FieldDefinition* field = segment->field(std::to_string(field_num))) return *field;
  }
  // Reached both for an unknown segment and for a known one without this field; the result does
  // not tell the two apart.
  return field_placeholder(field_num);
}

FieldDefinition field_placeholder(int field_num) {
  FieldDefinition placeholder;
  placeholder.attributes["name"] = "Field " + std::to_string(field_num);
  placeholder.attributes["desc"] = "No definition available";
  placeholder.attributes["type"] = "ST";
  placeholder.attributes["required"] = false;
  // The refresh pass in build_catalog covers only fields held in a catalog, so a field made on its
  // own needs its own call.
  placeholder.refresh();
  return placeholder;
}

// Tries the type's own definition first, then makes one up for a type that is available but
// undefined, and last answers "Unknown". "ACK^" is looked up as "ACK".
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
  // The temporary pointer keeps the catalog alive until the whole expression is done, and the
  // result is returned by value.
  return message_type_in(*get_catalog(version, profiles), message_type);
}

std::vector<MessageTypeOption> list_message_type_options(std::string_view version,
                                                         const ProfileSource* profiles) {
  return get_catalog(version, profiles)->selectable_message_types;
}

// Lists all segments of the catalog, with those the message type requires first. An empty type, or
// one without a structure, leaves every segment unmarked and the list ordered by id alone.
std::vector<SegmentOption> list_segment_options(std::string_view version,
                                                std::string_view message_type,
                                                const ProfileSource* profiles) {
  const CatalogPtr catalog = get_catalog(version, profiles);
  std::set<std::string> required;
  // Copied into a string at once: the view points into the temporary that trim returns, which is
  // gone at the end of the statement.
  const std::string type(without_empty_trigger(trim(message_type)));
  if (!type.empty()) {
    if (const MessageStructure* s = catalog->structure(type)) {
      required.insert(s->required_segments.begin(), s->required_segments.end());
    }
  }
  std::vector<SegmentOption> options;
  // Goes through the catalog's segments, so a required segment the catalog does not define is not
  // listed.
  for (const auto& [name, segment] : catalog->segments.items()) {
    options.push_back(make_segment_option(name, segment, required.count(name) > 0));
  }
  std::stable_sort(options.begin(), options.end(),
                   [](const SegmentOption& a, const SegmentOption& b) {
                     // If PID is required and AL1 is not, PID comes first although AL1 sorts
                     // before it.
                     if (a.required_for_message_type != b.required_for_message_type) {
                       return a.required_for_message_type;
                     }
                     return a.id < b.id;
                   });
  return options;
}

ReferenceSummary reference_summary(std::string_view version, const ProfileSource* profiles) {
  // Normalized first, so the summary of an unknown version names the default version it was really
  // taken from.
  const std::string v = normalize_version(version, profiles);
  const CatalogPtr catalog = get_catalog(v, profiles);
  ReferenceSummary summary;
  summary.version = v;
  summary.segment_count = static_cast<int64_t>(catalog->segments.size());
  summary.message_type_count = static_cast<int64_t>(catalog->available_message_types.size());
  summary.documents = catalog->spec_documents;
  if (summary.documents.empty()) {
    // A second try, under the version asked for: build_catalog looked under the base version,
    // which is another one for a profile.
    if (const auto* docs = catalog_data::reference_docs(v)) summary.documents = docs->documents;
  }
  summary.reference_mode = catalog->reference_mode;
  summary.source_detail = catalog->source_detail;
  summary.spec_source = catalog->spec_source;
  return summary;
}

// Finds the query anywhere in a text, ignoring case. Hits come in catalog order, each segment
// followed by its fields and the message types last, and are not ranked. The search stops at the
// limit, so a small one may be used up before any message type is reached.
std::vector<CatalogSearchResult> search_catalog(std::string_view query, std::string_view version,
                                                size_t limit, const ProfileSource* profiles) {
  const std::string q = platform::to_lower(trim(query));
  std::vector<CatalogSearchResult> hits;
  // An empty query would be found in every text, so it is answered with nothing instead.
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
      // The key is part of the searched text, so "pid-3" finds the field by its position; being a
      // plain substring, it also matches PID-30.
      const std::string key = name + "-" + entry.number;
      if (!matches(key + " " + f.name + " " + f.desc + " " + f.type)) continue;
      CatalogSearchResult hit;
      hit.kind = "field";
      hit.key = key;
      hit.label = key + " \u2014 " + f.name;
      hit.segment = name;
      const auto n = positive_whole(OrderedJson(entry.number));
      // 0 stands for a field number that cannot be read as a positive whole number.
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

// The file is replaced before the cache is cleared; in the other order a request in between could
// cache a catalog built from the old file.
void use_spec_catalog_file(const fs::path& path) {
  replace_spec_catalog(path);
  clear_catalog_cache();
}

// Built once and used where neither the specification file nor a profile supplies structures. They
// hold only the required segments, without a "segments" attribute, and list them both as a member
// and as an attribute.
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
