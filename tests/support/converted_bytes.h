// Text as another character set's bytes, made straight with the C library's converter, so that
// the bytes a test sends do not come from the code under test.
#pragma once

#include <iconv.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::testing {

// `utf8` converted to `to` (a converter name: "ISO-2022-JP", "UTF-16LE", ...) as the converter
// writes it, ending in the set's initial state. Throws when the converter cannot.
inline std::string converted_bytes(std::string_view utf8, const char* to) {
  const iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no converter to this set");
  std::string out(utf8.size() * 8 + 16, '\0');
  char* source = const_cast<char*>(utf8.data());  // iconv takes, never writes, its input
  size_t source_left = utf8.size();
  char* target = out.data();
  size_t target_left = out.size();
  const size_t done = iconv(cd, &source, &source_left, &target, &target_left);
  const size_t reset = iconv(cd, nullptr, nullptr, &target, &target_left);
  iconv_close(cd);
  if (done == static_cast<size_t>(-1) || reset == static_cast<size_t>(-1)) {
    throw std::runtime_error("the text cannot be written in this set");
  }
  out.resize(out.size() - target_left);
  return out;
}

}  // namespace tavrin::testing
