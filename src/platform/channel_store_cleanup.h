// The one-time clean-up of the channel store that databases of earlier versions need: channels
// stored more than once, listener source types stored under their old aliases, names that differ
// only in case, and saved workspace connection files of channels that no longer exist.
//
// A run plans everything it would change (read-only), audits the plan's counts, backs the
// database file up when the plan changes anything, and applies the plan in one transaction that
// also writes the marker row and the database's user version, so that every later run only finds
// the marker. Only `channels` is changed (with what hangs off a removed channel through the
// foreign keys); message texts and connection files are never touched.
//
// Two rules keep the clean-up from destroying real configuration: a channel without any endpoint
// (no MLLP or HTTP destination, so ":") is never the duplicate of another, and a channel that
// still has queue items waiting or in delivery is never removed.
//
// Runs on the starting thread before any service or request thread exists; it opens its own
// connections and holds no state between calls.
#pragma once

#include <string_view>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::platform {

inline constexpr std::string_view kChannelStoreCleanupId = "a6b_ssot_connection_dedupe";
inline constexpr int64_t kChannelStoreCleanupUserVersion = 20260707;

// The plan, computed from the channels ordered by name, their waiting queue items and the
// connection files under WORKSPACE_DIR. Changes nothing.
OrderedJson plan_channel_store_cleanup(const Config& config);

// Runs the migration. The report is {"status": "skipped", "reason": "already_applied",
// "migration_id"}, or {"status": "dry_run", "plan", "summary"} when `apply` is false, or
// {"status": "applied", "migration_id", "backup" (path or null), "summary",
// "removed_channel_ids", "plan"}. Errors reach the caller; a failure while applying leaves the
// database as it was (a backup already made stays on disk).
OrderedJson run_channel_store_cleanup(const Config& config, bool apply = true);

}  // namespace tavrin::platform
