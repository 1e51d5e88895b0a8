// The record of a custom profile detected on a message, with the evidence that chose it. A
// plain value; the codec's message keeps one without depending on how detection works.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tavrin::hl7 {

struct DetectionEvidence {
  std::string path;  // the rule's field path, as PID-3
  std::string type;  // "allowed_value" or "custom_field_present"
  int64_t score = 0;
};

struct DetectedProfile {
  std::string profile_id;
  std::string profile_name;
  std::string base_version;
  std::string profile_status;
  std::string review_status;
  int64_t score = 0;
  std::vector<DetectionEvidence> evidence;  // at most 8
  // {"profile_id", "profile_name", "base_version", "profile_status", "review_status", "score",
  //  "evidence": [{"path", "type", "score"}]}
  platform::OrderedJson to_json() const;
};

}  // namespace tavrin::hl7
