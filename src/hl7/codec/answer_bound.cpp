/*
 * Scans the text once, adding one per delimiter or line break to a starting 1, so "a|b^c" gives 3
 * and empty text 1.
 */
#include "hl7/codec/answer_bound.h"

#include <string>

namespace tavrin::hl7 {

size_t count_message_values(std::string_view text) {
  std::string delimiters = "|^~&";
  if (text.size() >= 8 && text.starts_with("MSH")) {
    delimiters = std::string{text[3], text[4], text[5], text[7]};
  }
  size_t count = 1;
  for (char c : text) {
    if (c == '\r' || c == '\n' || delimiters.find(c) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace tavrin::hl7
