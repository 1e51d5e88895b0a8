// MSH-12 as the catalog's normalize_version reads it, for the parse and validation of every
// message (internal to the codec).
#pragma once

#include <string>
#include <string_view>

#include "hl7/definitions/catalog.h"

namespace tavrin::hl7 {

// The same answer as normalize_version(text). The same few version texts come with every
// message, so the calling thread keeps its last answer when nothing but the text decides it (a
// supported version written as it is); any other text is read afresh, since a profile id's
// answer depends on the profile store. The reference is good until the thread's next call.
inline const std::string& normalized_message_version(std::string_view text) {
  struct Last {
    std::string text;
    std::string normalized;
    bool kept = false;
  };
  thread_local Last last;
  if (last.kept && text == last.text) return last.normalized;
  last.normalized = normalize_version(text);
  last.text.assign(text);
  last.kept = text == last.normalized && is_supported_version(last.normalized);
  return last.normalized;
}

}  // namespace tavrin::hl7
