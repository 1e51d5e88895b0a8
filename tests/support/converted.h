// Bytes of a text in another character set, made by the C library's converter (iconv) on its own,
// so that a test's bytes do not come from the code under test.
#pragma once

#include <iconv.h>

#include <stdexcept>
#include <string>

namespace tavrin::testing {

// `text` (in `from`) written in `to`, as iconv names them, ending in the set's initial state (the
// shift or escape back that a stateful set such as ISO-2022-JP writes last); throws when either
// is unknown or a character cannot be written.
inline std::string converted(const std::string& text, const char* to, const char* from = "UTF-8") {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no set ") + to);
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* at = out.data();
  size_t out_left = out.size();
  const size_t done = ::iconv(cd, &in, &in_left, &at, &out_left);
  const size_t reset = ::iconv(cd, nullptr, nullptr, &at, &out_left);
  ::iconv_close(cd);
  if (done == static_cast<size_t>(-1) || reset == static_cast<size_t>(-1)) {
    throw std::runtime_error(std::string("not in ") + to);
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace tavrin::testing
