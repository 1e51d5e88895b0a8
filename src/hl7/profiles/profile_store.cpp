/*
 * Keeps custom profiles as records in one JSON index file and carries them through drafting, rule
 * edits, review and approval. An edit takes the store mutex, loads a copy of the profile, changes
 * it, refreshes what derives from its rules and hands it to `save_locked`, which reads the index
 * again and rewrites it whole. Rule edits pass through `mark_changed`, which puts the profile back
 * to draft. Listing and look-up read the index cache's snapshot instead, and each index write
 * tells that cache to rebuild. Functions named `_locked` expect the mutex to be held by their
 * caller.
 */
#include "hl7/profiles/profile_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "hl7/profiles/pdf_drafting.h"
#include "hl7/profiles/profile_index_cache.h"
#include "hl7/profiles/profile_overlay.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/text.h"

namespace tavrin::hl7 {

namespace fs = std::filesystem;
using platform::Json;
using platform::to_lower;
using platform::trim;

namespace {

constexpr const char* kProfileNotFound = "Custom profile not found.";
constexpr const char* kRuleNotFound = "Field rule not found.";
// Compared with a rule's `source` to tell drafted rules from the others. With a different text
// here, rules stored under this one would count as manual and re-extraction would carry them over.
constexpr const char* kPdfSource = "pdf_auto_extract";

// The store's one lock: every change holds it from reading the index to writing it back, and
// reads take it so that no reader sees a half-written file.
std::mutex& store_mutex() {
  // A `std::mutex` is not recursive, so code holding it must not call `save_profile`, nor
  // `list_profiles` or `get_profile`: their snapshot may be rebuilt through
  // `read_profile_index_entries`, which locks it again. A rebuild holds the cache's mutex first
  // and this one second, and that order has to stay.
  static std::mutex m;
  return m;
}

std::string now_text() { return platform::utc_now_iso(); }

// Strings come back without quotes, null as an empty text and other values as JSON text, so an id
// stored as the number 7 still matches "7".
std::string text_form(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return platform::to_json_text(value);
}

// The fallback covers a missing key, a null and a `map` that is no object. An empty string in the
// record is returned as it is, not replaced by the fallback.
std::string string_at(const OrderedJson& map, const char* key, const std::string& fallback = "") {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return fallback;
  return text_form(*it);
}

// Returns a reference into `map`, so writes through it change the record. A value of another kind
// under `key` is discarded and replaced by an empty object.
OrderedJson& object_at(OrderedJson& map, const char* key) {
  OrderedJson& slot = map[key];
  if (!slot.is_object()) slot = OrderedJson::object();
  return slot;
}

// ---- the index --------------------------------------------------------------------------------

struct Index {
  // A missing index is an empty list that a change may write for the first time. An unreadable one
  // gives plain readers no profiles and makes changes throw.
  enum class State { missing, readable, unreadable };
  State state = State::missing;
  std::string problem;
  OrderedJson profiles = OrderedJson::array();
};

fs::path index_path(const DataDir& data_dir) { return profile_root(data_dir) / kProfileIndexName; }

// Reports problems through `state` and `problem` and leaves it to the caller whether they are
// errors. The caller holds the store mutex.
Index read_index(const DataDir& data_dir) {
  Index index;
  const fs::path path = index_path(data_dir);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A failed check, for instance on a folder that may not be searched, is not the same as a
  // missing file. Treated as missing, it would let the next change start from an empty list.
  if (ec) {
    index.state = Index::State::unreadable;
    index.problem = ec.message();
    return index;
  }
  if (!exists) return index;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    index.state = Index::State::unreadable;
    index.problem = "the file cannot be opened";
    return index;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    index.state = Index::State::unreadable;
    index.problem = "the file cannot be read";
    return index;
  }
  OrderedJson doc = platform::parse_json_or_discarded(buffer.str());
  if (doc.is_discarded() || !doc.is_object()) {
    index.state = Index::State::unreadable;
    index.problem = doc.is_discarded() ? "it is not valid JSON" : "its top level is not an object";
    return index;
  }
  auto list = doc.find("profiles");
  // An absent or null "profiles" entry is a readable, empty list; any other kind that is not a
  // list makes the whole index unreadable.
  if (list != doc.end() && !list->is_array() && !list->is_null()) {
    index.state = Index::State::unreadable;
    index.problem = "its \"profiles\" entry is not a list";
    return index;
  }
  index.state = Index::State::readable;
  if (list != doc.end() && list->is_array()) index.profiles = *list;
  return index;
}

// A change starts from the stored list; an index that exists but cannot be read is refused, so
// the next change does not replace every stored profile with an index of one.
Index read_index_for_change(const DataDir& data_dir) {
  Index index = read_index(data_dir);
  if (index.state == Index::State::unreadable) {
    throw ProfileIndexUnreadable("The custom profile index " + index_path(data_dir).string() +
                                 " cannot be read (" + index.problem +
                                 "); it was left unchanged. Repair or remove it, then retry.");
  }
  return index;
}

void write_index(const Index& index, const DataDir& data_dir) {
  platform::create_private_directories(profile_root(data_dir));
  OrderedJson doc = OrderedJson::object();
  doc["profiles"] = index.profiles;
  const Json sorted = doc;  // every map's keys sorted on writing
  platform::write_file_atomic(index_path(data_dir), platform::to_json_file_text(sorted));
  // Comes after the write, since a snapshot rebuilt on an earlier signal could still read the old
  // list. If the write throws, no change is announced.
  note_profile_index_changed();
}

// The record in its stored form: keys sorted, as every reader sees it.
OrderedJson stored_form(const OrderedJson& record) {
  const Json sorted = record;
  return OrderedJson(sorted);
}

// The first match wins. The pointer leads into `index.profiles` and goes stale once that list
// grows, so use it before adding an entry.
OrderedJson* find_entry(Index& index, const std::string& id) {
  for (auto& entry : index.profiles) {
    if (entry.is_object() && string_at(entry, "id") == id) return &entry;
  }
  return nullptr;
}

// Works on a copy and counts again on each read, so the summary agrees with the rules even where
// the index was edited by hand.
OrderedJson with_fresh_summary(OrderedJson profile) {
  object_at(profile, "lifecycle")["review_summary"] = review_summary(profile);
  return profile;
}

// Adds the profile, or replaces the entry with the same id. The index is read again here, so the
// caller's copy need not be tied to an earlier read; the mutex held since the caller's own read is
// what keeps other changes from slipping in between.
OrderedJson save_locked(OrderedJson profile, const DataDir& data_dir) {
  Index index = read_index_for_change(data_dir);
  const std::string now = now_text();
  const std::string id = string_at(profile, "id");
  OrderedJson* existing = find_entry(index, id);
  // The creation time comes from the stored entry, whatever the caller passed. A new profile, or
  // an entry without one, gets the current time, so after a first save both times are equal.
  const std::string created = existing ? string_at(*existing, "created_at") : "";
  profile["created_at"] = created.empty() ? now : created;
  profile["updated_at"] = now;
  if (existing) {
    *existing = profile;
  } else {
    index.profiles.push_back(profile);
  }
  write_index(index, data_dir);
  return stored_form(profile);
}

OrderedJson load_locked(std::string_view profile_id, const DataDir& data_dir) {
  const std::string id = trim(profile_id);
  Index index = read_index_for_change(data_dir);
  // A blank id must not reach the search: an entry without an id reads as "" and would match it.
  if (!id.empty()) {
    if (OrderedJson* entry = find_entry(index, id)) return with_fresh_summary(*entry);
  }
  throw ProfileNotFound(kProfileNotFound);
}

// ---- rules ------------------------------------------------------------------------------------

bool rule_pending(const OrderedJson& rule) {
  // The test names the settled states, so a draft, a missing status and an unknown word all count
  // as pending and hold back the profile's activation.
  const std::string s = rule_review_status(rule);
  return s != "reviewed" && s != "approved" && s != "ignored";
}
bool rule_drafted(const OrderedJson& rule) { return string_at(rule, "source") == kPdfSource; }

// Reads without creating anything: when a level is missing or of the wrong kind, the shared empty
// object is returned. Otherwise the reference leads into `profile` and lives only as long as that
// record.
const OrderedJson& overrides_of(const OrderedJson& profile) {
  static const OrderedJson empty = OrderedJson::object();
  if (!profile.is_object()) return empty;
  auto overlay = profile.find("overlay");
  if (overlay == profile.end() || !overlay->is_object()) return empty;
  auto rules = overlay->find("field_overrides");
  if (rules == overlay->end() || !rules->is_object()) return empty;
  return *rules;
}

// Repairs a stored or drafted overlay in place: a member that is missing or of the wrong kind
// becomes empty, the others keep their content. The keys match those of `empty_overlay`, so a
// member added there belongs here too.
OrderedJson& complete_overlay(OrderedJson& overlay) {
  if (!overlay.is_object()) overlay = OrderedJson::object();
  for (const char* key : {"segments", "message_types", "message_structures", "field_overrides"}) {
    if (!overlay[key].is_object()) overlay[key] = OrderedJson::object();
  }
  for (const char* key : {"validation_rules", "autodetect_rules", "client_bindings"}) {
    if (!overlay[key].is_array()) overlay[key] = OrderedJson::array();
  }
  return overlay;
}

OrderedJson& overlay_of(OrderedJson& profile) {
  return complete_overlay(object_at(profile, "overlay"));
}

// An overlay holds each rule twice, by path in `field_overrides` and by field number under its
// segment: PID-3 is also at segments, PID, fields, "3". This stores a copy, so it has to run again
// after every edit of the rule or the two places drift apart.
void put_rule_under_segment(OrderedJson& overlay, const FieldPath& path, const OrderedJson& rule) {
  OrderedJson& segments = object_at(overlay, "segments");
  OrderedJson& segment = segments[path.segment];
  // Only a segment without a record gets these defaults; an existing one keeps its name,
  // description and required flag.
  if (!segment.is_object()) {
    segment = OrderedJson::object();
    segment["name"] = path.segment;
    segment["description"] = "";
    segment["required"] = false;
    segment["fields"] = OrderedJson::object();
  }
  object_at(segment, "fields")[path.field] = rule;
}

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

// Counts the rules already in the overlay, so call it once they are in place. One rule gives "with
// 1 field customization.", none gives "with 0 field customizations."
void set_source_detail(OrderedJson& profile, bool drafted_wording) {
  const size_t n = overrides_of(profile).size();
  profile["source_detail"] =
      "Custom overlay on HL7 v" + string_at(profile, "base_version") + " with " +
      std::to_string(n) +
      (drafted_wording ? " drafted field customization" : " field customization") + plural(n) + ".";
}

// Withdraws the review of the whole profile after a change to its rules: with status "draft",
// `profile_is_approved` answers false until the profile is approved again. It must run after the
// rules are changed, because the summary is counted from them here.
void mark_changed(OrderedJson& profile, const std::string& reason) {
  profile["status"] = "draft";
  profile["review_status"] = "in_review";
  OrderedJson& lifecycle = object_at(profile, "lifecycle");
  lifecycle.erase("reviewed_at");
  lifecycle.erase("approved_at");
  lifecycle["approval_invalidated_at"] = now_text();
  lifecycle["approval_invalidated_reason"] = reason;
  lifecycle["review_summary"] = review_summary(profile);
}

// Lets callers write a status with dashes, capitals or outer blanks: " Needs-Review " becomes
// "needs_review".
std::string normalize_status(std::string_view status) {
  return platform::replace_all(to_lower(trim(status)), "-", "_");
}

// Expects a status that passed `require_field_status`; any other word would be stored as given.
void apply_field_status(OrderedJson& rule, const std::string& status) {
  const std::string now = now_text();
  // Draft is stored as the absence of a status, which `rule_review_status` reads back as "draft".
  // The times of earlier decisions go with it.
  if (status == "draft") {
    for (const char* key : {"review_status", "reviewed_at", "approved_at", "ignored_at"})
      rule.erase(key);
    return;
  }
  if (status == "ignored") {
    rule["review_status"] = "ignored";
    rule.erase("reviewed_at");
    rule.erase("approved_at");
    rule["ignored_at"] = now;
    return;
  }
  rule["review_status"] = status;
  // The first review time survives a later approval, while the approval time is renewed at each
  // approval and dropped when the rule goes back to reviewed.
  if (string_at(rule, "reviewed_at").empty()) rule["reviewed_at"] = now;
  if (status == "approved") {
    rule["approved_at"] = now;
  } else {
    rule.erase("approved_at");
  }
  rule.erase("ignored_at");
}

void require_field_status(const std::string& status) {
  if (status != "draft" && status != "ignored" && status != "approved" && status != "reviewed") {
    throw ProfileInvalidInput("Field review status must be draft, reviewed, approved, or ignored.");
  }
}

// Decided by the ending of the name alone, in any case, so "Spec.PDF" is a PDF; the content is not
// looked at. The length test keeps `size() - 4` from wrapping round on shorter names.
std::string document_mime_type(const std::string& name) {
  const std::string lower = to_lower(name);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pdf") == 0
             ? "application/pdf"
             : "application/octet-stream";
}

bool is_pdf_name(const std::string& name) { return document_mime_type(name) == "application/pdf"; }

}  // namespace

