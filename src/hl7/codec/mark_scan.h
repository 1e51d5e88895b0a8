#pragma once

// The parser's look at the bytes of a message, 32 at a time: where its stops (CR, LF, the field
// character) and its counted characters (repetition, component) are, and the pass that carries it
// over long runs of a value holding none of them, in each form the processor may be given. The
// parser picks the widest form the processor has, so a machine runs only one of them; tests run
// every one against the plain form, which every build has (internal to the codec).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "hl7/codec/message.h"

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

// Every form this build has and this processor can run, the one the parser uses first and the
// plain one, a byte at a time, last.
std::vector<Variant> variants();

// The first of `variants()`, looked up once.
Skip widest_skip();

// The characters the parse stops at (CR, LF and the field character) and those it counts per
// field (repetition, component) in a block of up to 32 bytes, as masks: bit k is byte k. Each byte
// of a message is looked at once, 32 at a time, whatever the length of its values.
struct BlockMarks {
  uint32_t stops = 0;
  uint32_t repetitions = 0;
  uint32_t components = 0;

  bool operator==(const BlockMarks&) const = default;
};

// Defined here, not in a source of its own: `block` runs once for every 32 bytes the parser reads
// and must be inlined into its loop.
class MarkScanner {
 public:
  static constexpr size_t kBlock = scan::kBlock;

  explicit MarkScanner(const HL7Delimiters& d)
      : field_(d.field),
        repetition_(d.repetition),
        component_(d.component)
#if defined(__SSE2__)
        ,
        cr_v_(_mm_set1_epi8('\r')),
        lf_v_(_mm_set1_epi8('\n')),
        field_v_(_mm_set1_epi8(d.field)),
        repetition_v_(_mm_set1_epi8(d.repetition)),
        component_v_(_mm_set1_epi8(d.component))
#endif
  {
  }

  // A whole block of kBlock bytes, also stored at `out` unless it is null.
  BlockMarks block(const char* p, char* out) const {
#if defined(__SSE2__)
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if (out) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
    }
    auto stops = [&](__m128i x) {
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, cr_v_), _mm_cmpeq_epi8(x, lf_v_)),
                          _mm_cmpeq_epi8(x, field_v_));
    };
    auto mask = [](__m128i lo, __m128i hi) {
      return static_cast<uint32_t>(_mm_movemask_epi8(lo)) |
             (static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
    };
    BlockMarks b;
    b.stops = mask(stops(low), stops(high));
    b.repetitions = mask(_mm_cmpeq_epi8(low, repetition_v_), _mm_cmpeq_epi8(high, repetition_v_));
    b.components = mask(_mm_cmpeq_epi8(low, component_v_), _mm_cmpeq_epi8(high, component_v_));
    return b;
#else
    return tail(p, kBlock, out);
#endif
  }

  // The last bytes of a text, fewer than a block (or any block where SSE2 is missing).
  BlockMarks tail(const char* p, size_t n, char* out) const {
    if (out) std::memcpy(out, p, n);
    BlockMarks b;
    for (size_t k = 0; k < n; ++k) {
      const char c = p[k];
      const uint32_t bit = uint32_t{1} << k;
      if (c == '\r' || c == '\n' || c == field_) b.stops |= bit;
      if (c == repetition_) b.repetitions |= bit;
      if (c == component_) b.components |= bit;
    }
    return b;
  }

  // The last `n` bytes before `end`, fewer than a block, of a text of at least one block: the
  // whole block ending at `end` is read (and stored, over bytes already stored with the same
  // values) and the marks of the bytes before the `n` are dropped.
  BlockMarks last(const char* end, size_t n, char* out_end) const {
    BlockMarks b = block(end - kBlock, out_end ? out_end - kBlock : nullptr);
    const unsigned dropped = static_cast<unsigned>(kBlock - n);
    b.stops >>= dropped;
    b.repetitions >>= dropped;
    b.components >>= dropped;
    return b;
  }

  // How many bytes from `p` on, in whole blocks, hold none of the five characters: the long run
  // of a document value is passed over at the widest vectors the processor has (and stored at
  // `out` unless it is null, in the same pass).
  size_t unmarked_blocks(const char* p, size_t n, char* out) const {
    static const Skip skip = widest_skip();
    return skip(p, n, out, field_, repetition_, component_);
  }

 private:
  char field_;
  char repetition_;
  char component_;
#if defined(__SSE2__)
  __m128i cr_v_;
  __m128i lf_v_;
  __m128i field_v_;
  __m128i repetition_v_;
  __m128i component_v_;
#endif
};

}  // namespace tavrin::hl7::scan
