// The ChaCha12 block function four blocks at a time in SSE2 registers (any
// x86-64), and eight blocks as two such passes.
#include <emmintrin.h>

#include <cstdint>

#include "random/chacha.hpp"

namespace tovrik::detail {
namespace {

inline __m128i rotl(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

#define TOVRIK_QR(a, b, c, d)                   \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl(d, 16); \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl(b, 12); \
  a = _mm_add_epi32(a, b); d = _mm_xor_si128(d, a); d = rotl(d, 8);  \
  c = _mm_add_epi32(c, d); b = _mm_xor_si128(b, c); b = rotl(b, 7);

}  // namespace

// Four blocks side by side: lane j of every vector belongs to block counter+j.
void chacha12_blocks4(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[64]) {
  __m128i in[16];
  in[0] = _mm_set1_epi32(0x61707865);
  in[1] = _mm_set1_epi32(0x3320646E);
  in[2] = _mm_set1_epi32(0x79622D32);
  in[3] = _mm_set1_epi32(0x6B206574);
  for (int k = 0; k < 8; ++k) in[4 + k] = _mm_set1_epi32(static_cast<int>(key[k]));
  std::uint32_t lo[4], hi[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  in[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  in[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  in[14] = _mm_setzero_si128();
  in[15] = _mm_setzero_si128();
  __m128i x[16];
  for (int k = 0; k < 16; ++k) x[k] = in[k];
  for (int r = 0; r < 6; ++r) {
    TOVRIK_QR(x[0], x[4], x[8], x[12]);
    TOVRIK_QR(x[1], x[5], x[9], x[13]);
    TOVRIK_QR(x[2], x[6], x[10], x[14]);
    TOVRIK_QR(x[3], x[7], x[11], x[15]);
    TOVRIK_QR(x[0], x[5], x[10], x[15]);
    TOVRIK_QR(x[1], x[6], x[11], x[12]);
    TOVRIK_QR(x[2], x[7], x[8], x[13]);
    TOVRIK_QR(x[3], x[4], x[9], x[14]);
  }
  // Transpose 4x4 groups so that each block's words land contiguously.
  for (int g = 0; g < 4; ++g) {
    __m128i a = _mm_add_epi32(x[4 * g + 0], in[4 * g + 0]);
    __m128i b = _mm_add_epi32(x[4 * g + 1], in[4 * g + 1]);
    __m128i c = _mm_add_epi32(x[4 * g + 2], in[4 * g + 2]);
    __m128i d = _mm_add_epi32(x[4 * g + 3], in[4 * g + 3]);
    __m128i t0 = _mm_unpacklo_epi32(a, b);  // a0 b0 a1 b1
    __m128i t1 = _mm_unpacklo_epi32(c, d);  // c0 d0 c1 d1
    __m128i t2 = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    __m128i t3 = _mm_unpackhi_epi32(c, d);  // c2 d2 c3 d3
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0 * 4 + g, _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(o + 1 * 4 + g, _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(o + 2 * 4 + g, _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(o + 3 * 4 + g, _mm_unpackhi_epi64(t2, t3));
  }
}

#undef TOVRIK_QR

void chacha12_blocks8_portable(const std::uint32_t key[8], std::uint64_t counter,
                               std::uint32_t out[128]) {
  chacha12_blocks4(key, counter, out);
  chacha12_blocks4(key, counter + 4, out + 64);
}

}  // namespace tovrik::detail