// ---- data directory ---------------------------------------------------------------------------

fs::path default_profile_data_dir() {
  // When the configured setting cannot be read, the platform's default directory is used and the
  // exception goes no further.
  try {
    return platform::Config::process().text("DATA_DIR");
  } catch (const std::exception&) {
    return platform::default_data_dir(platform::current_environment(),
                                      platform::HostPaths::current());
  }
}

// An empty path counts as no path, the same rule `profile_index_snapshot` applies, so both settle
// on the same index file.
fs::path profile_root(const DataDir& data_dir) {
  const fs::path base = data_dir && !data_dir->empty() ? *data_dir : default_profile_data_dir();
  return base / kProfileDirName;
}

// Keeps what follows the last slash or backslash on any platform, so "docs\spec.pdf" gives
// "spec.pdf", and "docs/" or "docs/.." gives none. A bad name is refused rather than repaired,
// which lets `delete_profile` use this function to check that an id is one plain name.
std::optional<std::string> safe_upload_name(std::string_view file_name) {
  const size_t cut = file_name.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.size() > platform::kMaxStoredNameBytes) {
    return std::nullopt;
  }
  for (unsigned char c : last) {
    // Only ASCII control characters are refused; bytes from 0x80 up pass, so UTF-8 names are kept.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::string(last);
}

