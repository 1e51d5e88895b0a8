// The definitions catalog: for one HL7 v2 version (2.2 to 2.8.2) or one custom profile, which
// segments, fields and message types exist and how they are defined. A catalog is assembled from
// the built-in tables of the table version standing in for the version, the local extension
// segment ZEF, the optional reference catalog file delivered with the program and, for a
// custom profile, the profile's overlay. Assembled catalogs are cached and shared read-only by
// every thread: a caller never changes a catalog it was handed and copies before changing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hl7/definitions/definition_records.h"
#include "hl7/definitions/profile_source.h"
#include "hl7/definitions/spec_catalog_file.h"
#include "platform/json_text.h"

namespace tavrin::hl7 {

// The twelve supported version texts, in order.
const std::vector<std::string>& supported_versions();
bool is_supported_version(std::string_view version);
// The table version whose built-in definitions `version` uses; "2.5.1" for anything else.
std::string fallback_table_version(std::string_view version);
// The category label of a message family (the text before the first "^"); a family without a
// label is its own label, an empty family is "HL7 v2".
std::string message_category_label(std::string_view message_type);

// Every function below that reads a version text takes the custom profiles it may name from
// `profiles`; with none, a text that is no supported version reads as "2.5.1".

// A supported version, a custom profile's id, or "2.5.1" (absent, empty or unknown).
std::string normalize_version(std::optional<std::string_view> version,
                              const ProfileSource* profiles = nullptr);

// The shared catalog of a version text or a custom profile id, cached by the text as passed.
CatalogPtr get_catalog(std::string_view version = kDefaultVersion,
                       const ProfileSource* profiles = nullptr);
// Drops every cached catalog (after any custom-profile change). Held catalogs stay valid.
void clear_catalog_cache();

// The twelve supported versions, then the enabled custom profiles' options.
std::vector<VersionOption> available_versions(const ProfileSource* profiles = nullptr);

// Placeholders are fresh values; catalog entries are returned as copies. Hot paths (parsing and
// validating every field) hold the catalog and use `segment()` / `field()`, which copy nothing.
SegmentDefinition get_segment(std::string_view segment_name,
                              std::string_view version = kDefaultVersion,
                              const ProfileSource* profiles = nullptr);
FieldDefinition get_field(std::string_view segment_name, int field_num,
                          std::string_view version = kDefaultVersion,
                          const ProfileSource* profiles = nullptr);
// What stands in for a segment or field a catalog lacks.
SegmentDefinition segment_placeholder(std::string_view segment_name);
FieldDefinition field_placeholder(int field_num);
MessageTypeDefinition get_message_type(std::string_view message_type,
                                       std::string_view version = kDefaultVersion,
                                       const ProfileSource* profiles = nullptr);
// The generic answer for a type without definition in a catalog (`offers_message_type` decides
// whether it is the "Available in HL7 ..." record or the "Unknown" one).
MessageTypeDefinition message_type_in(const DefinitionCatalog& catalog,
                                      std::string_view message_type);

std::vector<MessageTypeOption> list_message_type_options(std::string_view version = kDefaultVersion,
                                                         const ProfileSource* profiles = nullptr);
std::vector<SegmentOption> list_segment_options(std::string_view version = kDefaultVersion,
                                                std::string_view message_type = "",
                                                const ProfileSource* profiles = nullptr);
ReferenceSummary reference_summary(std::string_view version = kDefaultVersion,
                                   const ProfileSource* profiles = nullptr);
std::vector<CatalogSearchResult> search_catalog(std::string_view query,
                                                std::string_view version = kDefaultVersion,
                                                size_t limit = 25,
                                                const ProfileSource* profiles = nullptr);

// The reference catalog file: `hl7_spec_catalog.json` in the `data` folder of the program's
// installation (`default_spec_catalog_path`, read by spec_catalog_file.h). A file that opens with
// an "index" of its entries is read there on first use and each version's entry only when that
// version's catalog is built; a file without one is read whole (a broken entry leaves only its own
// version to the built-in definitions). A type whose structure entry names a "structure" and holds
// no segments takes those of the type the structure is named after (ADT^A04 written with ADT_A01
// takes the segments of ADT^A01). An entry may say where its definitions come from ("spec_source",
// "reference_mode", "source_detail"); without that it counts as the extraction of the official
// documents. `use_spec_catalog_file` replaces the file for this process (an installation that keeps
// it elsewhere, and tests) and empties the catalog cache; an empty path means "no file".
void use_spec_catalog_file(const std::filesystem::path& path);

// The message types' required segments used when a catalog has none of its own (111 types).
const OrderedMap<MessageStructure>& common_message_structures();

}  // namespace tavrin::hl7
