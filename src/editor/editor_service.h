// The editor core: every editing operation of the message editor on whole message texts. The
// service is stateless; each operation takes the text, works on it and, where it changes it,
// answers a fresh parse of the result. Parsing, validation, path writes, segment appends, control
// ids and acknowledgements are the codec's; definitions come from the definitions catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/embedded_documents.h"
#include "editor/message_model.h"
#include "hl7/definitions/profile_source.h"
#include "platform/config.h"

namespace tavrin::editor {

using Version = std::optional<std::string_view>;

// The editor's answer for a parsed or edited message (`EditorParseResult`): the parse it is
// written from and the documents found in it. The answer is written straight from the parse, its
// values read in place, so nothing of a large message is copied piece by piece or held as a
// document.
struct EditorParseResult {
  hl7::ParsedMessage parsed;
  std::vector<EmbeddedDocument> embedded_documents;
  bool include_tree = true;

  // The normalised message text.
  std::string_view raw() const { return parsed.raw(); }
  // The typed model of the parse, built anew by each call.
  MessageModel model() const { return build_message_model(parsed); }
  // raw, version, delimiters, metadata (snake_case), segments, validation, embeddedDocuments,
  // stats, tree (only when asked for), pathLookup.
  OrderedJson to_json() const;
  // The same written straight to `out`: what the editor's answers use.
  void write_json(platform::JsonTextWriter& out) const;
};

struct FieldUpdate {
  std::string path;
  std::string value;
};

class EditorService {
 public:
  // The configuration is kept for the operations that may come to need it; none reads it now.
  // Parses and definition look-ups see the custom profiles of `profiles` (none: the supported
  // versions only); the source outlives the service.
  explicit EditorService(std::shared_ptr<const platform::Config> config = nullptr,
                         const hl7::ProfileSource* profiles = nullptr)
      : config_(std::move(config)), profiles_(profiles) {}

  EditorParseResult parse_message(std::string_view content, Version version = std::nullopt,
                                  bool include_tree = true) const;
  // {"is_valid", "error_count", "warning_count", "validation"}
  OrderedJson validate_message(std::string_view content, Version version = std::nullopt) const;
  // Throw EditorInvalidInput for a path that fails the strict check or that the codec's writer
  // refuses; nothing is written then.
  EditorParseResult update_field(std::string_view content, std::string_view path,
                                 std::string_view value, Version version = std::nullopt) const;
  // Updates with an empty path are skipped; one parse after the last write.
  EditorParseResult update_fields(std::string_view content, const std::vector<FieldUpdate>& updates,
                                  Version version = std::nullopt) const;
  EditorParseResult add_segment(std::string_view content, std::string_view segment_text) const;
  EditorParseResult delete_segment(std::string_view content, std::string_view segment_name,
                                   int64_t occurrence = 1) const;
  // `fields` maps MSH field numbers "2" to "12" to the values that replace the defaults.
  std::string build_message(std::string_view message_type, std::string_view trigger_event,
                            std::string_view version = kDefaultEditorVersion,
                            const OrderedJson& fields = OrderedJson::object()) const;
  std::string create_ack(std::string_view content, std::string_view code = "AA",
                         std::string_view text = "Message accepted") const;
  OrderedJson get_field_info(std::string_view segment_name, int field_position,
                             std::string_view version = kDefaultEditorVersion) const;
  OrderedJson get_segment_info(std::string_view segment_name,
                               std::string_view version = kDefaultEditorVersion) const;
  OrderedJson search_definitions(std::string_view query,
                                 std::string_view version = kDefaultEditorVersion) const;

 private:
  std::shared_ptr<const platform::Config> config_;
  const hl7::ProfileSource* profiles_;
};

// A message of one MSH segment, as `build_message` writes it, of type ADT^A01 with a new control
// id and the current time.
std::string create_empty_message(std::string_view version = kDefaultEditorVersion);

}  // namespace tavrin::editor