// ---- normalisers ------------------------------------------------------------------------------

std::optional<FieldPath> parse_rule_path(std::string_view path) {
  // Case and outer blanks are forgiven: " pid-3 " gives path "PID-3", segment "PID" and field "3".
  // The shortest path has five characters, and "PID-3.1" is refused for its dot. Callers that walk
  // stored keys compare the returned path with the key to find keys not in this form.
  const std::string p = platform::to_upper(trim(path));
  if (p.size() < 5 || p[3] != '-') return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(p[i]))) return std::nullopt;
  }
  for (size_t i = 4; i < p.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return std::nullopt;
  }
  return FieldPath{p, p.substr(0, 3), p.substr(4)};
}

FieldPath normalize_field_path(std::string_view path) {
  auto parsed = parse_rule_path(path);
  if (!parsed) throw ProfileInvalidInput("Field path must look like PID-3 or OBX-5.");
  return *parsed;
}

// A run of other characters only sets `dash`, and the dash is written when a letter or digit
// follows. So "ADT  Feed (East)" becomes "adt-feed-east", with no doubled, leading or trailing
// dash. Bytes outside ASCII count as separators, and a name with nothing usable becomes
// "custom-profile".
std::string profile_slug(std::string_view name) {
  const std::string lower = to_lower(trim(name));
  std::string slug;
  bool dash = false;
  for (unsigned char c : lower) {
    if (std::isalnum(c) && c < 0x80) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += static_cast<char>(c);
    } else {
      dash = true;
    }
  }
  return slug.empty() ? "custom-profile" : slug;
}

// ---- derived records --------------------------------------------------------------------------

