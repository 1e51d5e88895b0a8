// The checks made on a parsed expression before it runs: its size and the lengths of its chains.
#include <deque>

#include "engine/expression/expression_runtime.h"

namespace tavrin::engine::detail {

namespace {

int64_t count_nodes(const Node& node) {
  int64_t own = 0;
  switch (node.kind) {
    case NodeKind::Literal:
    case NodeKind::Map:
    case NodeKind::Unsupported:
      own = 1;
      break;
    case NodeKind::Compare:
      own = 1 + static_cast<int64_t>(node.ops.size());
      break;
    case NodeKind::Call:
      own = 1 + static_cast<int64_t>(node.ops.size());
      break;
    default:
      own = 2;
  }
  for (const auto& child : node.children) own += count_nodes(*child);
  return own;
}

// Fills each node's operation and access chain lengths, children first.
void measure_chains(Node& node) {
  int64_t widest = 0;
  for (auto& child : node.children) {
    measure_chains(*child);
    widest = std::max(widest, child->op_chain);
  }
  switch (node.kind) {
    case NodeKind::Binary:
      node.op_chain = 1 + widest;
      break;
    case NodeKind::BoolChain:
      node.op_chain = static_cast<int64_t>(node.children.size()) + widest;
      break;
    case NodeKind::Compare:
      node.op_chain = static_cast<int64_t>(node.ops.size()) + widest;
      break;
    case NodeKind::Unary:
      node.op_chain = node.children[0]->op_chain;
      break;
    default:
      node.op_chain = 0;
  }
  node.access_chain = (node.kind == NodeKind::Attribute || node.kind == NodeKind::Subscript)
                          ? 1 + node.children[0]->access_chain
                          : 0;
}

}  // namespace

void static_checks(Node& root, const Limits& limits) {
  const int64_t nodes = 1 + count_nodes(root);
  if (nodes > limits.nodes) {
    throw ExpressionComplexityError("Expression exceeds maximum node count of " +
                                    std::to_string(limits.nodes));
  }
  measure_chains(root);
  std::deque<const Node*> queue{&root};
  while (!queue.empty()) {
    const Node* node = queue.front();
    queue.pop_front();
    if (node->kind == NodeKind::BoolChain &&
        static_cast<int64_t>(node->children.size()) > limits.bool_chain) {
      throw ExpressionComplexityError("Boolean operation chain exceeds maximum length of " +
                                      std::to_string(limits.bool_chain));
    }
    if (node->kind == NodeKind::Compare &&
        static_cast<int64_t>(node->ops.size()) > limits.compare_chain) {
      throw ExpressionComplexityError("Comparison chain exceeds maximum length of " +
                                      std::to_string(limits.compare_chain));
    }
    if (node->op_chain > limits.op_chain) {
      throw ExpressionComplexityError("Expression operation chain exceeds maximum length of " +
                                      std::to_string(limits.op_chain));
    }
    if (node->access_chain > limits.access_hops) {
      throw ExpressionComplexityError(
          "Attribute/subscript access chain exceeds maximum length of " +
          std::to_string(limits.access_hops));
    }
    for (const auto& child : node->children) queue.push_back(child.get());
  }
}

}  // namespace tavrin::engine::detail
