// Syntax tree and parser of the expression language (internal to the evaluator).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expression/expression_engine.h"

namespace tavrin::engine::detail {

enum class NodeKind {
  Literal,
  Name,
  Attribute,    // children[0] object; text = attribute name
  Subscript,    // children[0] object, children[1] key
  List,         // children = items
  FixedList,    // children = items
  Map,          // children = key, value, key, value, ...
  BoolChain,    // text = "and" / "or"; children = operands
  Unary,        // text = operator; children[0]
  Binary,       // text = operator; children[0], children[1]
  Compare,      // children = operands; ops = operators
  Call,         // children[0] callee, then positional, then named values; ops = names
  Unsupported,  // text = kind of construct; children = its parts
};

struct Node {
  NodeKind kind = NodeKind::Literal;
  Value literal;
  std::string text;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::string> ops;
  size_t positional = 0;  // calls: how many children after the callee are positional
  int64_t op_chain = 0;   // filled by the static checks
  int64_t access_chain = 0;
};

// Raised for a syntax fault; the message describes it.
class SyntaxFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one whole expression. Nesting beyond a fixed bound is a syntax fault, so the parser's
// own recursion stays bounded however the text is written.
std::unique_ptr<Node> parse_expression(std::string_view text);

}  // namespace tavrin::engine::detail