OrderedJson review_summary(const OrderedJson& profile) {
  // The counts overlap: an approved rule is also in `reviewed`, and a drafted one may be required
  // as well. Reviewed, ignored and pending together make the field count. Four rules with the
  // states approved, reviewed, ignored and draft give reviewed 2, approved 1, ignored 1 and
  // pending 1.
  const OrderedJson& rules = overrides_of(profile);
  int64_t drafted = 0, required = 0, allowed = 0, reviewed = 0, approved = 0, ignored = 0,
          pending = 0;
  std::set<std::string> segment_names;
  for (const auto& [path, rule] : rules.items()) {
    // A key that is not in normal form, such as "pid-3", still counts as a field but adds no
    // segment.
    if (auto parsed = parse_rule_path(path); parsed && parsed->path == path) {
      segment_names.insert(parsed->segment);
    }
    if (rule_drafted(rule)) ++drafted;
    // The object test comes first because asking a value of another kind for a member throws; a
    // malformed entry is then counted only by its status.
    if (rule.is_object() && rule_flag(rule.value("required", OrderedJson()))) ++required;
    if (rule.is_object() &&
        !normalize_allowed_values(rule.value("allowed_values", OrderedJson())).empty()) {
      ++allowed;
    }
    const std::string status = rule_review_status(rule);
    if (status == "reviewed" || status == "approved") ++reviewed;
    if (status == "approved") ++approved;
    if (status == "ignored") ++ignored;
    if (rule_pending(rule)) ++pending;
  }
  int64_t segment_count = static_cast<int64_t>(segment_names.size());
  int64_t message_type_count = 0;
  if (profile.is_object()) {
    auto overlay = profile.find("overlay");
    if (overlay != profile.end() && overlay->is_object()) {
      auto segs = overlay->find("segments");
      // The overlay's own segment list is counted only when no rule names a segment; otherwise the
      // segments that the rules touch are the figure.
      if (segment_names.empty() && segs != overlay->end() && segs->is_object()) {
        segment_count = static_cast<int64_t>(segs->size());
      }
      auto types = overlay->find("message_types");
      if (types != overlay->end() && types->is_object()) {
        message_type_count = static_cast<int64_t>(types->size());
      }
    }
  }
  const int64_t total = static_cast<int64_t>(rules.size());
  OrderedJson summary = OrderedJson::object();
  summary["field_count"] = total;
  summary["segment_count"] = segment_count;
  summary["message_type_count"] = message_type_count;
  summary["pdf_drafted_field_count"] = drafted;
  // Whatever lacks the drafted source counts as manual, including a malformed rule.
  summary["manual_field_count"] = total - drafted;
  summary["required_rule_count"] = required;
  summary["allowed_value_rule_count"] = allowed;
  summary["field_reviewed_count"] = reviewed;
  summary["field_approved_count"] = approved;
  summary["field_ignored_count"] = ignored;
  summary["field_pending_review_count"] = pending;
  return summary;
}

// Returns the overlay and the `extraction` record that says how it came about. Only the first
// document is read. Creation and re-extraction both hold the store mutex through this call, so
// other users of the store wait until the PDF is read; the drafting limits keep that wait in
// bounds.
std::pair<OrderedJson, OrderedJson> draft_from_documents(const OrderedJson& documents) {
  OrderedJson extraction = OrderedJson::object();
  const OrderedJson* first = documents.is_array() && !documents.empty() && documents[0].is_object()
                                 ? &documents[0]
                                 : nullptr;
  const std::string name = first ? string_at(*first, "file_name") : "";
  if (!first || !is_pdf_name(name)) {
    // Activation does not accept this status when a document is attached, so a profile with a
    // document that is not a PDF stays inactive while it stands. Without a document that check is
    // skipped.
    extraction["status"] = "pending_review";
    extraction["source"] = "manual_pdf_import";
    extraction["message"] =
        "PDF attached. Structured extraction/review workflow has not populated overlay rules yet.";
    return {empty_overlay(), extraction};
  }
  const PdfTextResult text = extract_text_from_pdf(string_at(*first, "path"), pdf_text_limits());
  // A document cut by a limit says so after the usual sentence, and records where and why.
  const auto note_stop = [&](std::string message) {
    if (text.stopped == PdfReadStop::none) return message;
    return message + " " + text.notice;
  };
  const auto record_stop = [&] {
    if (text.stopped == PdfReadStop::none) return;
    OrderedJson stopped = OrderedJson::object();
    stopped["last_page"] = text.last_page;
    stopped["page_count"] = text.page_count;
    stopped["reason"] = std::string(pdf_read_stop_text(text.stopped));
    extraction["reading_stopped"] = stopped;
  };
  // Without text the overlay stays empty and the status is again one that holds back activation.
  // The reader's own failure sentence is preferred; the general one serves when no text came and
  // no failure was given.
  if (text.text.empty()) {
    extraction["status"] = "needs_extraction";
    extraction["source"] = "manual_pdf_import";
    extraction["message"] =
        note_stop(text.failure.empty() ? "PDF attached. Text extraction did not return content."
                                       : text.failure);
    record_stop();
    return {empty_overlay(), extraction};
  }
  OrderedJson overlay = extract_overlay_from_text(text.text, name);
  // Missing statistics become an empty object, and the sentence below then reports 0 fields and 0
  // segments.
  const OrderedJson stats = overlay.value("extraction_stats", OrderedJson::object());
  extraction["status"] = "draft_extracted";
  extraction["source"] = kPdfSource;
  extraction["message"] =
      note_stop("Drafted " + text_form(stats.value("field_count", OrderedJson(0))) +
                " fields across " + text_form(stats.value("segment_count", OrderedJson(0))) +
                " segments from the imported PDF. Review before production use.");
  record_stop();
  extraction["stats"] = stats;
  return {overlay, extraction};
}

