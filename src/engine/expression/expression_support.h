// Helpers shared by the evaluator, the methods and the standard functions (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/expression/expression_engine.h"

namespace tavrin::engine::detail {

// Byte offsets of every character of UTF-8 text, plus the text's end. A byte that does not
// start a valid sequence counts as one character, so no input is refused.
inline std::vector<size_t> character_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    offsets.push_back(i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t width = c < 0x80           ? 1
                   : (c >> 5) == 0x6  ? 2
                   : (c >> 4) == 0xE  ? 3
                   : (c >> 3) == 0x1E ? 4
                                      : 1;
    if (i + width > text.size()) width = 1;
    for (size_t k = 1; k < width; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        width = 1;
        break;
      }
    }
    i += width;
  }
  offsets.push_back(text.size());
  return offsets;
}

inline size_t character_count(std::string_view text) { return character_offsets(text).size() - 1; }

// Upper- or lower-cases every letter of UTF-8 text by the Unicode tables; bytes that are not
// valid UTF-8 are kept as they are, so text in another encoding is never damaged.
std::string change_case(std::string_view text, bool upper);

// Parameters of a function bound by position or by name.
struct Parameter {
  const char* name;
  bool required;
  Value default_value;
};

// The arguments in parameter order; throws ExpressionError for a missing, repeated, unknown or
// surplus argument, naming the function.
inline std::vector<Value> bind_arguments(const std::string& function, const CallArguments& args,
                                         const std::vector<Parameter>& parameters) {
  if (args.positional.size() > parameters.size()) {
    throw ExpressionError(function + "() takes at most " + std::to_string(parameters.size()) +
                          " argument(s) (" + std::to_string(args.positional.size()) + " given)");
  }
  std::vector<Value> bound(parameters.size());
  std::vector<bool> given(parameters.size(), false);
  for (size_t i = 0; i < args.positional.size(); ++i) {
    bound[i] = args.positional[i];
    given[i] = true;
  }
  for (const auto& [name, value] : args.named) {
    size_t index = parameters.size();
    for (size_t i = 0; i < parameters.size(); ++i) {
      if (name == parameters[i].name) index = i;
    }
    if (index == parameters.size()) {
      throw ExpressionError(function + "() got an unexpected keyword argument '" + name + "'");
    }
    if (given[index]) {
      throw ExpressionError(function + "() got multiple values for argument '" + name + "'");
    }
    bound[index] = value;
    given[index] = true;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (given[i]) continue;
    if (parameters[i].required) {
      throw ExpressionError(function + "() missing required argument: '" +
                            std::string(parameters[i].name) + "'");
    }
    bound[i] = parameters[i].default_value;
  }
  return bound;
}

inline const std::string& require_text(const std::string& function, const Value& value) {
  if (!value.is_text()) {
    throw ExpressionError(function + "() needs text, not " + kind_phrase(value));
  }
  return value.as_text();
}

}  // namespace tavrin::engine::detail
