/*
 * Decides which approved custom profile a message fits, and lays a profile's rules over a
 * definition catalog. For detection, build_detection_table numbers each readable rule path as a
 * slot and sorts the profiles into groups by base version. detect_profile_for_message then fills
 * the slots in one scan of the message, adds up points per profile and accepts a winner only with
 * enough points and a clear lead. message_field_values uses the same scanner, so both number
 * fields alike. apply_profile_overlay stands apart: it works on a copy of the base catalog and
 * applies the overlay's sections in a fixed order.
 */
#include "hl7/profiles/detection.h"

#include <algorithm>
#include <set>

#include "hl7/profiles/profile_index_cache.h"
#include "hl7/profiles/profile_store.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

namespace {

// The full score of a hand-written rule whose value is allowed: 2 for the field being present plus
// a bonus of 6.
constexpr int64_t kHandValueScore = 8;
// A drafted rule scores only when the value is one it allows; a field that is merely present earns
// it nothing.
constexpr int64_t kDraftedValueScore = 4;
constexpr int64_t kHandPresentScore = 2;
// One hand-written rule with an allowed value (8) reaches this, as do three hand-written fields
// merely present (2 + 2 + 2 = 6); one drafted value (4) does not.
constexpr int64_t kWinningScore = 6;
// Measured against the next best profile of the group: 8 against 4 wins, 8 against 6 is too close
// and gives no profile.
constexpr int64_t kWinningLead = 3;
// Caps the reported evidence only; the score still counts every rule.
constexpr size_t kEvidenceLimit = 8;

// A missing key, or a map that is no object, reads as an empty text, so callers cannot tell absent
// from empty and treat both alike.
std::string string_at(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  return it == map.end() ? "" : platform::json_as_text(*it, platform::AsText::any);
}

bool ignored(const OrderedJson& rule) { return string_at(rule, "review_status") == "ignored"; }

// Orders segments for a guessed message structure. A segment not listed ranks 1000, after all the
// listed ones; equal ranks, such as EVN and MSA, are settled by name in the caller's sort.
int segment_rank(const std::string& name) {
  static const std::pair<const char*, int> order[] = {
      {"MSH", 0},  {"EVN", 10}, {"MSA", 10}, {"PID", 20}, {"PD1", 21}, {"PV1", 30}, {"PV2", 31},
      {"ORC", 40}, {"OBR", 50}, {"OBX", 60}, {"NTE", 70}, {"DG1", 80}, {"GT1", 90}, {"IN1", 100}};
  for (const auto& [segment, rank] : order) {
    if (name == segment) return rank;
  }
  return 1000;
}

// Merges a rule into the catalog field of that segment and number, the rule's keys winning; adds
// the segment when the catalog lacks it.
SegmentDefinition& catalog_segment(DefinitionCatalog& catalog, const std::string& name) {
  // Returned by reference, so that callers change the catalog's own entry and not a copy.
  if (SegmentDefinition* existing = catalog.segments.find(name)) return *existing;
  SegmentDefinition added;
  added.name = name;
  added.description = "";
  added.required = false;
  return catalog.segments.put(name, std::move(added));
}

void merge_rule(SegmentDefinition& segment, const std::string& number, const OrderedJson& rule) {
  const FieldDefinition* existing = segment.field(number);
  // Starts from a copy of the field already there, so attributes the rule does not mention keep
  // their values.
  FieldDefinition field = existing ? *existing : FieldDefinition{};
  for (const auto& [key, value] : rule.items()) field.attributes[key] = value;
  // Called after the last attribute is set and before the field is stored, so that it sees the
  // merged attributes.
  field.refresh();
  segment.put_field(number, std::move(field));
}

// Finds the required segments for a message type the overlay adds, trying three sources in turn:
// the base structure of that very type, the smallest one of the same family, then the overlay's
// own segments in rank order. Gives nothing when all three fail.
std::optional<std::vector<std::string>> infer_structure(const DefinitionCatalog& base,
                                                        const std::string& type,
                                                        const OrderedJson& overlay_segments) {
  if (const MessageStructure* exact = base.structure(type)) return exact->required_segments;
  // The family is the part before "^", "ADT" for "ADT^A01"; a type without "^" is its own family.
  const std::string family = type.substr(0, type.find('^'));
  const MessageStructure* best = nullptr;
  for (const auto& [other, structure] : base.message_structures.items()) {
    // A structure without required segments is passed over; being the smallest, it would otherwise
    // win and yield an empty list.
    if (other.substr(0, other.find('^')) != family || structure.required_segments.empty()) continue;
    // The strict comparison keeps the first of several equally short structures.
    if (!best || structure.required_segments.size() < best->required_segments.size())
      best = &structure;
  }
  if (best) return best->required_segments;
  if (overlay_segments.is_object() && !overlay_segments.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, segment] : overlay_segments.items()) {
      // Keys that differ only in case or outer spaces become the same name here, hence the check
      // before adding.
      const std::string n = platform::to_upper(platform::trim(name));
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    // For example ZPD, PID and MSH come out as MSH (0), PID (20), ZPD (1000); unlisted segments
    // end up in alphabetical order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::make_pair(segment_rank(a), a) < std::make_pair(segment_rank(b), b);
    });
    return names;
  }
  return std::nullopt;
}