// ---- reads ------------------------------------------------------------------------------------

std::vector<OrderedJson> read_profile_index_entries(const DataDir& data_dir) {
  // The state is not looked at, so readers get an empty list for an unreadable index where changes
  // throw. The mutex covers only the file read; filtering works on this call's own copy.
  Index index;
  {
    std::lock_guard lock(store_mutex());
    index = read_index(data_dir);
  }
  std::vector<OrderedJson> entries;
  for (auto& entry : index.profiles) {
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

void sort_profiles_by_name(std::vector<OrderedJson>& profiles) {
  // The order ignores case, entries without a name come first, and the stable sort keeps equal
  // names in file order.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const OrderedJson& a, const OrderedJson& b) {
                     return to_lower(string_at(a, "name")) < to_lower(string_at(b, "name"));
                   });
}

std::vector<OrderedJson> list_profiles(const DataDir& data_dir) {
  std::vector<OrderedJson> profiles;
  // The snapshot is shared and immutable, so each entry is copied before its summary is renewed.
  // It is held by reference through the loop: nothing inside may ask for another snapshot on this
  // thread.
  for (const auto& entry : profile_index_snapshot(data_dir).by_name) {
    profiles.push_back(with_fresh_summary(entry));
  }
  return profiles;
}

// Unlike `load_locked` this takes no store lock of its own and does not throw for an unreadable
// index: that case, a blank id and an unknown id all give none.
std::optional<OrderedJson> get_profile(std::string_view profile_id, const DataDir& data_dir) {
  const std::string id = trim(profile_id);
  if (id.empty()) return std::nullopt;
  for (const auto& entry : profile_index_snapshot(data_dir).entries) {
    if (string_at(entry, "id") == id) return with_fresh_summary(entry);
  }
  return std::nullopt;
}

// A profile without `enabled` counts as enabled, but a null or false value there disables it. Both
// statuses are needed, because a profile that is merely reviewed is "active" too.
bool profile_is_approved(const OrderedJson& profile) {
  if (!profile.is_object()) return false;
  auto enabled = profile.find("enabled");
  if (enabled != profile.end() && !rule_flag(*enabled)) return false;
  return string_at(profile, "status") == "active" &&
         string_at(profile, "review_status") == "approved";
}

bool profile_is_approved(const std::optional<OrderedJson>& profile) {
  return profile && profile_is_approved(*profile);
}

VersionOption profile_version_option(const OrderedJson& profile) {
  VersionOption option;
  option.id = string_at(profile, "id");
  option.release = string_at(profile, "name");
  if (option.release.empty()) option.release = option.id;
  std::string review = string_at(profile, "review_status");
  if (review.empty()) review = "needs_review";
  std::string words;
  // `start` is true at the beginning and after each character that is no letter, so "needs_review"
  // is shown as "Needs Review".
  bool start = true;
  for (char c : platform::replace_all(review, "_", " ")) {
    const unsigned char u = static_cast<unsigned char>(c);
    words += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = !std::isalpha(u);
  }
  option.status = "Custom Overlay \u00b7 " + words;
  option.custom = true;
  option.base_version = string_at(profile, "base_version");
  option.review_status = review;
  option.profile_status = string_at(profile, "status");
  if (option.profile_status.empty()) option.profile_status = "draft";
  return option;
}

// Leaves out disabled profiles only; drafts and profiles still under review are offered with their
// status in the option.
std::vector<VersionOption> profile_version_options(const DataDir& data_dir) {
  std::vector<VersionOption> options;
  for (const auto& profile : list_profiles(data_dir)) {
    auto enabled = profile.find("enabled");
    if (enabled != profile.end() && !rule_flag(*enabled)) continue;
    options.push_back(profile_version_option(profile));
  }
  return options;
}

// ---- changes ----------------------------------------------------------------------------------

OrderedJson save_profile(OrderedJson profile, const DataDir& data_dir) {
  // Stores the record as given: neither the validation rules nor the review summary is derived
  // again here.
  std::lock_guard lock(store_mutex());
  return save_locked(std::move(profile), data_dir);
}

namespace {

// What a create makes on disk, taken away again unless the create completes: the document it
// wrote, then each of the folders it made that is empty by then, innermost first. A refused
// create (a full disk under the document or the index) so leaves nothing that no profile owns,
// and never touches what stood there before it.
class MadeOnDisk {
 public:
  // `folders` outermost first; only those missing now are the create's own.
  explicit MadeOnDisk(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
      std::error_code ec;
      if (!fs::exists(folder, ec)) made_folders_.push_back(folder);
    }
  }
  ~MadeOnDisk() {
    if (kept_) return;
    std::error_code ec;
    // The error code form is used so that a failed removal cannot throw out of the destructor,
    // which may be running because of another exception.
    for (const auto& file : files_) fs::remove(file, ec);
    // Inner folders go first, since a parent is empty only once its child is gone. `fs::remove`
    // takes no folder that still has content, so anything else placed there keeps its folder.
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) fs::remove(*it, ec);
  }
  MadeOnDisk(const MadeOnDisk&) = delete;
  MadeOnDisk& operator=(const MadeOnDisk&) = delete;

  void wrote(const fs::path& file) { files_.push_back(file); }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> made_folders_;
  std::vector<fs::path> files_;
  bool kept_ = false;
};

}  // namespace

