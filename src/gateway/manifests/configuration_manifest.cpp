/*
 * Exports the local channels, routes and processing definitions as one manifest and imports such a
 * document again under new channel ids. The import checks the document first, then writes
 * channels, routes and definitions in that order, because the latter two name channels by their
 * old ids and are redirected through a map filled while the channels are created. Content it
 * cannot accept surfaces as ManifestRefused, which carries the error body. The package functions
 * write nothing: they wrap a manifest, or report what stands in the way of importing or applying a
 * package. masked_manifest replaces secrets in a document, and the import in turn refuses a
 * document that still holds such placeholders.
 */
#include "gateway/manifests/configuration_manifest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "gateway/channels/channel_views.h"
#include "gateway/channels/engine_channel_routes.h"
#include "gateway/workbench/route_simulator.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::gateway {

using platform::ChannelRepository;
using platform::EngineRouteRepository;
using platform::field;
using platform::ProcessingDefinitionRepository;

namespace {

// Shared by the dry run and the apply command, so both word the same doubt alike.
constexpr std::string_view kCompatibilityWarning =
    "Package compatibility could not be validated against the standalone engine.";

// A list member of a map; absent or null counts as the empty list. Anything else is not a list.
std::optional<OrderedJson> list_member(const OrderedJson& map, std::string_view key) {
  const OrderedJson value = field(map, key);
  if (value.is_null()) return OrderedJson::array();
  if (value.is_array()) return value;
  return std::nullopt;
}

// For the package reports, which pass over a value that is not a list. The import calls
// list_member itself, so that it can refuse such a value.
OrderedJson list_or_empty(const OrderedJson& map, std::string_view key) {
  return list_member(map, key).value_or(OrderedJson::array());
}

// Being noreturn, it lets a caller use an optional right after the check that refuses its absence,
// and lets local_import_config end in a catch block without a return.
[[noreturn]] void refuse(std::string message) {
  throw ManifestRefused(OrderedJson{{"error", std::move(message)}});
}

// Anything but a string counts as blank, so a number as a name is refused just like one made of
// spaces.
bool is_blank_text(const OrderedJson& value) {
  return !value.is_string() || platform::trim(value.get<std::string>()).empty();
}

// The channel row an entry creates: its export file's channel when it carries one (the whole
// channel), else the row of its `EngineChannel` view's name, direction, protocol and config.
struct ChannelEntry {
  // Kept as the entry holds it, including a `channel` wrapper if there is one, because
  // import_definition is given the whole file. Its presence also decides whether the channel is
  // imported or created from the row.
  std::optional<OrderedJson> export_file;
  OrderedJson row;     // the row as it will be stored, for the checks
  std::string old_id;  // the entry's `id` as text, empty when none
};

ChannelEntry checked_channel_entry(const platform::Config& config, const OrderedJson& entry,
                                   size_t position) {
  // The caller counts positions from 1, so the first entry is named Manifest channel 1.
  const std::string where = "Manifest channel " + std::to_string(position);
  if (!entry.is_object()) refuse(where + " must be a JSON object.");
  ChannelEntry out;
  out.old_id = platform::member_as_text(entry, "id", platform::AsText::scalar);
  // When the export file is present, the name, direction, protocol and config of the surrounding
  // view are not read; only its id is still used, to redirect routes and definitions.
  const OrderedJson exported = field(entry, kChannelExportKey);
  if (!exported.is_null()) {
    if (!exported.is_object())
      refuse(where + ": " + std::string(kChannelExportKey) + " must be a JSON object.");
    // Both forms are accepted: a file that wraps the channel in a `channel` member, and one that
    // is the channel itself.
    const OrderedJson channel = exported.contains("channel") ? exported["channel"] : exported;
    if (!channel.is_object()) refuse(where + ": the exported channel must be a JSON object.");
    if (is_blank_text(field(channel, "name")))
      refuse(where + ": the exported channel needs a name.");
    const OrderedJson destinations = field(channel, "destinations");
    // Missing destinations are accepted, but one element that is not an object refuses the whole
    // import.
    if (!destinations.is_null()) {
      if (!destinations.is_array()) refuse(where + ": destinations must be a list.");
      for (const auto& destination : destinations) {
        if (!destination.is_object()) refuse(where + ": each destination must be a JSON object.");
      }
    }
    out.export_file = exported;
    out.row = channel;
  } else {
    out.row = channel_payload(entry);
  }
  // Runs on the row of either branch, so a channel from an export file meets the same rule on file
  // destinations as one built from a view.
  if (auto refusal = file_destination_refusal(config, out.row)) refuse(where + ": " + *refusal);
  return out;
}

void check_route_entry(const OrderedJson& entry, size_t position) {
  const std::string where = "Manifest route " + std::to_string(position);
  if (!entry.is_object()) refuse(where + " must be a JSON object.");
  try {
    // Called for its check alone; the number is dropped. A bad priority is thus found before any
    // channel exists, and the message can name the route's position.
    platform::whole_number(field(entry, "priority"), "priority");
  } catch (const platform::StorePayloadError& error) {
    refuse(where + ": " + error.what() + ".");
  }
}

// The text of a route's channel reference: the camelCase key when it holds something, else the
// snake_case one.
std::string channel_reference(const OrderedJson& route, std::string_view camel,
                              std::string_view snake) {
  // A route with an empty channelId and a channel_id of 7 gives the text 7. The result is text
  // even for numeric ids, since the map of new ids is keyed by text.
  OrderedJson value = field(route, camel);
  if (platform::is_empty_value(value)) value = field(route, snake);
  return platform::json_as_text(value, platform::AsText::scalar);
}

std::string definition_channel(const OrderedJson& definition) {
  return channel_reference(definition, "channelId", "channel_id");
}

// Undoes the channels an import created when a later write fails, so that nothing stays
// half-imported. Routes are written in one transaction and need no undoing.
class CreatedChannels {
 public:
  explicit CreatedChannels(const platform::Config& config) : config_(config) {}
  // Removes the recorded channels unless commit was called, which covers every way of leaving the
  // import early.
  ~CreatedChannels() {
    if (committed_) return;
    const ChannelRepository channels(config_);
    for (const int64_t id : ids_) {
      // An exception that leaves a destructor during unwinding ends the program, so each removal
      // is guarded on its own; that way the remaining ids are tried as well.
      try {
        channels.remove(id);
      } catch (...) {
        // The failure that started the undoing is the one reported.
      }
    }
  }
  // A copy would remove the same channels a second time, or remove them although the other object
  // was committed.
  CreatedChannels(const CreatedChannels&) = delete;
  CreatedChannels& operator=(const CreatedChannels&) = delete;

