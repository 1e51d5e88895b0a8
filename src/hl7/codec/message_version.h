// MSH-12 as the catalog's normalize_version reads it, for the parse and validation of every
// message (internal to the codec).
#pragma once

#include <string>
#include <string_view>

#include "hl7/definitions/catalog.h"
#include "platform/thread_local_cache.h"

namespace tavrin::hl7 {

// The version a message names: MSH-12's first component. MSH-12 is a version identifier whose
// later components name an internationalisation ("2.5^FRA^2.11", "2.3^DEU").
inline std::string_view message_version_text(std::string_view msh12, char component) {
  return msh12.substr(0, msh12.find(component));
}

// The same answer as normalize_version(text, profiles). The same few version texts come with every
// message, so the calling thread keeps its last answer when nothing but the text decides it (a
// supported version written as it is); any other text is read afresh, since a profile id's
// answer depends on the profile store. The reference is good until the thread's next call.
inline const std::string& normalized_message_version(std::string_view text,
                                                     const ProfileSource* profiles) {
  thread_local platform::ThreadLocalCache<std::string, std::string, 1> kept;
  if (const std::string* known = kept.find(text)) return *known;
  std::string normalized = normalize_version(text, profiles);
  if (text == normalized && is_supported_version(normalized)) {
    return kept.put(text, std::move(normalized));
  }
  thread_local std::string fresh;
  fresh = std::move(normalized);
  return fresh;
}

}  // namespace tavrin::hl7
