/*
 * Checks that a workflow graph of nodes and edges is turned into a channel definition, or refused
 * with one exact message. Small builders make the JSON: nodes and edges are assembled singly, and
 * a chain links a list of nodes in the order given. The accepted graphs are compared with the
 * definition they should give. The refused ones go through a helper that turns the thrown error
 * into text, so that a table can pair each graph with its message. The last test looks at the
 * variant that reports the same message in a result object instead of throwing.
 */
#include "engine/channels/workflow_graph_translator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::engine::testing {
namespace {

using platform::OrderedJson;

// A null label or meta leaves its key out altogether, so a test can tell an absent key from an
// empty one. Position and ports are filled in on each node, and the expected definitions hold
// neither.
OrderedJson node(OrderedJson id, OrderedJson type, OrderedJson label = nullptr,
                 OrderedJson meta = nullptr) {
  OrderedJson out{{"id", std::move(id)}, {"type", std::move(type)}};
  if (!label.is_null()) out["label"] = std::move(label);
  if (!meta.is_null()) out["meta"] = std::move(meta);
  out["position"] = {{"x", 0}, {"y", 0}};
  out["ports"] = OrderedJson::array();
  return out;
}

// Only the two node ids and the edge id vary; the port names are fixed. Passing ids as JSON keeps
// a number a number, so an edge refers to node 1 by the same type that the node itself carries.
OrderedJson edge(OrderedJson id, OrderedJson from, OrderedJson to) {
  return {{"id", std::move(id)},
          {"source", {{"nodeId", std::move(from)}, {"portId", "out"}}},
          {"target", {{"nodeId", std::move(to)}, {"portId", "in"}}}};
}

// A chain a → b → c ... over the given nodes, in order.
OrderedJson chain(const std::vector<OrderedJson>& nodes) {
  OrderedJson graph{{"nodes", OrderedJson::array()}, {"edges", OrderedJson::array()}};
  for (size_t i = 0; i < nodes.size(); ++i) {
    graph["nodes"].push_back(nodes[i]);
    // The first node gets no incoming edge, which makes it the single start of the chain. Three
    // nodes give the edges e1 (first to second) and e2 (second to third); one node gives none.
    if (i > 0) {
      graph["edges"].push_back(edge("e" + std::to_string(i), nodes[i - 1]["id"], nodes[i]["id"]));
    }
  }
  return graph;
}

// Only TranslationError is turned into text; an exception of another type escapes and fails the
// calling test. The marker for an accepted graph equals none of the expected messages, so a graph
// that wrongly passes shows up as a mismatch.
std::string refusal(const OrderedJson& graph) {
  try {
    translate_workflow_graph(graph);
  } catch (const TranslationError& error) {
    return error.what();
  }
  return "(translated)";
}

TEST(WorkflowGraph, AChainBecomesAChannelDefinitionInChainOrder) {
  // Listed out of chain order: the edges decide the order.
  OrderedJson graph = chain({node("t", "trigger", "Manual"),
                             node("s1", "segment", "Name", {{"path", "PID-5.1"}, {"value", "DOE"}}),
                             node("s2", "segment", "Empty"),
                             node("s3", "segment", "Number", {{"path", "PID-8"}, {"value", 7}}),
                             node("end", "endpoint", "File_Writer",
                                  {{"config", {{"directory", "out"}, {"password", "p"}}}})});
  // Swapping after the edges were built lists the nodes as end, s1, s2, s3, t while the edges
  // still run from t to end. A translator that followed the list order would put the wrong node
  // first.
  std::swap(graph["nodes"][0], graph["nodes"][4]);
  // The number 7 must come out as the text "7", and a segment without meta still yields a step,
  // with empty path and value. The endpoint's label is kept as the name and lower-cased for the
  // type.
  EXPECT_EQ(translate_workflow_graph(graph),
            (OrderedJson{{"name", "Generated from builder graph"},
                         {"source_type", "manual"},
                         {"source_config", OrderedJson::object()},
                         {"enabled", true},
                         {"deployed", false},
                         {"transformer_config",
                          {{{"type", "set_field"}, {"path", "PID-5.1"}, {"value", "DOE"}},
                           {{"type", "set_field"}, {"path", ""}, {"value", ""}},
                           {{"type", "set_field"}, {"path", "PID-8"}, {"value", "7"}}}},
                         {"destinations",
                          {{{"name", "File_Writer"},
                            {"destination_type", "file_writer"},
                            {"destination_config", {{"directory", "out"}, {"password", "p"}}},
                            {"enabled", true}}}}}));

  // Without labels: the manual trigger and a store-only destination; with several triggers the
  // last one in the chain names the source type; positions in the chain are free.
  const OrderedJson plain = translate_workflow_graph(
      chain({node(1, "endpoint"), node(2, "trigger", "Any"), node(3, "trigger", "LISTENER")}));
  // The chain is endpoint 1, trigger 2 "Any", trigger 3 "LISTENER", so the later trigger wins and
  // its label is lower-cased.
  EXPECT_EQ(plain["source_type"], "listener");
  EXPECT_EQ(plain["destinations"], (OrderedJson{{{"name", "Generated destination"},
                                                 {"destination_type", "store_only"},
                                                 {"destination_config", OrderedJson::object()},
                                                 {"enabled", true}}}));
  EXPECT_EQ(translate_workflow_graph(chain({node("t", "trigger"), node("e", "endpoint")}))
                .at("source_type"),
            "manual");
}

TEST(WorkflowGraph, EachRefusalHasItsOwnText) {
  const OrderedJson t = node("a", "trigger");
  const OrderedJson e = node("b", "endpoint");
  const OrderedJson s = node("c", "segment");
  // Unlike chain, this takes the edges separately, so that they can contradict the nodes: unknown
  // ids, repeats, loops or none at all.
  const auto graph = [](std::vector<OrderedJson> nodes, std::vector<OrderedJson> edges) {
    return OrderedJson{{"nodes", nodes}, {"edges", edges}};
  };
  struct Case {
    OrderedJson graph;
    std::string message;
  };
  // Several graphs break more than one rule, so the table also fixes which check speaks first:
  // repeated ids are reported although one of those nodes has the unknown type "x", and a closed
  // ring of two nodes counts as having no start, not as a cycle. Lists in messages are sorted and
  // free of repeats: split, loop, split gives 'loop', 'split'. A node without an id is named by
  // its type, or '?' without one. The self-loop on c gives c an incoming edge, leaving one start
  // and 2 of 3 nodes reachable.
  const Case cases[] = {
      {OrderedJson::array(), "Graph must be a dict with 'nodes' and 'edges'."},
      {"graph", "Graph must be a dict with 'nodes' and 'edges'."},
      {OrderedJson::object(), "Graph has no nodes."},
      {{{"nodes", OrderedJson::array()}, {"edges", {edge("e", "a", "b")}}}, "Graph has no nodes."},
      {{{"nodes", {t}}}, "Graph has no edges; a chain requires at least one connection."},
      {graph({t}, {}), "Graph has no edges; a chain requires at least one connection."},
      {graph({{{"type", "segment"}}, {{"id", nullptr}}, t}, {edge("e", "a", "a")}),
       "Node(s) missing required 'id' field: ['segment', '?']."},
      {graph({t, e, node("a", "segment"), node("b", "segment"), node("a", "x")},
             {edge("e", "a", "b")}),
       "Duplicate node id(s) in graph: ['a', 'b']."},
      {graph({t, node("x", "split"), node("y", "loop"), node("z", "split")}, {edge("e", "a", "x")}),
       "Unsupported node type(s) in graph: ['loop', 'split']. Phase 1 supports only: "
       "['endpoint', 'segment', 'trigger']."},
      {graph({t, e}, {edge("e1", "a", "z"), edge("e2", "y", "b"), edge("e3", "a", "z")}),
       "Edge references unknown node id(s): ['y', 'z']."},
      {graph({t, e}, {edge("e1", "a", "b"), {{"id", "e2"}, {"target", {{"nodeId", "b"}}}}}),
       "Edge 'e2' has missing or null source nodeId."},
      {graph({t, e}, {{{"source", {{"nodeId", "a"}}}, {"target", {{"nodeId", nullptr}}}}}),
       "Edge '?' has missing or null target nodeId."},
      {graph({t, e}, {edge("e1", "a", "b"), edge("e2", "a", "b")}),
       "Duplicate edge from 'a' \u2192 'b'."},
      {graph({t, e, s}, {edge("e1", "a", "b")}),
       "Graph must have exactly one start node (found 2 nodes with no incoming edges)."},
      {graph({t, e}, {edge("e1", "a", "b"), edge("e2", "b", "a")}),
       "Graph must have exactly one start node (found 0 nodes with no incoming edges)."},
      {graph({t, e, s}, {edge("e1", "a", "c"), edge("e2", "c", "b"), edge("e3", "b", "c")}),
       "Graph contains a cycle."},
      {graph({t, e, s}, {edge("e1", "a", "b"), edge("e2", "a", "c")}),
       "Node 'a' has 2 outgoing edges. Phase 1 only supports a single linear path (no branching)."},
      {graph({t, e, s}, {edge("e1", "a", "b"), edge("e2", "c", "c")}),
       "Graph has 3 node(s) but only 2 are reachable in the chain."},
      {chain({node("s", "segment"), e}), "Graph must contain at least one 'trigger' node."},
      {chain({t, s}), "Graph must contain at least one 'endpoint' node."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.graph), c.message) << c.graph.dump();
}

TEST(WorkflowGraph, TheCheckResultCarriesTheOneMessage) {
  EXPECT_EQ(
      validate_workflow_graph(chain({node("a", "trigger"), node("b", "endpoint")})),
      (OrderedJson{
          {"valid", true}, {"errors", OrderedJson::array()}, {"warnings", OrderedJson::array()}}));
  // The refusal arrives as the single entry of the errors list, with the same wording the throwing
  // function uses for an empty object.
  EXPECT_EQ(validate_workflow_graph(OrderedJson::object()),
            (OrderedJson{{"valid", false},
                         {"errors", {"Graph has no nodes."}},
                         {"warnings", OrderedJson::array()}}));
}

}  // namespace
}  // namespace tavrin::engine::testing
