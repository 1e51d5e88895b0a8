// The transform analyser of the workbench: reviews a route map (its match rules, its overlaps
// with the other route maps of the engine, its text rules and structured steps) without running
// it, and grades it with a score and a status. Holds no state; safe on any thread.
#pragma once

#include <stdexcept>

#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// Input whose shape cannot be read (match rules that are not a map, a step that is not an
// object, ...); the route answers 400 with the text.
class AnalysisInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `analyze_transform`: the `TransformAnalysis` {status, score, errors, warnings, findings} of
// input {route, transform, match, existingRoutes}.
OrderedJson analyze_transform(const OrderedJson& input);

}  // namespace tavrin::gateway