// Input is checked before the lock is taken and before anything is written. Then the id is chosen,
// the document stored, the overlay drafted and the record saved, all under one hold of the mutex.
OrderedJson create_profile(std::string_view name, std::string_view base_version,
                           std::string_view description,
                           const std::optional<UploadedDocument>& document,
                           const DataDir& data_dir) {
  std::optional<std::string> stored_name;
  // A document without a stream or a file name is treated as none, and the profile is created
  // without it.
  if (document && document->stream && !document->file_name.empty()) {
    stored_name = safe_upload_name(document->file_name);
    if (!stored_name) {
      throw ProfileInvalidInput(
          "The uploaded file name cannot be stored: it must end in a plain file name of at most " +
          std::to_string(platform::kMaxStoredNameBytes) +
          " bytes, not a folder, \".\", \"..\" or control characters.");
    }
  }

  // The id names the profile's folder, with room for the "custom-" before it and a "-N" after
  // it for a later profile of the same name.
  constexpr size_t kMaxSlug = platform::kMaxStoredNameBytes - 16;
  const std::string slug = profile_slug(name);
  // Of the 16 bytes held back, "custom-" takes 7, which leaves 9 for a suffix: a dash and up to
  // eight digits.
  if (slug.size() > kMaxSlug) {
    throw ProfileInvalidInput("Custom profile name is too long: at most " +
                              std::to_string(kMaxSlug) + " characters.");
  }
  const std::string base_id = "custom-" + slug;
  std::lock_guard lock(store_mutex());
  Index index = read_index_for_change(data_dir);
  std::string id = base_id;
  // A second profile named "Lab" becomes "custom-lab-2", a third "custom-lab-3". The mutex stays
  // held until the save, so the id found free here cannot be taken meanwhile.
  for (int n = 2; find_entry(index, id); ++n) id = base_id + "-" + std::to_string(n);

  const fs::path folder = profile_root(data_dir) / id;
  const fs::path documents_dir = folder / "documents";
  // Must stand before the folders are created, because it notes which are missing at this moment;
  // afterwards none would be seen as new. Declared after the lock, it is also destroyed before it,
  // so a clean-up still runs under the mutex.
  MadeOnDisk made({profile_root(data_dir), folder, documents_dir});
  platform::create_private_directories(documents_dir);

  OrderedJson documents = OrderedJson::array();
  if (stored_name) {
    const fs::path target = documents_dir / *stored_name;
    // Written whole or not at all; once written it is the create's until the index holds it.
    platform::write_file_atomic(target, *document->stream);
    made.wrote(target);
    OrderedJson doc = OrderedJson::object();
    doc["file_name"] = *stored_name;
    // Re-extraction opens the document at this recorded path; it does not work the path out again
    // from the id.
    doc["path"] = target.string();
    // The size is taken from the stored file. If asking for it throws, `made` already knows the
    // file and removes it.
    doc["size_bytes"] = static_cast<int64_t>(fs::file_size(target));
    doc["mime_type"] = document_mime_type(*stored_name);
    documents.push_back(std::move(doc));
  }

  auto [overlay, extraction] = draft_from_documents(documents);
  const std::string base =
      base_version.empty() ? std::string(kDefaultVersion) : std::string(base_version);

  OrderedJson profile = OrderedJson::object();
  profile["id"] = id;
  profile["name"] = std::string(name);
  profile["description"] = std::string(description);
  profile["base_version"] = base;
  profile["enabled"] = true;
  profile["status"] = "draft";
  profile["review_status"] = "needs_review";
  profile["reference_mode"] = "custom_overlay";
  profile["source_detail"] = "";
  profile["documents"] = documents;
  profile["overlay"] = overlay;
  profile["extraction"] = extraction;
  profile["lifecycle"] = OrderedJson::object();
  // The sentence and the summary count the rules of the overlay, so they are filled in only after
  // it is in the record.
  set_source_detail(profile, true);
  profile["lifecycle"]["review_summary"] = review_summary(profile);
  OrderedJson stored = save_locked(std::move(profile), data_dir);
  // Reached only when the index holds the profile. An exception on any earlier step leaves `made`
  // to remove the document and the new folders.
  made.keep();
  return stored;
}

// Replaces the drafted rules with a fresh draft and carries the manual ones over. A drafted rule
// later edited by hand keeps its `source`, so it counts as drafted and is replaced as well. When
// the document yields no text, only the manual rules remain.
OrderedJson reextract_profile(std::string_view profile_id, const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  OrderedJson profile = load_locked(profile_id, data_dir);
  const OrderedJson documents = profile.value("documents", OrderedJson::array());
  if (!documents.is_array() || documents.empty()) {
    throw ProfileInvalidInput("No source document is attached to this custom profile.");
  }
  auto [drafted, extraction] = draft_from_documents(documents);
  OrderedJson merged = drafted.is_object() ? drafted : empty_overlay();
  // `overlay` refers to `merged`, so the rules added below land in the record that is stored.
  OrderedJson& overlay = complete_overlay(merged);
  for (const auto& [path, rule] : overrides_of(profile).items()) {
    if (rule_drafted(rule)) continue;
    auto parsed = parse_rule_path(path);
    // A key not in normal form is not carried over, since the two places a rule is kept in are
    // addressed by the normal path.
    if (!parsed || parsed->path != path) continue;
    // A manual rule overwrites a freshly drafted one for the same path.
    overlay["field_overrides"][path] = rule;
    put_rule_under_segment(overlay, *parsed, rule);
  }
  overlay["validation_rules"] = derive_validation_rules(overlay["field_overrides"]);
  // The old overlay is replaced only now because the loop above reads its rules from `profile`.
  // The change mark and the source sentence follow, as both count the new rules.
  profile["overlay"] = merged;
  profile["extraction"] = extraction;
  mark_changed(profile, "Source document was re-extracted.");
  set_source_detail(profile, false);
  return save_locked(std::move(profile), data_dir);
}