  void add(int64_t id) { ids_.push_back(id); }
  void commit() { committed_ = true; }

 private:
  // Held by reference, so the configuration must outlive this object.
  const platform::Config& config_;
  std::vector<int64_t> ids_;
  bool committed_ = false;
};

// `compatibility.engineConfigVersion` is neither empty text nor "local-1"; absent counts as
// neither.
bool compatibility_unknown(const OrderedJson& package) {
  const OrderedJson version = field(field(package, "compatibility"), "engineConfigVersion");
  // A package without a version, or with a number in its place, is doubted; one whose version is
  // an empty text is not.
  if (!version.is_string()) return true;
  const std::string& text = version.get_ref<const std::string&>();
  return !text.empty() && text != kLocalManifestVersion;
}

// Only the JSON value true counts: the text "true" or the number 1 does not make an entry
// required.
bool required(const OrderedJson& entry) { return field(entry, "required") == true; }

std::vector<OrderedJson> required_entries(const OrderedJson& package, std::string_view key) {
  std::vector<OrderedJson> out;
  for (const auto& entry : list_or_empty(package, key)) {
    if (entry.is_object() && required(entry)) out.push_back(entry);
  }
  return out;
}

// Takes the vector by value and moves its elements out, so a temporary passed in is not copied
// element by element.
OrderedJson to_list(std::vector<OrderedJson> items) {
  OrderedJson out = OrderedJson::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// A text member, else the fallback when it is absent, null or empty.
std::string text_or(const OrderedJson& map, std::string_view key, std::string_view fallback) {
  const std::string text = platform::member_as_text(map, key, platform::AsText::scalar);
  return text.empty() ? std::string(fallback) : text;
}

// Only null gives way. An empty object is kept, so an empty audit context in a command hides the
// one in its manifest.
OrderedJson map_or(const OrderedJson& value, const OrderedJson& fallback) {
  return value.is_null() ? fallback : value;
}

}  // namespace

// The base class is initialised before the member, so the error text is read from `body` while it
// is still whole and only then is it moved away.
ManifestRefused::ManifestRefused(OrderedJson body)
    : std::runtime_error(platform::member_as_text(body, "error")), body_(std::move(body)) {}

OrderedJson local_config_manifest(const platform::Config& config,
                                  const engine::ListenerManager* listeners) {
  const ChannelRepository channels(config);
  OrderedJson manifest = OrderedJson::object();
  manifest["version"] = kLocalManifestVersion;
  manifest["exportedAt"] = platform::utc_now_iso();
  manifest["channels"] = OrderedJson::array();
  for (const auto& channel : channels.list()) {
    // Masking is off so that the manifest can be imported again: local_import_config refuses a
    // document with placeholder values.
    OrderedJson view = engine_channel(config, channel, listeners, /*mask=*/false);
    const OrderedJson& id = channel["id"];
    if (id.is_number_integer()) {
      // On import the view alone yields only the name, direction, protocol and config, while this
      // file restores the whole channel. If no file is available, the view still goes out and the
      // import builds the row from it.
      if (auto file = channels.export_definition(id.get<int64_t>()))
        view[kChannelExportKey] = std::move(*file);
    }
    manifest["channels"].push_back(std::move(view));
  }
  // Routes and definitions keep the stored channel ids, and the import matches these against the
  // ids of the channel views, so the views must not be renumbered on their own.
  manifest["routes"] = to_list(EngineRouteRepository(config).list());
  manifest["processingDefinitions"] = to_list(ProcessingDefinitionRepository(config).list_all());
  return manifest;
}

// The manifest's version becomes the package's engineConfigVersion, so a package made from
// local_config_manifest draws no compatibility warning. The two empty lists mean that nothing in
// it is marked as required either.
OrderedJson local_package_manifest(const OrderedJson& manifest) {
  OrderedJson package = OrderedJson::object();
  package["schemaVersion"] = "package.manifest.v1";
  package["packageId"] = "local-package-preview";
  package["name"] = "Local package preview";
  package["createdAt"] = field(manifest, "exportedAt");
  package["compatibility"] = {{"engineConfigVersion", field(manifest, "version")}};
  package["secretReferences"] = OrderedJson::array();
  package["environmentOverrides"] = OrderedJson::array();
  package["contents"] = manifest;
  return package;
}

OrderedJson masked_manifest(const OrderedJson& document) {
  // The value maps of processing steps and the lookup tables of route steps hold message values
  // as keys; masking them as credential names would make the export refuse its own import.
  using Steps = engine::ProcessingEngine;
  // Built at compile time with one slot more than VALUE_MAPS: the copy fills all but the last,
  // which takes the lookup table.
  static constexpr std::array<web::DataMap, Steps::VALUE_MAPS.size() + 1> data_maps = [] {
    std::array<web::DataMap, Steps::VALUE_MAPS.size() + 1> all{};
    std::copy(Steps::VALUE_MAPS.begin(), Steps::VALUE_MAPS.end(), all.begin());
    all.back() = kLookupTable;
    return all;
  }();
  const auto mask = [](const OrderedJson& value) { return web::mask_secrets(value, data_maps); };
  // A document that is not an object has no references to spare, so it is masked as a whole.
  if (!document.is_object()) return mask(document);
  OrderedJson out = OrderedJson::object();
  for (auto it = document.begin(); it != document.end(); ++it) {
    // Only a list of references gets the treatment below; a secretReferences member of another
    // type is masked like the rest.
    if (it.key() != "secretReferences" || !it.value().is_array()) {
      out[it.key()] = mask(it.value());
      continue;
    }
    // A reference's name, path and flag say where a secret is kept, never the secret itself.
    OrderedJson references = OrderedJson::array();
    for (const auto& reference : it.value()) {
      if (!reference.is_object()) {
        references.push_back(mask(reference));
        continue;
      }
      OrderedJson kept = OrderedJson::object();
      for (auto member = reference.begin(); member != reference.end(); ++member) {
        const bool plain =
            member.key() == "name" || member.key() == "path" || member.key() == "required";
        // Masking depends on the name a value stands under, so the value is wrapped in an object
        // with its own key, masked there and taken out again. Passing the bare value would lose
        // that name.
        kept[member.key()] = plain
                                 ? member.value()
                                 : mask(OrderedJson{{member.key(), member.value()}})[member.key()];
      }
      references.push_back(std::move(kept));
    }
    out[it.key()] = std::move(references);
  }
  return out;
}

OrderedJson local_import_config(const platform::Config& config,
                                const engine::ProcessingEngine& processing,
                                const engine::ListenerManager* listeners,
                                const OrderedJson& manifest) {
  // Everything is checked before anything is written.
  if (const auto paths = web::find_masked_values(manifest); !paths.empty()) {
    // Lists each path, so the sender knows which credentials to fill in. Storing the placeholder
    // would leave the channel with that text as its credential.
    refuse("Redacted placeholder values cannot be saved. Re-enter the credential for: " +
           platform::join(paths, ", "));
  }
  // A document that is not an object counts as an empty manifest, so it passes the checks with
  // nothing to import.
  const OrderedJson body = manifest.is_object() ? manifest : OrderedJson::object();
  const auto channel_entries = list_member(body, "channels");
  if (!channel_entries) refuse("Manifest channels must be a list.");
  const auto route_entries = list_member(body, "routes");
  if (!route_entries) refuse("Manifest routes must be a list.");
  // The camelCase key wins as soon as it is present, even when it holds null; the other key is
  // then not read.
  const std::string_view definitions_key =
      body.contains("processingDefinitions") ? "processingDefinitions" : "processing_definitions";
  const auto definition_entries = list_member(body, definitions_key);
  if (!definition_entries) refuse("Manifest processing definitions must be a list.");

  // The checked entries are kept, so the write loop works from what was checked and does not read
  // the manifest's channels again.
  std::vector<ChannelEntry> channels_in;
  for (size_t i = 0; i < channel_entries->size(); ++i) {
    channels_in.push_back(checked_channel_entry(config, (*channel_entries)[i], i + 1));
  }
  for (size_t i = 0; i < route_entries->size(); ++i) check_route_entry((*route_entries)[i], i + 1);
  for (const auto& definition : *definition_entries) {
    // Such elements are skipped here and again in the write loop, whereas channels and routes of
    // the wrong type refuse the import.
    if (!definition.is_object()) continue;
    const auto issues = processing.validate_definition(definition);
    if (!issues.empty()) {
      // Thrown directly because refuse carries no details. The first invalid definition ends the
      // import, so the issues of later ones are not reported.
      throw ManifestRefused(OrderedJson{{"error", "Processing definition is invalid."},
                                        {"details", engine::issues_to_json(issues)}});
    }
  }

  const ChannelRepository channels(config);
  // Lives outside the try block, so the channels are removed when any exception leaves the
  // function, including the refusal thrown from the catch block.
  CreatedChannels created(config);
  // From an entry's old id to its new one, both as text. If the entry with id 3 is stored as
  // channel 41, a route whose sourceChannelId is 3 is written with 41. When two entries share an
  // id, the later one wins.
  std::map<std::string, std::string> new_ids;
  OrderedJson channel_views = OrderedJson::array();
  try {
    for (const auto& entry : channels_in) {
      const int64_t id = entry.export_file ? channels.import_definition(*entry.export_file)
                                           : channels.create(entry.row);
      // Recorded before anything else is done with the channel, since the next steps may throw and
      // an unrecorded channel would stay behind.
      created.add(id);
      if (!entry.old_id.empty()) new_ids[entry.old_id] = std::to_string(id);
      // Read back from the store, so the answer shows the channel as stored and not as sent.
      channel_views.push_back(engine_channel(config, *channels.get(id), listeners));
    }

    OrderedJson routes = OrderedJson::array();
    for (const auto& entry : *route_entries) {
      OrderedJson route = entry;
      for (const auto& [camel, snake] :
           {std::pair{"sourceChannelId", "source_channel_id"},
            std::pair{"destinationChannelId", "destination_channel_id"}}) {
        const std::string old_id = channel_reference(entry, camel, snake);
        const auto renamed = new_ids.find(old_id);
        // An id that no imported entry carries is kept, which lets a route refer to a channel
        // already in the store; a route with no reference gets an empty text.
        route[camel] = renamed == new_ids.end() ? old_id : renamed->second;
        // The snake_case member would otherwise still hold the old id beside the new one.
        route.erase(snake);
      }
      routes.push_back(std::move(route));
    }
    OrderedJson route_views = to_list(EngineRouteRepository(config).import_routes(routes));

    const ProcessingDefinitionRepository definitions(config);
    OrderedJson stored_definitions = OrderedJson::array();
    for (const auto& definition : *definition_entries) {
      if (!definition.is_object()) continue;
      const std::string old_id = definition_channel(definition);
      const auto renamed = new_ids.find(old_id);
      const std::string target = renamed == new_ids.end() ? old_id : renamed->second;
      // A reference that is not a number has no target, and its definition is left out of the
      // answer without an error.
      const auto target_id = platform::parse_integer(target);
      // A definition for a channel that is neither imported nor stored has nowhere to go.
      if (!target_id || !channels.get(*target_id)) continue;
      OrderedJson retargeted = definition;
      // The reference inside the definition is rewritten to agree with the id it is stored under.
      retargeted["channelId"] = target;
      retargeted.erase("channel_id");
      stored_definitions.push_back(definitions.upsert_for_channel(*target_id, retargeted));
    }
    // Follows the last store write. Committing earlier would leave the channels in place when a
    // route or a definition is refused.
    created.commit();
    return OrderedJson{{"channels", std::move(channel_views)},
                       {"routes", std::move(route_views)},
                       {"processingDefinitions", std::move(stored_definitions)}};
  } catch (const platform::StorePayloadError& error) {
    // Only payload errors of the store become refusals, with the store's own text; other
    // exceptions pass through unchanged.
    refuse(error.what());
  }
}

// Only collects warnings, and never refuses a package. The first warning is always there: a
// package without a version and with one required secret reference gives three.
OrderedJson local_import_package_manifest(const OrderedJson& package) {
  OrderedJson warnings =
      OrderedJson::array({"Engine package import unavailable; local package validation only."});
  if (compatibility_unknown(package)) warnings.push_back(kCompatibilityWarning);
  for (const auto& reference : required_entries(package, "secretReferences")) {
    warnings.push_back(
        "Required secret reference " +
        text_or(reference, "name",
                platform::member_as_text(reference, "path", platform::AsText::scalar)) +
        " must be resolved before import.");
  }
  return OrderedJson{
      {"dryRun", true},
      {"auditContext", map_or(field(package, "auditContext"), OrderedJson::object())},
      {"warnings", std::move(warnings)}};
}

OrderedJson local_package_apply_command(const OrderedJson& body) {
  // Without a manifest object the command is judged on an empty package. That has no engine
  // version, so the result is blocked and not previewed.
  const OrderedJson manifest =
      field(body, "manifest").is_object() ? body["manifest"] : OrderedJson::object();
  const std::string action = text_or(body, "action", "validate");
  // Read once, so the result id and the fallback audit id end in the same number.
  const std::string seconds = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::now().time_since_epoch())
          .count());
  const std::string created_at = platform::utc_now_iso();
  const std::string evidence_id =
      platform::member_as_text(body, "dryRunEvidenceId", platform::AsText::scalar);

  // No lookup is made to see whether a secret can be resolved: each reference marked as required
  // counts as missing, and one is enough to block. Required overrides are treated the same way.
  OrderedJson missing_secrets = to_list(required_entries(manifest, "secretReferences"));
  OrderedJson overrides = to_list(required_entries(manifest, "environmentOverrides"));
  OrderedJson compatibility = OrderedJson::array();
  if (compatibility_unknown(manifest)) compatibility.push_back(kCompatibilityWarning);

  OrderedJson added = OrderedJson::array();
  const OrderedJson contents = field(manifest, "contents");
  // Channels are listed before routes. Absent contents, or a member that is not a list, add
  // nothing and raise no error.
  for (const auto& [key, type, unnamed] : {std::tuple{"channels", "channel", "Unnamed channel"},
                                           std::tuple{"routes", "route", "Unnamed route"}}) {
    for (const auto& resource : list_or_empty(contents, key)) {
      // Nothing is compared with the local stores, so a resource is listed as added even if a like
      // one is already stored.
      added.push_back(
          OrderedJson{{"type", type},
                      {"id", platform::member_as_text(resource, "id", platform::AsText::scalar)},
                      {"name", text_or(resource, "name", unnamed)}});
    }
  }

  const bool apply = action == "apply";
  // An apply is always blocked. Any other action is previewed only if the package requires no
  // secret or override and its engineConfigVersion is local-1 or an empty text.
  const bool blocked =
      apply || !missing_secrets.empty() || !overrides.empty() || !compatibility.empty();
  OrderedJson blocked_resources = OrderedJson::array();
  OrderedJson errors = OrderedJson::array();
  // Only an apply adds an error and a blocked resource; a validation that is blocked shows its
  // cause in the lists of secrets, overrides and compatibility warnings.
  if (apply) {
    const std::string name =
        text_or(manifest, "name", text_or(manifest, "packageId", "Local package"));
    blocked_resources.push_back(
        OrderedJson{{"type", "package_apply"},
                    {"name", name},
                    {"reason", "standalone engine package command endpoint is unavailable"}});
    errors.push_back(
        "Package apply blocked until standalone engine command evidence is available.");
  }

  OrderedJson result = OrderedJson::object();
  result["id"] = "local-package-" + seconds;
  // An evidence id sent by the caller is reused, which ties the command to that dry run.
  result["auditId"] = evidence_id.empty() ? "local-package-audit-" + seconds : evidence_id;
  result["action"] = action;
  result["status"] = blocked ? "blocked" : "previewed";
  result["packageId"] = text_or(manifest, "packageId", "local-package");
  result["packageName"] = text_or(manifest, "name", "Local package");
  result["dryRunEvidenceId"] = evidence_id;
  // Echoed only; confirming a command does not lift the block decided above.
  result["confirmed"] = platform::json_is_truthy(field(body, "confirmed"));
  result["idempotencyKey"] =
      platform::member_as_text(body, "idempotencyKey", platform::AsText::scalar);
  // The command's own context comes before the manifest's, and the empty object comes last, so the
  // member is never null.
  result["auditContext"] = map_or(field(body, "auditContext"),
                                  map_or(field(manifest, "auditContext"), OrderedJson::object()));
  // The lists are moved from here on, so `blocked`, which tests whether they are empty, has to be
  // settled before this point.
  result["addedResources"] = std::move(added);
  result["blockedResources"] = std::move(blocked_resources);
  result["missingSecrets"] = std::move(missing_secrets);
  result["environmentOverrides"] = std::move(overrides);
  result["compatibilityWarnings"] = std::move(compatibility);
  result["rollbackLimitations"] =
      OrderedJson::array({"local fallback cannot apply package resources",
                          "standalone engine evidence is required before apply"});
  result["warnings"] =
      OrderedJson::array({"Engine package apply command unavailable; local command preview only."});
  result["errors"] = std::move(errors);
  result["evidence"] = {{"mode", "local"}, {"createdAt", created_at}};
  result["createdAt"] = created_at;
  return result;
}

}  // namespace tavrin::gateway
