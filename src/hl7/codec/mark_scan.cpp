#include "hl7/codec/mark_scan.h"

namespace tavrin::hl7::scan {

namespace {

#if defined(__SSE2__)
size_t unmarked_blocks_sse2(const char* p, size_t n, char* out, char field, char repetition,
                            char component) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i f = _mm_set1_epi8(field);
  const __m128i r = _mm_set1_epi8(repetition);
  const __m128i c = _mm_set1_epi8(component);
  auto any = [&](__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, f), _mm_cmpeq_epi8(v, r))),
                        _mm_cmpeq_epi8(v, c));
  };
  size_t i = 0;
  while (i + kBlock <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(any(x), any(y))) != 0) break;
    if (out) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), y);
    }
    i += kBlock;
  }
  return i;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVRIN_HAS_AVX2_SKIP 1
// Bytes of a 32-byte vector equal to any of five characters, set to all ones.
__attribute__((target("avx2"))) inline __m256i marked_avx2(__m256i v, __m256i cr, __m256i lf,
                                                           __m256i f, __m256i r, __m256i c) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, lf)),
                      _mm256_or_si256(_mm256_cmpeq_epi8(v, f), _mm256_cmpeq_epi8(v, r))),
      _mm256_cmpeq_epi8(v, c));
}

__attribute__((target("avx2"))) inline __m256i loaded_avx2(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void stored_avx2(char* out, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

// The clean 32-byte blocks from `i` on, after a wider pass stopped at a block it could not pass.
__attribute__((target("avx2"), always_inline)) inline size_t unmarked_tail_avx2(
    const char* p, size_t i, size_t n, char* out, char field, char repetition, char component) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i f = _mm256_set1_epi8(field);
  const __m256i r = _mm256_set1_epi8(repetition);
  const __m256i c = _mm256_set1_epi8(component);
  while (i + 32 <= n) {
    const __m256i v = loaded_avx2(p + i);
    const __m256i m = marked_avx2(v, cr, lf, f, r, c);
    if (!_mm256_testz_si256(m, m)) break;
    if (out) stored_avx2(out + i, v);
    i += 32;
  }
  return i;
}

__attribute__((target("avx2"))) size_t unmarked_blocks_avx2(const char* p, size_t n, char* out,
                                                            char field, char repetition,
                                                            char component) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i f = _mm256_set1_epi8(field);
  const __m256i r = _mm256_set1_epi8(repetition);
  const __m256i c = _mm256_set1_epi8(component);
  static_assert(kBlock == 32);
  size_t i = 0;
  while (i + 128 <= n) {
    const __m256i v0 = loaded_avx2(p + i);
    const __m256i v1 = loaded_avx2(p + i + 32);
    const __m256i v2 = loaded_avx2(p + i + 64);
    const __m256i v3 = loaded_avx2(p + i + 96);
    const __m256i a = marked_avx2(v0, cr, lf, f, r, c);
    const __m256i b = marked_avx2(v1, cr, lf, f, r, c);
    const __m256i d = marked_avx2(v2, cr, lf, f, r, c);
    const __m256i e = marked_avx2(v3, cr, lf, f, r, c);
    const __m256i m = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(d, e));
    if (!_mm256_testz_si256(m, m)) break;
    if (out) {
      stored_avx2(out + i, v0);
      stored_avx2(out + i + 32, v1);
      stored_avx2(out + i + 64, v2);
      stored_avx2(out + i + 96, v3);
    }
    i += 128;
  }
  return unmarked_tail_avx2(p, i, n, out, field, repetition, component);
}

#define TAVRIN_HAS_AVX512_SKIP 1
// Bytes of a 64-byte vector equal to any of five characters, as a mask.
__attribute__((target("avx512bw"))) inline __mmask64 marked_avx512(__m512i v, __m512i cr,
                                                                   __m512i lf, __m512i f, __m512i r,
                                                                   __m512i c) {
  return _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, lf) |
         _mm512_cmpeq_epi8_mask(v, f) | _mm512_cmpeq_epi8_mask(v, r) | _mm512_cmpeq_epi8_mask(v, c);
}

// The same as the AVX2 pass, 128 bytes a step in two vectors of 64, the last blocks 32 at a time.
__attribute__((target("avx512bw,avx2"))) size_t unmarked_blocks_avx512(const char* p, size_t n,
                                                                       char* out, char field,
                                                                       char repetition,
                                                                       char component) {
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i f = _mm512_set1_epi8(field);
  const __m512i r = _mm512_set1_epi8(repetition);
  const __m512i c = _mm512_set1_epi8(component);
  size_t i = 0;
  while (i + 128 <= n) {
    const __m512i v0 = _mm512_loadu_si512(p + i);
    const __m512i v1 = _mm512_loadu_si512(p + i + 64);
    if ((marked_avx512(v0, cr, lf, f, r, c) | marked_avx512(v1, cr, lf, f, r, c)) != 0) break;
    if (out) {
      _mm512_storeu_si512(out + i, v0);
      _mm512_storeu_si512(out + i + 64, v1);
    }
    i += 128;
  }
  return unmarked_tail_avx2(p, i, n, out, field, repetition, component);
}
#endif
#endif

// A byte at a time: the form every build has, and the one the others are tested against.
size_t unmarked_blocks_plain(const char* p, size_t n, char* out, char field, char repetition,
                             char component) {
  size_t i = 0;
  while (i + kBlock <= n) {
    for (size_t k = 0; k < kBlock; ++k) {
      const char ch = p[i + k];
      if (ch == '\r' || ch == '\n' || ch == field || ch == repetition || ch == component) {
        if (out) std::memcpy(out, p, i);
        return i;
      }
    }
    i += kBlock;
  }
  if (out) std::memcpy(out, p, i);
  return i;
}

}  // namespace

std::vector<Variant> variants() {
  std::vector<Variant> found;
#if defined(TAVRIN_HAS_AVX512_SKIP)
  if (__builtin_cpu_supports("avx512bw")) found.push_back({"avx512", unmarked_blocks_avx512});
#endif
#if defined(TAVRIN_HAS_AVX2_SKIP)
  if (__builtin_cpu_supports("avx2")) found.push_back({"avx2", unmarked_blocks_avx2});
#endif
#if defined(__SSE2__)
  found.push_back({"sse2", unmarked_blocks_sse2});
#endif
  found.push_back({"plain", unmarked_blocks_plain});
  return found;
}

Skip widest_skip() { return variants().front().skip; }

}  // namespace tavrin::hl7::scan
