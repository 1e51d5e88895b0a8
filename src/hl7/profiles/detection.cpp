#include "hl7/profiles/detection.h"

#include <algorithm>
#include <set>

#include "hl7/profiles/profile_store.h"
#include "platform/text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

namespace {

constexpr int64_t kHandValueScore = 8;
constexpr int64_t kDraftedValueScore = 4;
constexpr int64_t kHandPresentScore = 2;
constexpr int64_t kWinningScore = 6;
constexpr int64_t kWinningLead = 3;
constexpr size_t kEvidenceLimit = 8;

std::string text_of(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return platform::to_json_text(value);
}

std::string string_at(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return "";
  auto it = map.find(key);
  return it == map.end() ? "" : text_of(*it);
}

bool ignored(const OrderedJson& rule) { return string_at(rule, "review_status") == "ignored"; }

int segment_rank(const std::string& name) {
  static const std::pair<const char*, int> order[] = {
      {"MSH", 0},  {"EVN", 10}, {"MSA", 10}, {"PID", 20}, {"PD1", 21}, {"PV1", 30},
      {"PV2", 31}, {"ORC", 40}, {"OBR", 50}, {"OBX", 60}, {"NTE", 70}, {"DG1", 80},
      {"GT1", 90}, {"IN1", 100}};
  for (const auto& [segment, rank] : order) {
    if (name == segment) return rank;
  }
  return 1000;
}

// Merges a rule into the catalog field of that segment and number, the rule's keys winning; adds
// the segment when the catalog lacks it.
SegmentDefinition& catalog_segment(DefinitionCatalog& catalog, const std::string& name) {
  if (SegmentDefinition* existing = catalog.segments.find(name)) return *existing;
  SegmentDefinition added;
  added.name = name;
  added.description = "";
  added.required = false;
  return catalog.segments.put(name, std::move(added));
}

void merge_rule(SegmentDefinition& segment, const std::string& number, const OrderedJson& rule) {
  const FieldDefinition* existing = segment.field(number);
  FieldDefinition field = existing ? *existing : FieldDefinition{};
  for (const auto& [key, value] : rule.items()) field.attributes[key] = value;
  field.refresh();
  segment.put_field(number, std::move(field));
}

std::optional<std::vector<std::string>> infer_structure(const DefinitionCatalog& base,
                                                        const std::string& type,
                                                        const OrderedJson& overlay_segments) {
  if (const MessageStructure* exact = base.structure(type)) return exact->required_segments;
  const std::string family = type.substr(0, type.find('^'));
  const MessageStructure* best = nullptr;
  for (const auto& [other, structure] : base.message_structures.items()) {
    if (other.substr(0, other.find('^')) != family || structure.required_segments.empty()) continue;
    if (!best || structure.required_segments.size() < best->required_segments.size()) best = &structure;
  }
  if (best) return best->required_segments;
  if (overlay_segments.is_object() && !overlay_segments.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, segment] : overlay_segments.items()) {
      const std::string n = platform::to_upper(platform::trim(name));
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::make_pair(segment_rank(a), a) < std::make_pair(segment_rank(b), b);
    });
    return names;
  }
  return std::nullopt;
}

}  // namespace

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

std::map<std::string, std::string> message_field_values(std::string_view content) {
  return message_field_values(content, nullptr);
}

std::map<std::string, std::string> message_field_values(std::string_view content,
                                                        const std::set<std::string>* wanted) {
  std::map<std::string, std::string> values;
  // One pass over the lines as views; nothing is copied but the values asked for.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= content.size(); ++i) {
    if (i == content.size() || content[i] == '\r' || content[i] == '\n') {
      lines.push_back(content.substr(start, i - start));
      if (i < content.size() && content[i] == '\r' && i + 1 < content.size() &&
          content[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  char separator = '|';
  for (const auto line : lines) {
    if (platform::trim_view(line).empty()) continue;
    if (line.rfind("MSH", 0) == 0 && line.size() > 3) separator = line[3];
    break;
  }
  std::set<std::string> wanted_segments;
  if (wanted) {
    for (const auto& path : *wanted) wanted_segments.insert(path.substr(0, path.find('-')));
  }
  const auto keep = [&](std::string key, std::string_view value) {
    if (!wanted || wanted->count(key)) values[std::move(key)] = std::string(value);
  };
  for (const auto line : lines) {
    if (line.size() < 3) continue;
    const std::string name(line.substr(0, 3));
    if (wanted && !wanted_segments.count(name)) continue;
    const bool header = name == "MSH";
    if (header) keep("MSH-1", std::string_view(&separator, 1));
    size_t number = 0;
    size_t piece_start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] != separator) continue;
      if (number > 0) {
        keep(name + "-" + std::to_string(header ? number + 1 : number),
             line.substr(piece_start, i - piece_start));
      }
      ++number;
      piece_start = i + 1;
    }
  }
  return values;
}

