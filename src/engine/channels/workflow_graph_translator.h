// The workflow-graph translator: turns the graph drawn in the front end's channel builder (a
// trigger node, a chain of segment nodes, an endpoint node, joined by edges) into a channel
// definition the engine can store and run. Only a single linear chain is understood; anything
// else is refused with a `TranslationError` whose text tells the person what to fix.
//
// `WorkflowGraph`: {"nodes": [{id, type, label, position, ports, meta}], "edges": [{id, source:
// {nodeId, portId}, target: {nodeId, portId}}]}. Positions and ports are not used.
//
// Pure functions over JSON values; no storage. Safe from any thread.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_text.h"

namespace tavrin::engine {

using platform::OrderedJson;

// The node types a graph may hold, in the order they are listed to people.
inline constexpr std::array<std::string_view, 3> SUPPORTED_TYPES = {"endpoint", "segment",
                                                                    "trigger"};

// A graph that cannot become a channel definition; `what()` is the text shown to people.
class TranslationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The channel definition of a graph: {"name": "Generated from builder graph", "source_type": the
// trigger's label in lower case (else "manual"), "source_config": {}, "enabled": true,
// "deployed": false, "transformer_config": one "set_field" step per segment node, "destinations":
// one destination per endpoint node}, steps and destinations in chain order. Throws
// TranslationError at the first check that fails.
OrderedJson translate_workflow_graph(const OrderedJson& graph);

// {"valid", "errors": the one translation message when invalid, else empty, "warnings": []}.
OrderedJson validate_workflow_graph(const OrderedJson& graph);

}  // namespace tavrin::engine
