#pragma once

// The pass that carries the parser over long runs of a value holding no delimiter, in each form
// the processor may be given. The parser picks the widest one the processor has, so a machine
// runs only one of them; tests run every one against the same inputs.

#include <cstddef>
#include <vector>

namespace tavrin::hl7::scan {

// How many bytes from `p` on, in whole blocks of `kBlock`, hold none of CR, LF and the three
// given delimiters; those bytes are also stored at `out` unless it is null.
using Skip = size_t (*)(const char* p, size_t n, char* out, char field, char repetition,
                        char component);
inline constexpr size_t kBlock = 32;

struct Variant {
  const char* name;
  Skip skip;
};

// Every form this build has and this processor can run, the one the parser uses first.
std::vector<Variant> variants();

}  // namespace tavrin::hl7::scan
