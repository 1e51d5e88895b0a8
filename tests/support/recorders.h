// Readers of what the services under test wrote down or announced: the audit rows of one action
// and the events a subscriber has been handed. Call them from the test's own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"

namespace tavrin::testing {

// The audit rows whose action is exactly `action`, oldest first, each with its details also
// parsed under "parsed" (discarded when the details are not JSON).
std::vector<platform::OrderedJson> audits_of(const platform::Config& config,
                                             const std::string& action);

// Takes every event waiting in `queue`; with a type, keeps only the events of that type (the
// others are dropped all the same).
std::vector<platform::OrderedJson> take_events(platform::SubscriberQueue& queue,
                                               std::string_view type = {});

}  // namespace tavrin::testing
