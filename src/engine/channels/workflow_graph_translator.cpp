/*
 * A graph passes through a fixed row of checks and is then turned into a channel definition: shape
 * first, then nodes, then edges, then a walk along the chain. Nodes are held in a map under the
 * JSON text of their id, and the edge check fills both the links and the incoming counts that the
 * walk reads. Later steps rely on earlier ones having passed, so their order matters. The first
 * failing step throws and ends the translation; validation runs the same translation and turns
 * that throw into an answer.
 */
#include "engine/channels/workflow_graph_translator.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::engine {
namespace {

// A value as it stands in a message's list: texts in single quotes, anything else as its JSON
// text ("None" for an absent value).
std::string list_item(const OrderedJson& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  if (value.is_null()) return "None";
  return platform::to_json_text(value);
}

std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// Sorted ascending, without repeats.
std::string listed_sorted(std::vector<std::string> items) {
  // `std::unique` drops only neighbouring repeats, so the sort must come first: 'b', 'a', 'b'
  // becomes ['a', 'b'].
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return listed(items);
}

// A node id as a key: its JSON text, so that the number 1 and the text "1" stay two ids.
std::string id_key(const OrderedJson& id) { return platform::to_json_text(id); }

// A node id as it stands between quotes in a message.
std::string id_text(const OrderedJson& id) {
  return id.is_string() ? id.get<std::string>() : platform::to_json_text(id);
}

// The node id an edge end names, or null when the end is no object or names none.
OrderedJson end_node(const OrderedJson& edge, std::string_view end) {
  const OrderedJson side = platform::json_member(edge, end);
  return side.is_object() ? platform::json_member(side, "nodeId") : OrderedJson(nullptr);
}

// A missing or non-text type counts as unsupported, and the comparison is exact, so "Trigger" is
// refused while "trigger" passes.
bool is_supported(const OrderedJson& type) {
  if (!type.is_string()) return false;
  const std::string text = type.get<std::string>();
  return std::find(SUPPORTED_TYPES.begin(), SUPPORTED_TYPES.end(), text) != SUPPORTED_TYPES.end();
}

[[noreturn]] void refuse(std::string message) { throw TranslationError(std::move(message)); }

// The id stays JSON so that messages can show it as it was given; `record` is a copy of the whole
// node, from which label and meta are read later.
struct Node {
  OrderedJson id;
  std::string type;
  OrderedJson record;
};

// Checks the nodes (ids present and unique, types supported) and gives them by id key.
std::map<std::string, Node> checked_nodes(const OrderedJson& nodes) {
  std::vector<std::string> missing;
  for (const OrderedJson& node : nodes) {
    // An id of null counts as missing. These nodes have no id to name them by, so the message
    // lists their types instead.
    if (platform::json_member(node, "id").is_null()) {
      const OrderedJson type = platform::json_member(node, "type");
      missing.push_back(type.is_null() ? "'?'" : list_item(type));
    }
  }
  if (!missing.empty()) refuse("Node(s) missing required 'id' field: " + listed(missing) + ".");

  std::map<std::string, Node> by_id;
  std::vector<std::string> repeated;
  std::set<std::string> reported;
  for (const OrderedJson& node : nodes) {
    const OrderedJson id = platform::json_member(node, "id");
    const std::string key = id_key(id);
    // The first node with an id is kept and later ones are only reported. `reported` keeps an id
    // that occurs three times from being listed twice.
    if (by_id.count(key)) {
      if (reported.insert(key).second) repeated.push_back(list_item(id));
      continue;
    }
    // The type is stored as text before it is checked. The check below refuses non-text types, so
    // the nodes returned hold one of the supported names.
    by_id.emplace(key,
                  Node{id, platform::member_as_text(node, "type", platform::AsText::any), node});
  }
  if (!repeated.empty()) refuse("Duplicate node id(s) in graph: " + listed(repeated) + ".");

  std::vector<std::string> unsupported;
  for (const OrderedJson& node : nodes) {
    const OrderedJson type = platform::json_member(node, "type");
    if (!is_supported(type)) unsupported.push_back(list_item(type));
  }
  if (!unsupported.empty()) {
    std::vector<std::string> supported;
    for (const auto type : SUPPORTED_TYPES) supported.push_back("'" + std::string(type) + "'");
    refuse("Unsupported node type(s) in graph: " + listed_sorted(unsupported) +
           ". Phase 1 supports only: " + listed(supported) + ".");
  }
  return by_id;
}

// The links from node id key to the id keys it leads to, in edge order, after the edge checks.
std::map<std::string, std::vector<std::string>> checked_links(
    const OrderedJson& edges, const std::map<std::string, Node>& nodes,
    std::map<std::string, int>& incoming) {
  // This first pass gathers unknown ids over all edges, so one message can name them together.
  // Edges lacking an end are skipped here and refused in the second pass; an unknown id is
  // therefore reported ahead of a missing end, even one in an earlier edge.
  std::vector<std::string> unknown;
  for (const OrderedJson& edge : edges) {
    const OrderedJson source = end_node(edge, "source");
    const OrderedJson target = end_node(edge, "target");
    if (source.is_null() || target.is_null()) continue;
    for (const OrderedJson* end : {&source, &target}) {
      if (!nodes.count(id_key(*end))) unknown.push_back(list_item(*end));
    }
  }
  if (!unknown.empty())
    refuse("Edge references unknown node id(s): " + listed_sorted(unknown) + ".");

  std::map<std::string, std::vector<std::string>> outgoing;
  std::set<std::pair<std::string, std::string>> seen;
  for (const OrderedJson& edge : edges) {
    const OrderedJson edge_id = platform::json_member(edge, "id");
    const std::string name = edge_id.is_null() ? "?" : id_text(edge_id);
    const OrderedJson source = end_node(edge, "source");
    if (source.is_null()) refuse("Edge '" + name + "' has missing or null source nodeId.");
    const OrderedJson target = end_node(edge, "target");
    if (target.is_null()) refuse("Edge '" + name + "' has missing or null target nodeId.");
    // The pair has a direction: 1 to 2 given twice is refused here, while 1 to 2 plus 2 to 1
    // passes and is left for the walk to refuse.
    if (!seen.emplace(id_key(source), id_key(target)).second) {
      refuse("Duplicate edge from '" + id_text(source) + "' \u2192 '" + id_text(target) + "'.");
    }
    outgoing[id_key(source)].push_back(id_key(target));
    // An entry comes into being only when an edge arrives, so a node without incoming edges has no
    // key at all. The search for start nodes depends on that.
    ++incoming[id_key(target)];
  }
  return outgoing;
}

// The nodes from the one start node to the end of the chain.
std::vector<const Node*> walk_chain(const OrderedJson& nodes,
                                    const std::map<std::string, Node>& by_id,
                                    const std::map<std::string, std::vector<std::string>>& outgoing,
                                    const std::map<std::string, int>& incoming) {
  std::vector<std::string> starts;
  for (const OrderedJson& node : nodes) {
    const std::string key = id_key(platform::json_member(node, "id"));
    if (!incoming.count(key)) starts.push_back(key);
  }
  // With edges A to C and B to C, two starts are found; with A to B and B to A, none. Both are
  // refused, since the walk needs one place to begin.
  if (starts.size() != 1) {
    refuse("Graph must have exactly one start node (found " + std::to_string(starts.size()) +
           " nodes with no incoming edges).");
  }

  std::vector<const Node*> chain;
  std::set<std::string> visited;
  std::string current = starts.front();
  // Each pass either adds a new id to `visited` or leaves the loop, so the walk ends. For A to B,
  // B to C, C to B it visits A, B, C and is refused on meeting B again.
  for (;;) {
    if (!visited.insert(current).second) refuse("Graph contains a cycle.");
    // The lookup cannot fail: the start comes from the checked nodes, and links to unknown ids
    // were refused earlier. The chain keeps pointers into `by_id`, which must outlive it.
    const Node& node = by_id.at(current);
    chain.push_back(&node);
    const auto links = outgoing.find(current);
    if (links == outgoing.end() || links->second.empty()) break;
    if (links->second.size() > 1) {
      refuse("Node '" + id_text(node.id) + "' has " + std::to_string(links->second.size()) +
             " outgoing edges. Phase 1 only supports a single linear path (no branching).");
    }
    current = links->second.front();
  }
  // A separate ring has no start node and so escapes the start count. With A to B, C to D and D to
  // C, the walk covers 2 of 4 nodes and the graph is refused here.
  if (chain.size() != by_id.size()) {
    refuse("Graph has " + std::to_string(by_id.size()) + " node(s) but only " +
           std::to_string(chain.size()) + " are reachable in the chain.");
  }
  return chain;
}

// A segment without a path still yields a step, with path and value both empty; any value in its
// meta is then left out.
OrderedJson segment_step(const Node& node) {
  const OrderedJson meta = platform::json_member(node.record, "meta");
  const OrderedJson path = platform::json_member(meta, "path");
  OrderedJson step{{"type", "set_field"}};
  if (path.is_null() || platform::json_as_text(path, platform::AsText::any).empty()) {
    step["path"] = "";
    step["value"] = "";
  } else {
    step["path"] = platform::json_as_text(path, platform::AsText::any);
    step["value"] = platform::member_as_text(meta, "value", platform::AsText::any);
  }
  return step;
}

// The label serves twice: "HTTP" gives the name "HTTP" and the type "http", which
// `destination_type` reads as the HTTP sender. Without a label the destination only stores.
OrderedJson endpoint_destination(const Node& node) {
  const std::string label = platform::member_as_text(node.record, "label", platform::AsText::any);
  const OrderedJson config =
      platform::json_member(platform::json_member(node.record, "meta"), "config");
  return OrderedJson{
      {"name", label.empty() ? std::string("Generated destination") : label},
      {"destination_type", label.empty() ? std::string("store_only") : platform::to_lower(label)},
      {"destination_config", config.is_object() ? config : OrderedJson::object()},
      {"enabled", true}};
}

}  // namespace

