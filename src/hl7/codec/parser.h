// Reading HL7 v2 text: normalisation, delimiters, segments and fields with their catalog
// definitions, the parent link of every segment, the summary and the path lookup.
// No message text makes the parser fail; the functions run on any thread. They read custom
// profiles only from the profile source a call is given (none: the supported versions only) and
// keep nothing between calls but per-thread caches of shared, read-only definitions.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/codec/message.h"
#include "hl7/definitions/profile_source.h"

namespace tavrin::hl7 {

// Line breaks (CR LF, CR, LF) become single CRs; line breaks at the start and the end are
// removed, other white space stays, and empty lines inside stay.
std::string normalize_hl7_text(std::string_view content);

// The kept lines of the normalised text: split at CR, lines that are empty or only white space
// dropped. The views point into `normalized`.
std::vector<std::string_view> split_kept_lines(std::string_view normalized);
// The same from any text; the lines are copies.
std::vector<std::string> _split_lines(std::string_view content);

// The delimiters of a text: from MSH-1 and MSH-2 of its first kept line, else the defaults.
HL7Delimiters detect_delimiters(std::string_view content);

// Reads a message. `requested_version` none or empty means no request: MSH-12 and the detection
// of `profiles` (when given) then decide the catalog. A requested custom profile id is one of
// `profiles`.
ParsedMessage parse_message(std::string_view content,
                            std::optional<std::string_view> requested_version = std::nullopt,
                            const ProfileSource* profiles = nullptr);
// The same for a text handed over whole: a string moved in becomes the message's text without a
// copy when it needs no rewriting (no line feed, no line break at either end). Answers exactly
// what the call above answers for the same text.
ParsedMessage parse_owned_message(std::string content,
                                  std::optional<std::string_view> requested_version = std::nullopt,
                                  const ProfileSource* profiles = nullptr);
template <class Text>
requires std::same_as<Text, std::string> ParsedMessage
parse_message(Text&& content, std::optional<std::string_view> requested_version = std::nullopt,
              const ProfileSource* profiles = nullptr) {
  return parse_owned_message(std::move(content), requested_version, profiles);
}

// The eleven summary columns of a parsed message.
MessageMetadata extract_message_metadata(const ParsedMessage& parsed);

// The 0-based parent position of every segment of a list of segment names (none for roots and
// segments without a candidate before them), and of one segment of such a list.
std::vector<std::optional<size_t>> assign_parent_indexes(std::span<const std::string_view> names);
std::optional<size_t> parent_index_for(std::span<const std::string_view> names, size_t position);

// The component labels of a data type (28 types), or none for other types.
const std::vector<std::string_view>* datatype_components(std::string_view datatype);
// The label of component `number` of a data type: its entry, else "Component {number}".
std::string component_label(std::string_view datatype, size_t number);

// The path lookup. Nodes are produced on demand from the segments with the documented rules (a
// later node stored under a path replaces an earlier one, so the last segment of a name owns the
// paths it produces).
std::optional<PathNode> find_path_node(const ParsedMessage& parsed, std::string_view display_path);
// The segment nodes of every occurrence of a name, in line order.
std::vector<PathNode> segment_nodes(const ParsedMessage& parsed, std::string_view name);
// The findings whose path equals `display_path` and names a node, in validation order.
std::vector<const ValidationIssue*> validation_for_path(const ParsedMessage& parsed,
                                                        std::string_view display_path);
// {"node_map", "segment_map", "validation_map"} in full.
OrderedJson path_lookup_to_json(const ParsedMessage& parsed);
// The same written straight to `out`, as the answers that carry it do.
void write_path_lookup(const ParsedMessage& parsed, platform::JsonTextWriter& out);

// The JSON text of a parsed message with two-space indentation.
std::string to_pretty_json(const ParsedMessage& parsed);

}  // namespace tavrin::hl7
