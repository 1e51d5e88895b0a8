// The route-map simulator and the transform test runner of the workbench. A route map is a match
// on the message header plus a transform (plain replacements and structured steps); the simulator
// tells whether the match accepts a sample message, applies the transform step by step with a
// trace, diffs the output against the input line by line and validates the output. The runner
// runs test cases through the simulator and contains each failing case in its own result.
//
// Pure computations on texts: no database, no state, nothing changed; safe on any thread. Every
// pattern a person wrote goes through the one bounded regex wrapper, so a hostile pattern ends its
// step or condition with an "Invalid regex: ..." remark instead of holding the request.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hl7/definitions/profile_source.h"
#include "platform/json_text.h"
#include "web/accounts/secret_masking.h"

namespace tavrin::gateway {

using platform::OrderedJson;

// A "lookupValue" step's `map`, the lookup table from a message value to its replacement: data,
// whose keys are masked as no credential names.
inline constexpr web::DataMap kLookupTable{"type", "lookupValue", "map"};

// Bad simulator input (a blank message). Path errors of the codec (`hl7::HL7PathError`) are the
// other failure; both are std::invalid_argument and the routes answer them 400 with the text.
class SimulationInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `simulate_route`: the `RouteSimulation` of payload {raw (else message), route, transform};
// `route`, when given, wins over payload.route.
// Parses see the custom profiles of `profiles` (none: the supported versions only).
OrderedJson simulate_route(const OrderedJson& payload,
                           const std::optional<OrderedJson>& route = std::nullopt,
                           const hl7::ProfileSource* profiles = nullptr);

// `run_transform_tests`: {ranAt, total, passed, failed, results} for payload {route, cases}.
// Never fails: a failing case is reported in its result.
OrderedJson run_transform_tests(const OrderedJson& payload);

// `_format_value`: "trim" (also for an empty format), "upper", "lower", "title", "digitsOnly" and
// "date" (the value read with `input_format` and written with `output_format`, left as it is when
// it does not fit); any other format leaves the value unchanged.
std::string format_value(std::string_view value, std::string_view format,
                         std::string_view input_format = "YYYYMMDD",
                         std::string_view output_format = "YYYY-MM-DD");

// Every template placeholder "{{" path "}}" (blanks around the path allowed, the path ending at
// the first "}") replaced by `value_of` its trimmed path; other text is kept as it stands.
std::string replace_placeholders(std::string_view template_text,
                                 const std::function<std::string(const std::string&)>& value_of);

// The segment a deleteSegment step names: `segment`, else the first three characters of `path`,
// upper-cased (empty when it names none).
std::string delete_segment_name(const OrderedJson& step);

// A decimal number written in full, blanks around it allowed (no hexadecimal, no infinities):
// the numeric condition tests and the analyser's check of their limits.
std::optional<double> read_decimal(std::string_view text);

}  // namespace tavrin::gateway