// Builds the rule anew from the input instead of merging: a setting the caller leaves out is gone
// afterwards, and only the source members are taken from the previous rule.
OrderedJson upsert_field_override(std::string_view profile_id, std::string_view field_path,
                                  const OrderedJson& rule_input, const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  OrderedJson profile = load_locked(profile_id, data_dir);
  const FieldPath path = normalize_field_path(field_path);
  const OrderedJson input = rule_input.is_object() ? rule_input : OrderedJson::object();
  // Returns the first of several spellings that holds something, passing over nulls and empty
  // texts: with "description" empty and "desc" filled, the latter is taken. Null means that none
  // was given.
  auto pick = [&input](std::initializer_list<const char*> keys) -> OrderedJson {
    for (const char* key : keys) {
      auto it = input.find(key);
      if (it != input.end() && !it->is_null() &&
          !(it->is_string() && it->get_ref<const std::string&>().empty())) {
        return *it;
      }
    }
    return OrderedJson();
  };
  OrderedJson& overlay = overlay_of(profile);
  const OrderedJson previous = overlay["field_overrides"].value(path.path, OrderedJson::object());

  OrderedJson rule = OrderedJson::object();
  const OrderedJson name = pick({"name"});
  rule["name"] = name.is_null() ? OrderedJson(path.path + " custom field") : name;
  rule["desc"] = pick({"description", "desc"});
  const OrderedJson type = pick({"datatype", "type"});
  rule["type"] = type.is_null() ? OrderedJson("ST") : type;
  rule["required"] = rule_flag(input.value("required", OrderedJson()));
  rule["custom_usage"] = pick({"custom_usage", "usage"});
  rule["custom_notes"] = pick({"notes", "custom_notes"});
  // Keeping the source lets an edited draft still count as drafted in the summary and at the next
  // re-extraction.
  rule["source"] = previous.is_object() ? previous.value("source", OrderedJson()) : OrderedJson();
  rule["source_field"] =
      previous.is_object() ? previous.value("source_field", OrderedJson()) : OrderedJson();
  // An edit by hand counts as its own review, so the rule does not hold back activation, though
  // the profile itself goes back to draft.
  rule["review_status"] = "reviewed";
  rule["reviewed_at"] = now_text();
  // Drops settings that were not given, so the stored rule holds no nulls or empty texts. A false
  // `required` stays. `erase` returns the next position, which is why the iterator advances only
  // in the other branch.
  for (auto it = rule.begin(); it != rule.end();) {
    if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
      it = rule.erase(it);
    } else {
      ++it;
    }
  }
  const std::vector<std::string> allowed =
      normalize_allowed_values(input.value("allowed_values", OrderedJson()));
  if (!allowed.empty()) rule["allowed_values"] = allowed;
  std::optional<int64_t> limit = normalize_length_limit(pick({"max_length"}));
  if (!limit) limit = normalize_length_limit(pick({"maxlen"}));
  if (limit) {
    // The limit is stored under both names, so a reader of either finds the same number.
    rule["maxlen"] = *limit;
    rule["max_length"] = *limit;
  }

  overlay["field_overrides"][path.path] = rule;
  put_rule_under_segment(overlay, path, rule);
  // Derived from the complete set after the new rule is in, so records of this path's former
  // settings disappear too.
  overlay["validation_rules"] = derive_validation_rules(overlay["field_overrides"]);
  mark_changed(profile, path.path + " field rule changed.");
  set_source_detail(profile, false);
  return save_locked(std::move(profile), data_dir);
}

OrderedJson update_field_review_status(std::string_view profile_id, std::string_view field_path,
                                       std::string_view status, const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  OrderedJson profile = load_locked(profile_id, data_dir);
  const FieldPath path = normalize_field_path(field_path);
  const std::string normalized = normalize_status(status);
  require_field_status(normalized);
  // `overlay_of` has put every member in place, so while `rules` is held the later writes to the
  // overlay replace members and add none.
  OrderedJson& overlay = overlay_of(profile);
  OrderedJson& rules = overlay["field_overrides"];
  // The presence test comes first because indexing with an unknown path would create an empty
  // entry.
  if (!rules.contains(path.path) || !rules[path.path].is_object())
    throw FieldRuleNotFound(kRuleNotFound);
  OrderedJson& rule = rules[path.path];
  apply_field_status(rule, normalized);
  put_rule_under_segment(overlay, path, rule);
  // Needed even though no setting changed: ignoring a rule removes its validation records, and any
  // other status brings them back.
  overlay["validation_rules"] = derive_validation_rules(rules);
  mark_changed(profile, path.path + " field review status changed.");
  return save_locked(std::move(profile), data_dir);
}

