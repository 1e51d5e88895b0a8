// A segment name (at most three characters) packed into one number, so the names of many
// segments are compared as integers (internal to the codec).
#pragma once

#include <cstdint>
#include <span>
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

// The 0-based parent position of every segment from the packed names of a message's segments,
// -1 for none: what assign_parent_indexes answers, without building its lists.
void link_parent_segments(std::span<const uint32_t> keys, std::span<int64_t> parents);

}  // namespace tavrin::hl7