OrderedJson translate_workflow_graph(const OrderedJson& graph) {
  if (!graph.is_object()) refuse("Graph must be a dict with 'nodes' and 'edges'.");
  const OrderedJson nodes = platform::json_member(graph, "nodes");
  if (!nodes.is_array() || nodes.empty()) refuse("Graph has no nodes.");
  const OrderedJson edges = platform::json_member(graph, "edges");
  // At least one edge is required, so a graph of a single unconnected node is refused here.
  if (!edges.is_array() || edges.empty()) {
    refuse("Graph has no edges; a chain requires at least one connection.");
  }

  const std::map<std::string, Node> by_id = checked_nodes(nodes);
  std::map<std::string, int> incoming;
  const auto outgoing = checked_links(edges, by_id, incoming);
  const std::vector<const Node*> chain = walk_chain(nodes, by_id, outgoing, incoming);

  const auto has = [&](std::string_view type) {
    return std::any_of(chain.begin(), chain.end(), [&](const Node* n) { return n->type == type; });
  };
  if (!has("trigger")) refuse("Graph must contain at least one 'trigger' node.");
  if (!has("endpoint")) refuse("Graph must contain at least one 'endpoint' node.");

  std::string source_type = "manual";
  OrderedJson steps = OrderedJson::array();
  OrderedJson destinations = OrderedJson::array();
  for (const Node* node : chain) {
    if (node->type == "trigger") {
      const std::string label =
          platform::member_as_text(node->record, "label", platform::AsText::any);
      source_type = label.empty() ? std::string("manual") : platform::to_lower(label);
    } else if (node->type == "segment") {
      steps.push_back(segment_step(*node));
    } else {
      // Only endpoints get this far, because the node check refused other types. A type added to
      // `SUPPORTED_TYPES` would also land here unless it gets its own branch.
      destinations.push_back(endpoint_destination(*node));
    }
  }
  return OrderedJson{{"name", "Generated from builder graph"},
                     {"source_type", source_type},
                     {"source_config", OrderedJson::object()},
                     {"enabled", true},
                     {"deployed", false},
                     {"transformer_config", std::move(steps)},
                     {"destinations", std::move(destinations)}};
}

// The translated definition is thrown away; only the refusal matters. Exceptions of other types
// are not caught and reach the caller.
OrderedJson validate_workflow_graph(const OrderedJson& graph) {
  OrderedJson errors = OrderedJson::array();
  try {
    translate_workflow_graph(graph);
  } catch (const TranslationError& error) {
    errors.push_back(error.what());
  }
  // Braced lists are evaluated from left to right, so `errors.empty()` is read before `errors` is
  // moved from. Swapping the two entries would break "valid".
  return OrderedJson{
      {"valid", errors.empty()}, {"errors", std::move(errors)}, {"warnings", OrderedJson::array()}};
}

}  // namespace tavrin::engine