// All or nothing: each path is checked before the first rule is touched, and a single unknown one
// throws with nothing saved. The whole set costs one save and one change mark.
BulkReviewResult bulk_update_field_review_status(std::string_view profile_id,
                                                 const std::vector<std::string>& field_paths,
                                                 std::string_view status, const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  OrderedJson profile = load_locked(profile_id, data_dir);
  const std::string normalized = normalize_status(status);
  require_field_status(normalized);
  OrderedJson& overlay = overlay_of(profile);
  OrderedJson& rules = overlay["field_overrides"];
  std::vector<FieldPath> targets;
  std::set<std::string> seen;
  for (const auto& raw : field_paths) {
    const FieldPath path = normalize_field_path(raw);
    if (!rules.contains(path.path) || !rules[path.path].is_object())
      throw FieldRuleNotFound(kRuleNotFound);
    // Paths are compared in normal form, so "PID-3" and "pid-3" are one target, changed once and
    // counted once in the result.
    if (seen.insert(path.path).second) targets.push_back(path);
  }
  if (targets.empty())
    throw ProfileInvalidInput("At least one existing field rule path is required.");
  for (const auto& path : targets) {
    OrderedJson& rule = rules[path.path];
    apply_field_status(rule, normalized);
    put_rule_under_segment(overlay, path, rule);
  }
  overlay["validation_rules"] = derive_validation_rules(rules);
  const int64_t n = static_cast<int64_t>(targets.size());
  mark_changed(profile, std::to_string(n) + " field review statuses changed.");
  return {save_locked(std::move(profile), data_dir), n};
}

// Moves the whole profile between review states. Reviewed and approved activate it and must pass
// the checks below; the other two return it to draft without conditions.
OrderedJson update_profile_review_status(std::string_view profile_id, std::string_view status,
                                         const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  OrderedJson profile = load_locked(profile_id, data_dir);
  const std::string s = normalize_status(status);
  if (s != "approved" && s != "reviewed" && s != "in_review" && s != "needs_review") {
    throw ProfileInvalidInput(
        "Review status must be needs_review, in_review, reviewed, or approved.");
  }
  const bool activating = s == "reviewed" || s == "approved";
  if (activating) {
    const OrderedJson& rules = overrides_of(profile);
    if (rules.empty()) {
      throw ProfileInvalidInput(
          "Profile must contain at least one field rule before it can be marked reviewed or "
          "approved.");
    }
    // Ignored rules pass, so a profile whose rules are all ignored can still be activated. One
    // draft or unknown status refuses the request.
    for (const auto& [path, rule] : rules.items()) {
      if (rule_pending(rule)) {
        throw ProfileInvalidInput(
            "Every non-ignored field rule must be reviewed before the profile can be marked "
            "reviewed "
            "or approved.");
      }
    }
    // Applies only to profiles with a document attached; one built by hand needs no extraction.
    const OrderedJson documents = profile.value("documents", OrderedJson::array());
    if (documents.is_array() && !documents.empty()) {
      const std::string extraction =
          string_at(profile.value("extraction", OrderedJson::object()), "status");
      if (extraction != "draft_extracted" && extraction != "manual_reviewed") {
        throw ProfileInvalidInput(
            "Attached source documents must be extracted before the profile can be marked reviewed "
            "or approved.");
      }
    }
  }
  profile["review_status"] = s;
  OrderedJson& lifecycle = object_at(profile, "lifecycle");
  const std::string now = now_text();
  if (activating) {
    profile["status"] = "active";
    // The first review time stays when a reviewed profile is approved later. Activation also
    // clears the marks `mark_changed` left.
    if (string_at(lifecycle, "reviewed_at").empty()) lifecycle["reviewed_at"] = now;
    lifecycle.erase("approval_invalidated_at");
    lifecycle.erase("approval_invalidated_reason");
    if (s == "approved") lifecycle["approved_at"] = now;
  } else {
    profile["status"] = "draft";
    lifecycle.erase("approved_at");
    // Going back to "in_review" keeps the time of the earlier review; "needs_review" starts afresh
    // and drops it.
    if (s == "needs_review") lifecycle.erase("reviewed_at");
  }
  lifecycle["review_summary"] = review_summary(profile);
  return save_locked(std::move(profile), data_dir);
}

// The index is written first and the files go second: if their removal fails, a folder is left
// over, but no listed profile points to a deleted document.
OrderedJson delete_profile(std::string_view profile_id, const DataDir& data_dir) {
  std::lock_guard lock(store_mutex());
  const std::string id = trim(profile_id);
  Index index = read_index_for_change(data_dir);
  OrderedJson removed;
  OrderedJson kept = OrderedJson::array();
  for (auto& entry : index.profiles) {
    // Takes the first entry with this id and keeps all others, including malformed ones. A blank
    // id matches nothing, although an entry without an id would read as "".
    if (removed.is_null() && entry.is_object() && !id.empty() && string_at(entry, "id") == id) {
      removed = entry;
    } else {
      kept.push_back(entry);
    }
  }
  if (removed.is_null()) throw ProfileNotFound(kProfileNotFound);
  index.profiles = std::move(kept);
  write_index(index, data_dir);
  // Only the profile's own folder goes: an id that is not one plain name (a hand-edited index)
  // removes nothing outside the profile root.
  if (safe_upload_name(id) == id) {
    std::error_code ec;
    // Symbolic links in the root are resolved before the comparison. If that fails, the folder
    // stays, and an error while removing it does not undo the deletion from the index.
    const fs::path root = fs::weakly_canonical(profile_root(data_dir), ec);
    const fs::path folder = root / id;
    if (!ec && folder.parent_path() == root) fs::remove_all(folder, ec);
  }
  return with_fresh_summary(removed);
}

}  // namespace tavrin::hl7
