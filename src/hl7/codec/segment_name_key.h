// A segment name (at most three characters) packed into one number, so the names of many
// segments are compared as integers (internal to the codec).
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::hl7 {

inline uint32_t pack_segment_name(std::string_view name) {
  if (name.size() > 3) return 0;
  uint32_t key = static_cast<uint32_t>(name.size()) << 24;
  for (size_t i = 0; i < name.size(); ++i) {
    key |= static_cast<uint32_t>(static_cast<unsigned char>(name[i])) << (8 * (2 - i));
  }
  return key;
}

}  // namespace tavrin::hl7