std::optional<DetectedProfile> detect_profile_for_message(std::string_view content,
                                                          std::string_view base_version,
                                                          const std::optional<std::filesystem::path>& data_dir) {
  const std::string requested(base_version);
  // Only approved profiles of the base version can win, and only the fields their rules name are
  // read from the message: with no such profile (the usual case) the message is not scanned.
  std::vector<OrderedJson> eligible;
  std::set<std::string> wanted;
  for (auto& profile : list_profiles(data_dir)) {
    if (!profile_is_approved(profile)) continue;
    const std::string profile_base = string_at(profile, "base_version");
    if (!requested.empty() && !profile_base.empty() && requested != profile_base) continue;
    const OrderedJson* overlay = profile.contains("overlay") ? &profile["overlay"] : nullptr;
    if (overlay && overlay->is_object() && overlay->contains("field_overrides") &&
        (*overlay)["field_overrides"].is_object()) {
      for (const auto& [path, rule] : (*overlay)["field_overrides"].items()) wanted.insert(path);
    }
    eligible.push_back(std::move(profile));
  }
  if (eligible.empty() || wanted.empty()) return std::nullopt;
  const std::map<std::string, std::string> values = message_field_values(content, &wanted);
  if (values.empty()) return std::nullopt;

  std::vector<DetectedProfile> candidates;
  for (const auto& profile : eligible) {
    const std::string profile_base = string_at(profile, "base_version");

    DetectedProfile candidate;
    const OrderedJson overlay = profile.value("overlay", OrderedJson::object());
    const OrderedJson rules =
        overlay.is_object() ? overlay.value("field_overrides", OrderedJson::object()) : OrderedJson::object();
    if (!rules.is_object()) continue;
    for (const auto& [path, rule] : rules.items()) {
      if (!rule.is_object() || ignored(rule)) continue;
      auto value = values.find(path);
      if (value == values.end() || value->second.empty()) continue;
      const bool drafted = string_at(rule, "source") == "pdf_auto_extract";
      const std::vector<std::string> allowed =
          normalize_allowed_values(rule.value("allowed_values", OrderedJson()));
      const bool allowed_match =
          std::find(allowed.begin(), allowed.end(), value->second) != allowed.end();
      DetectionEvidence evidence{path, "", 0};
      if (allowed_match) {
        evidence.type = "allowed_value";
        evidence.score = drafted ? kDraftedValueScore : kHandValueScore;
      } else if (!drafted) {
        evidence.type = "custom_field_present";
        evidence.score = kHandPresentScore;
      } else {
        continue;
      }
      candidate.score += evidence.score;
      if (candidate.evidence.size() < kEvidenceLimit) candidate.evidence.push_back(evidence);
    }
    if (candidate.score <= 0) continue;
    candidate.profile_id = string_at(profile, "id");
    candidate.profile_name = string_at(profile, "name");
    if (candidate.profile_name.empty()) candidate.profile_name = candidate.profile_id;
    candidate.base_version = profile_base;
    candidate.profile_status = string_at(profile, "status");
    candidate.review_status = string_at(profile, "review_status");
    candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DetectedProfile& a, const DetectedProfile& b) { return a.score > b.score; });
  const int64_t runner_up = candidates.size() > 1 ? candidates[1].score : 0;
  const DetectedProfile& best = candidates.front();
  if (best.score >= kWinningScore && best.score >= runner_up + kWinningLead) return best;
  return std::nullopt;
}

DefinitionCatalog apply_profile_overlay(const DefinitionCatalog& base, const OrderedJson& profile) {
  DefinitionCatalog catalog = base;
  const OrderedJson overlay = profile.is_object() ? profile.value("overlay", OrderedJson::object())
                                                  : OrderedJson::object();
  auto section = [&overlay](const char* key) {
    if (!overlay.is_object()) return OrderedJson::object();
    auto it = overlay.find(key);
    return it != overlay.end() && it->is_object() ? *it : OrderedJson::object();
  };
  const OrderedJson segments = section("segments");
  for (const auto& [name, spec] : segments.items()) {
    const bool existed = catalog.segments.contains(name);
    SegmentDefinition& segment = catalog_segment(catalog, name);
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
  const OrderedJson field_overrides = section("field_overrides");
  for (const auto& [path, rule] : field_overrides.items()) {
    if (!rule.is_object() || ignored(rule)) continue;
    auto parsed = parse_rule_path(path);
    if (!parsed || parsed->path != path) continue;
    merge_rule(catalog_segment(catalog, parsed->segment), parsed->field, rule);
  }

  std::set<std::string> available(catalog.available_message_types.begin(),
                                  catalog.available_message_types.end());
  const OrderedJson types = section("message_types");
  for (const auto& [type, def] : types.items()) {
    catalog.message_types.put(type, {string_at(def, "name"), string_at(def, "category"), string_at(def, "desc")});
    available.insert(type);
  }
  const OrderedJson structures = section("message_structures");
  if (!structures.empty()) {
    for (const auto& [type, structure] : structures.items()) {
      catalog.message_structures.put(type, MessageStructure::from_json(structure));
      available.insert(type);
    }
  } else {
    for (const auto& [type, def] : types.items()) {
      if (auto inferred = infer_structure(base, type, segments)) {
        MessageStructure s;
        s.required_segments = *inferred;
        s.attributes["required_segments"] = *inferred;
        catalog.message_structures.put(type, std::move(s));
        available.insert(type);
      }
    }
  }
  catalog.available_message_types.assign(available.begin(), available.end());

  const std::string id = string_at(profile, "id");
  const std::string base_version = string_at(profile, "base_version");
  catalog.version = id;
  catalog.base_version = base_version;
  catalog.custom_profile = CustomProfileRef{id, string_at(profile, "name"), string_at(profile, "status"),
                                            string_at(profile, "review_status")};
  catalog.spec_source = "custom_overlay";
  const std::string mode = string_at(profile, "reference_mode");
  catalog.reference_mode = mode.empty() ? "custom_overlay" : mode;
  catalog.source_detail = string_at(profile, "source_detail");
  catalog.spec_documents.clear();
  const OrderedJson documents = profile.is_object() ? profile.value("documents", OrderedJson::array())
                                                    : OrderedJson::array();
  if (documents.is_array()) {
    for (const auto& d : documents) catalog.spec_documents.push_back(string_at(d, "file_name"));
  }
  return catalog;
}

}  // namespace tavrin::hl7