// Calls `visit(name, line, separator)` for every line of `content` of at least three characters,
// `name` being its first three. Lines end at CR, LF or CRLF; the separator is the fourth character
// of the first non-blank line when that line is an MSH, else "|".
template <class Line>
void for_each_line(std::string_view content, Line line) {
  size_t start = 0;
  // Runs one step past the last character, so a final line without a line end is delivered too.
  // Content that ends in a line end gives one more, empty line.
  for (size_t i = 0; i <= content.size(); ++i) {
    if (i == content.size() || content[i] == '\r' || content[i] == '\n') {
      if (!line(content.substr(start, i - start))) return;
      // Steps over the LF of a CRLF pair, which would otherwise count as an empty line of its own.
      if (i < content.size() && content[i] == '\r' && i + 1 < content.size() &&
          content[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
}

template <class Visit>
void for_each_segment(std::string_view content, Visit visit) {
  char separator = '|';
  // A first pass settles the separator before fields are split: blank lines are skipped, and the
  // first other line ends the pass whether it is an MSH or not.
  for_each_line(content, [&](std::string_view line) {
    if (platform::trim_view(line).empty()) return true;
    if (line.rfind("MSH", 0) == 0 && line.size() > 3) separator = line[3];
    return false;
  });
  for_each_line(content, [&](std::string_view line) {
    // Shorter lines cannot hold a segment name. Lines are not trimmed, so a leading space becomes
    // part of the name.
    if (line.size() >= 3) visit(line.substr(0, 3), line, separator);
    return true;
  });
}

// Calls `field(number, value)` for each field of a segment's line in order, numbered as paths
// number them (MSH-1 is the separator itself and comes first); stops when it answers false.
template <class Field>
void for_each_field(std::string_view name, std::string_view line, char separator, Field field) {
  const bool header = name == "MSH";
  if (header && !field(size_t{1}, std::string_view(&separator, 1))) return;
  size_t number = 0;
  size_t piece_start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != separator) continue;
    // Piece 0 is the segment name and is not reported. In an MSH the numbers shift by one, as the
    // separator is field 1: "MSH|^~\&|APP" gives MSH-2 "^~\&" and MSH-3 "APP", while "PID|1|X"
    // gives PID-1 "1" and PID-2 "X".
    if (number > 0 &&
        !field(header ? number + 1 : number, line.substr(piece_start, i - piece_start))) {
      return;
    }
    ++number;
    piece_start = i + 1;
  }
}

// Where a rule's path is read from the message: its segment and field number, when the path is
// written as the scan names fields (three characters, "-", a number: "PID-03" never names one).
std::optional<std::pair<std::string, size_t>> scan_position(const std::string& path) {
  const size_t dash = path.find('-');
  if (dash != 3) return std::nullopt;
  const std::string digits = path.substr(4);
  // Nine digits keep the number within what stoul can return, and refusing a leading zero leaves
  // each field a single spelling. A path with a component, such as "PID-3.1", fails the digit
  // check that follows.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::make_pair(path.substr(0, 3), static_cast<size_t>(std::stoul(digits)));
}

// Reduces a profile's JSON to what detection needs. A profile without usable overrides is still
// returned, with no rules: it joins its groups but can never score.
DetectionProfile detection_profile(const OrderedJson& profile) {
  DetectionProfile out;
  out.id = string_at(profile, "id");
  out.name = string_at(profile, "name");
  if (out.name.empty()) out.name = out.id;
  out.base_version = string_at(profile, "base_version");
  out.status = string_at(profile, "status");
  out.review_status = string_at(profile, "review_status");
  auto overlay = profile.find("overlay");
  if (overlay == profile.end() || !overlay->is_object()) return out;
  // Only field_overrides take part in detection; rules under the overlay's segments matter to
  // apply_profile_overlay alone.
  auto rules = overlay->find("field_overrides");
  if (rules == overlay->end() || !rules->is_object()) return out;
  for (const auto& [path, rule] : rules->items()) {
    if (!rule.is_object() || ignored(rule)) continue;
    DetectionRule r;
    r.path = path;
    r.drafted = string_at(rule, "source") == "pdf_auto_extract";
    r.allowed = normalize_allowed_values(rule.value("allowed_values", OrderedJson()));
    out.rules.push_back(std::move(r));
  }
  return out;
}

// The slot of a path, added on first use with its place in the scan.
uint32_t slot_of(DetectionTable& table, const std::string& path) {
  const auto position = scan_position(path);
  // Such a rule stays in its profile but has no slot, so both scoring and evidence pass over it.
  if (!position) return DetectionRule::kNeverRead;
  auto segment = std::find_if(table.segments.begin(), table.segments.end(),
                              [&](const DetectionSegment& s) { return s.name == position->first; });
  if (segment == table.segments.end()) {
    table.segments.push_back({position->first, {}});
    // Taken afresh, since adding to the vector may have moved its elements and made the earlier
    // iterator invalid.
    segment = std::prev(table.segments.end());
  }
  for (const auto& [number, slot] : segment->fields) {
    if (number == position->second) return slot;
  }
  // The slot is the index its entry is about to take. Slots are only ever appended, so numbers
  // handed out earlier stay valid, and paths shared by several profiles share one slot.
  const auto slot = static_cast<uint32_t>(table.slots.size());
  table.slots.emplace_back();
  segment->fields.emplace_back(position->second, slot);
  // read_slot_values walks these fields in step with the line, which works only if they are in
  // ascending order.
  std::sort(segment->fields.begin(), segment->fields.end());
  return slot;
}

// The message's value at each slot of the table (empty where it has none).
void read_slot_values(const DetectionTable& table, std::string_view content,
                      std::vector<std::string_view>& values) {
  // Clears what an earlier message left in the reused buffer, besides fitting it to the table.
  values.assign(table.slots.size(), std::string_view());
  for_each_segment(content, [&](std::string_view name, std::string_view line, char separator) {
    auto segment = std::find_if(table.segments.begin(), table.segments.end(),
                                [&](const DetectionSegment& s) { return s.name == name; });
    if (segment == table.segments.end()) return;
    // Both the wanted fields and the line's fields ascend, so one forward walk pairs them. It
    // begins again for each line, as a segment may repeat.
    auto next = segment->fields.begin();
    for_each_field(name, line, separator, [&](size_t number, std::string_view value) {
      while (next != segment->fields.end() && next->first < number) ++next;
      // Stops splitting the line once the last wanted field has been passed.
      if (next == segment->fields.end()) return false;
      // When a segment repeats, the last line that reaches this field decides the value, even if
      // it is empty there.
      if (next->first == number) values[next->second] = value;
      return true;
    });
  });
}

}  // namespace

std::map<std::string, std::string> message_field_values(std::string_view content) {
  return message_field_values(content, nullptr);
}

std::map<std::string, std::string> message_field_values(std::string_view content,
                                                        const std::set<std::string>* wanted) {
  std::set<std::string> wanted_segments;
  if (wanted) {
    // The segment names let whole lines be skipped before any field is split or key built.
    for (const auto& path : *wanted) wanted_segments.insert(path.substr(0, path.find('-')));
  }
  std::map<std::string, std::string> values;
  for_each_segment(content, [&](std::string_view view, std::string_view line, char separator) {
    const std::string name(view);
    if (wanted && !wanted_segments.count(name)) return;
    for_each_field(view, line, separator, [&](size_t number, std::string_view value) {
      std::string key = name + "-" + std::to_string(number);
      // Fields that are present but empty are kept as empty texts. Values are copied, so the
      // result does not depend on the content staying alive.
      if (!wanted || wanted->count(key)) values[std::move(key)] = std::string(value);
      return true;
    });
  });
  return values;
}

// An empty version considers all profiles. A version no profile names falls back to those without
// a base version, and a known one gets its own profiles together with those.
const DetectionGroup& DetectionTable::group_for(std::string_view base_version) const {
  if (base_version.empty()) return any_version;
  auto it = by_version.find(base_version);
  return it == by_version.end() ? unversioned : it->second;
}

std::shared_ptr<const DetectionTable> build_detection_table(
    const std::vector<OrderedJson>& profiles) {
  auto table = std::make_shared<DetectionTable>();
  for (const auto& profile : profiles) {
    // Only approved profiles enter, and from here on a profile is known by its position in this
    // list, which slots and groups store. The list must therefore be complete before either is
    // filled.
    if (profile_is_approved(profile)) table->profiles.push_back(detection_profile(profile));
  }
  for (uint32_t i = 0; i < table->profiles.size(); ++i) {
    for (auto& rule : table->profiles[i].rules) {
      rule.slot = slot_of(*table, rule.path);
      if (rule.slot == DetectionRule::kNeverRead) continue;
      DetectionSlot& slot = table->slots[rule.slot];
      if (!rule.drafted) slot.present.push_back(i);
      // The presence points are added separately for a hand-written rule, so its bonus is 8 - 2 =
      // 6; a drafted rule gets its 4 here in full.
      const int64_t bonus = rule.drafted ? kDraftedValueScore : kHandValueScore - kHandPresentScore;
      // A value listed twice in one rule would otherwise earn its bonus twice.
      std::set<std::string> distinct(rule.allowed.begin(), rule.allowed.end());
      for (const auto& value : distinct) slot.allowed[value].emplace_back(i, bonus);
    }
  }
  for (const auto& profile : table->profiles) {
    // All the version groups are created before any is filled, so that a profile without a base
    // version also joins those of versions that first appear later in the list.
    if (!profile.base_version.empty()) table->by_version.try_emplace(profile.base_version);
  }
  // A profile without a base version fits every version; one with a base only its own.
  const auto add = [](DetectionGroup& group, uint32_t index, const DetectionProfile& profile) {
    group.profiles.push_back(index);
    group.has_rules = group.has_rules || !profile.rules.empty();
  };
  for (uint32_t i = 0; i < table->profiles.size(); ++i) {
    const DetectionProfile& profile = table->profiles[i];
    add(table->any_version, i, profile);
    if (profile.base_version.empty()) add(table->unversioned, i, profile);
    for (auto& [version, group] : table->by_version) {
      if (profile.base_version.empty() || profile.base_version == version) add(group, i, profile);
    }
  }
  return table;
}

std::optional<DetectedProfile> detect_profile_for_message(
    std::string_view content, std::string_view base_version,
    const std::optional<std::filesystem::path>& data_dir) {
  // Only approved profiles of the base version can win, and only the fields their rules name are
  // read from the message: with no such profile (the usual case) the message is not scanned.
  const DetectionTable& table = *profile_index_snapshot(data_dir).detection;
  const DetectionGroup& group = table.group_for(base_version);
  if (!group.has_rules) return std::nullopt;
  // Per-thread buffers: a parse allocates nothing here once they have grown.
  thread_local std::vector<std::string_view> values;
  // Indexed by position in the table's profile list, not in the group.
  thread_local std::vector<int64_t> scores;
  read_slot_values(table, content, values);

  // Every rule on a field the message fills scores: a hand-written one for being present, and
  // more when the value is one it allows. Scores are summed per slot, not per rule.
  scores.assign(table.profiles.size(), 0);
  // Scores are added up for every profile of the table, whatever its version; the group comes in
  // only when the winner is chosen.
  for (size_t slot = 0; slot < values.size(); ++slot) {
    if (values[slot].empty()) continue;
    const DetectionSlot& rules = table.slots[slot];
    for (const uint32_t profile : rules.present) scores[profile] += kHandPresentScore;
    // The whole field is compared as it stands in the message, components and repetitions
    // included, and in exact case.
    auto allowed = rules.allowed.find(values[slot]);
    if (allowed == rules.allowed.end()) continue;
    for (const auto& [profile, bonus] : allowed->second) scores[profile] += bonus;
  }
  // The first of the highest scores wins if it is high enough and clear of every other.
  const uint32_t* best = nullptr;
  for (const uint32_t& index : group.profiles) {
    // A score of zero never leads, so a message that matches no rule ends without a winner. On a
    // tie the first stays, but the lead required below then rejects it.
    if (scores[index] > 0 && (!best || scores[index] > scores[*best])) best = &index;
  }
  if (!best) return std::nullopt;
  int64_t runner_up = 0;
  for (const uint32_t& index : group.profiles) {
    // Compares addresses of entries, which works because both loops walk the same list; the winner
    // is thus left out of its own runner-up.
    if (&index != best) runner_up = std::max(runner_up, scores[index]);
  }
  const int64_t score = scores[*best];
  // With no rival the runner-up is 0 and only the winning score counts: 6 alone passes, 8 against
  // 6 fails because it would need 9.
  if (score < kWinningScore || score < runner_up + kWinningLead) return std::nullopt;

  const DetectionProfile& profile = table.profiles[*best];
  DetectedProfile found;
  found.score = score;
  for (const auto& rule : profile.rules) {
    if (found.evidence.size() == kEvidenceLimit) break;
    if (rule.slot == DetectionRule::kNeverRead || values[rule.slot].empty()) continue;
    const std::string_view value = values[rule.slot];
    if (std::find(rule.allowed.begin(), rule.allowed.end(), value) != rule.allowed.end()) {
      // Shows the rule's whole score, presence included, so the evidence adds up to the profile's
      // score unless the limit cuts it short.
      found.evidence.push_back(
          {rule.path, "allowed_value", rule.drafted ? kDraftedValueScore : kHandValueScore});
    } else if (!rule.drafted) {
      found.evidence.push_back({rule.path, "custom_field_present", kHandPresentScore});
    }
  }
  found.profile_id = profile.id;
  found.profile_name = profile.name;
  found.base_version = profile.base_version;
  found.profile_status = profile.status;
  found.review_status = profile.review_status;
  return found;
}

// Builds the catalog in layers, so the order matters: segments with their fields, then field
// overrides, message types, structures and last the profile's own details. The base is copied and
// stays unchanged.
DefinitionCatalog apply_profile_overlay(const DefinitionCatalog& base, const OrderedJson& profile) {
  DefinitionCatalog catalog = base;
  const OrderedJson overlay =
      profile.is_object() ? profile.value("overlay", OrderedJson::object()) : OrderedJson::object();
  // Gives an empty object for a section that is missing or of the wrong kind, so the loops below
  // simply do nothing.
  auto section = [&overlay](const char* key) {
    if (!overlay.is_object()) return OrderedJson::object();
    auto it = overlay.find(key);
    return it != overlay.end() && it->is_object() ? *it : OrderedJson::object();
  };
  const OrderedJson segments = section("segments");
  for (const auto& [name, spec] : segments.items()) {
    // Has to be asked before the next call, which adds the segment when it is missing.
    const bool existed = catalog.segments.contains(name);
    SegmentDefinition& segment = catalog_segment(catalog, name);
    // The segment has been added by now, so even an entry that is no object makes it known to the
    // catalog.
    if (!spec.is_object()) continue;
    // Only what the overlay actually says replaces the base: the placeholder entry a rule creates
    // (its name the bare segment id, an empty description) keeps the base segment's own texts.
    const std::string overlay_name = string_at(spec, "name");
    if (!overlay_name.empty() && !(existed && overlay_name == name)) segment.name = overlay_name;
    const std::string description = string_at(spec, "description");
    if (!description.empty()) segment.description = description;
    if (spec.contains("required")) segment.required = rule_flag(spec["required"]);
    auto fields = spec.find("fields");
    if (fields == spec.end() || !fields->is_object()) continue;
    for (const auto& [number, rule] : fields->items()) {
      if (!rule.is_object() || ignored(rule)) continue;
      merge_rule(segment, number, rule);
    }
  }
  // Applied after the segments section, so where both set the same attribute of a field the
  // override wins.
  const OrderedJson field_overrides = section("field_overrides");
  for (const auto& [path, rule] : field_overrides.items()) {
    if (!rule.is_object() || ignored(rule)) continue;
    auto parsed = parse_rule_path(path);
    // A path is used only when parsing gives it back unchanged; one written in another form is
    // ignored and not silently corrected.
    if (!parsed || parsed->path != path) continue;
    merge_rule(catalog_segment(catalog, parsed->segment), parsed->field, rule);
  }

  // A set, so that types the base already offers are not listed twice; the final list comes out
  // sorted.
  std::set<std::string> available(catalog.available_message_types.begin(),
                                  catalog.available_message_types.end());
  const OrderedJson types = section("message_types");
  for (const auto& [type, def] : types.items()) {
    catalog.message_types.put(
        type, {string_at(def, "name"), string_at(def, "category"), string_at(def, "desc")});
    available.insert(type);
  }
  const OrderedJson structures = section("message_structures");
  // One explicit structure switches inference off for the whole profile: types the section does
  // not mention then get no guessed structure.
  if (!structures.empty()) {
    for (const auto& [type, structure] : structures.items()) {
      catalog.message_structures.put(type, MessageStructure::from_json(structure));
      available.insert(type);
    }
  } else {
    for (const auto& [type, def] : types.items()) {
      // Looks in the base and not in the catalog being built, so a structure guessed for one type
      // never serves as the model for another.
      if (auto inferred = infer_structure(base, type, segments)) {
        MessageStructure s;
        s.required_segments = *inferred;
        // Mirrors the list in the JSON attributes, so both forms of the structure say the same.
        s.attributes["required_segments"] = *inferred;
        catalog.message_structures.put(type, std::move(s));
        available.insert(type);
      }
    }
  }
  catalog.available_message_types.assign(available.begin(), available.end());

  const std::string id = string_at(profile, "id");
  const std::string base_version = string_at(profile, "base_version");
  // The catalog goes by the profile's id as its version; the HL7 version it builds on is kept in
  // base_version.
  catalog.version = id;
  catalog.base_version = base_version;
  catalog.custom_profile =
      CustomProfileRef{id, string_at(profile, "name"), string_at(profile, "status"),
                       string_at(profile, "review_status")};
  catalog.spec_source = "custom_overlay";
  const std::string mode = string_at(profile, "reference_mode");
  catalog.reference_mode = mode.empty() ? "custom_overlay" : mode;
  catalog.source_detail = string_at(profile, "source_detail");
  // The base's documents are dropped, so the list names the profile's documents alone. One without
  // a file name still adds an empty entry.
  catalog.spec_documents.clear();
  const OrderedJson documents =
      profile.is_object() ? profile.value("documents", OrderedJson::array()) : OrderedJson::array();
  if (documents.is_array()) {
    for (const auto& d : documents) catalog.spec_documents.push_back(string_at(d, "file_name"));
  }
  return catalog;
}

}  // namespace tavrin::hl7
