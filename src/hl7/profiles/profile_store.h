// The custom profile store: the index `custom_hl7_profiles/profiles.json` under the data
// directory, one folder per profile holding its uploaded documents, the field-rule editing
// operations and the review workflow. Every change reads the index, changes it and writes it back
// whole (atomically) under the store's one lock, then tells the index cache
// (profile_index_cache.h). Reads go through that cache, which reads the file again only when it
// changed. Records handed out are copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/definitions/catalog.h"
#include "hl7/profiles/profile_overlay.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

using platform::OrderedJson;

inline constexpr std::string_view kProfileDirName = "custom_hl7_profiles";
inline constexpr std::string_view kProfileIndexName = "profiles.json";

// "Custom profile not found." or "Field rule not found." (answered 404).
class ProfileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The profile exists but holds no rule at the given field path ("Field rule not found.").
class FieldRuleNotFound : public ProfileNotFound {
 public:
  using ProfileNotFound::ProfileNotFound;
};
// Invalid input with a message for people (answered 400).
class ProfileInvalidInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The index exists but cannot be read or parsed: a change is refused so the stored profiles are
// not overwritten by an index holding only the changed one. Reads still see no profiles.
class ProfileIndexUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using DataDir = std::optional<std::filesystem::path>;

// The data directory used when an operation is given none: the process settings' DATA_DIR.
std::filesystem::path default_profile_data_dir();
std::filesystem::path profile_root(const DataDir& data_dir = std::nullopt);

struct UploadedDocument {
  std::istream* stream = nullptr;  // the bytes as received
  std::string file_name;           // the name it was uploaded with
};

// The final component of an uploaded file name ("/" and "\" both separate), or none when it is
// empty, ".", ".." or holds a control character.
std::optional<std::string> safe_upload_name(std::string_view file_name);

// The overlay and `ProfileExtraction` record drafted from a profile's documents (only the first
// is read; a PDF goes through the PDF drafting of pdf_drafting.h).
std::pair<OrderedJson, OrderedJson> draft_from_documents(const OrderedJson& documents);

OrderedJson review_summary(const OrderedJson& profile);

// The index's records (objects) in file order, read from the file now under the store's lock;
// none when it is missing or unreadable. The index cache's only reader of the file.
std::vector<OrderedJson> read_profile_index_entries(const DataDir& data_dir = std::nullopt);
// Orders records by name, ignoring case, as the profile list shows them (stable).
void sort_profiles_by_name(std::vector<OrderedJson>& profiles);

std::vector<OrderedJson> list_profiles(const DataDir& data_dir = std::nullopt);
std::optional<OrderedJson> get_profile(std::string_view profile_id,
                                       const DataDir& data_dir = std::nullopt);
OrderedJson delete_profile(std::string_view profile_id, const DataDir& data_dir = std::nullopt);
bool profile_is_approved(const std::optional<OrderedJson>& profile);
bool profile_is_approved(const OrderedJson& profile);
std::vector<VersionOption> profile_version_options(const DataDir& data_dir = std::nullopt);
VersionOption profile_version_option(const OrderedJson& profile);
OrderedJson save_profile(OrderedJson profile, const DataDir& data_dir = std::nullopt);
OrderedJson create_profile(std::string_view name, std::string_view base_version = kDefaultVersion,
                           std::string_view description = "",
                           const std::optional<UploadedDocument>& document = std::nullopt,
                           const DataDir& data_dir = std::nullopt);
OrderedJson reextract_profile(std::string_view profile_id, const DataDir& data_dir = std::nullopt);
OrderedJson upsert_field_override(std::string_view profile_id, std::string_view field_path,
                                  const OrderedJson& rule_input,
                                  const DataDir& data_dir = std::nullopt);
OrderedJson update_field_review_status(std::string_view profile_id, std::string_view field_path,
                                       std::string_view status,
                                       const DataDir& data_dir = std::nullopt);
struct BulkReviewResult {
  OrderedJson profile;
  int64_t updated_count = 0;
};
BulkReviewResult bulk_update_field_review_status(std::string_view profile_id,
                                                 const std::vector<std::string>& field_paths,
                                                 std::string_view status,
                                                 const DataDir& data_dir = std::nullopt);
OrderedJson update_profile_review_status(std::string_view profile_id, std::string_view status,
                                         const DataDir& data_dir = std::nullopt);

// Field paths and names as the store and the routes read them.
struct FieldPath {
  std::string path;     // "PID-3"
  std::string segment;  // "PID"
  std::string field;    // "3"
};
// Throws ProfileInvalidInput "Field path must look like PID-3 or OBX-5.".
FieldPath normalize_field_path(std::string_view path);
// Whether the path reads as segment-hyphen-number (three letters or digits, "-", digits).
std::optional<FieldPath> parse_rule_path(std::string_view path);
std::string profile_slug(std::string_view name);

}  // namespace tavrin::hl7
