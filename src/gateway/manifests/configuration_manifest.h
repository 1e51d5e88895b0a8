// The local runtime's configuration as one document and back: the `ConfigurationManifest` of the
// channel, engine-route and processing-definition stores, the `PackageManifest` around it, the
// import of a manifest into the local stores, and the package import and package command
// previews, which change nothing.
//
// Each channel of a manifest carries its `EngineChannel` view and, under `channelExport`, the
// channel export file of the channel store, so that an import rebuilds the whole channel (its
// filters, transformers, every destination and its enabled state), not only the view's legs.
//
// Manifests are built with credentials as stored, since an import writes them back; answers mask
// them (`masked_manifest`) unless an administrator asks for the full form.
//
// Stateless functions over the stores; safe from any request thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/mllp/listener_manager.h"
#include "engine/processing/processing_engine.h"
#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

inline constexpr std::string_view kLocalManifestVersion = "local-1";
// The key of a manifest channel that holds the channel's export file.
inline constexpr std::string_view kChannelExportKey = "channelExport";

// `_local_config_manifest`: {version, exportedAt, channels, routes, processingDefinitions}, the
// channels unmasked, each with its export file.
OrderedJson local_config_manifest(const platform::Config& config,
                                  const engine::ListenerManager* listeners);
// `_local_package_manifest`: the package around a configuration manifest.
OrderedJson local_package_manifest(const OrderedJson& manifest);

// A manifest, package or snapshot as answered to a client: every credential replaced by the mask.
// The names and paths of a package's secret references are references, not secrets, and stay.
OrderedJson masked_manifest(const OrderedJson& document);

// A manifest the local stores refuse; `body` is the 400 answer, and nothing has been written.
class ManifestRefused : public std::runtime_error {
 public:
  explicit ManifestRefused(OrderedJson body);
  const OrderedJson& body() const { return body_; }

 private:
  OrderedJson body_;
};

// `_local_import_config`: checks the whole manifest first (no `MASK` anywhere, every channel,
// route and processing definition well formed, no file destination outside the allowed
// folders), then creates its channels and routes and stores its definitions; gives
// {channels (masked views), routes, processingDefinitions}. Throws ManifestRefused before any
// write; should a write still fail, what the import created is removed again.
OrderedJson local_import_config(const platform::Config& config,
                                const engine::ProcessingEngine& processing,
                                const engine::ListenerManager* listeners,
                                const OrderedJson& manifest);

// `_local_import_package_manifest`: {dryRun: true, auditContext, warnings}.
OrderedJson local_import_package_manifest(const OrderedJson& package);
// `_local_package_apply_command`: the `PackageCommandResult` of a command body.
OrderedJson local_package_apply_command(const OrderedJson& body);

}  // namespace tavrin::gateway
