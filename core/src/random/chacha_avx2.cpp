// The ChaCha12 block function eight blocks at a time in AVX2 registers.
// Compiled with -mavx2; its one entry point is called only on processors
// that have AVX2 (random/chacha.hpp).
#include <immintrin.h>

#include <cstdint>

#include "random/chacha.hpp"

namespace tovrik::detail {

// One ChaCha quarter round on eight lanes at once. The rotations by 16 and 8 are byte shuffles
// through rot16 and rot8, which must be in scope wherever the macro is used. The rotations by 12
// and 7 move bits across byte boundaries, so they use two shifts and an or.
#define TOVRIK_QR8(a, b, c, d)                                                        \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot16); \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);                             \
  b = _mm256_or_si256(_mm256_slli_epi32(b, 12), _mm256_srli_epi32(b, 20));            \
  a = _mm256_add_epi32(a, b); d = _mm256_xor_si256(d, a); d = _mm256_shuffle_epi8(d, rot8);  \
  c = _mm256_add_epi32(c, d); b = _mm256_xor_si256(b, c);                             \
  b = _mm256_or_si256(_mm256_slli_epi32(b, 7), _mm256_srli_epi32(b, 25));

// Eight blocks side by side: lane j of every vector belongs to block counter+j.
void chacha12_blocks8_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]) {
  // Rotates each 32-bit word left by 16. _mm256_shuffle_epi8 shuffles only within each 128-bit
  // half, so the pattern is repeated for both halves.
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                         2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  // The same kind of shuffle for a rotation left by 8: each byte of a word moves up one place.
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                        3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  // Aligned to 32 bytes because the _mm256_load_si256 calls below require it.
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    // The 64-bit counter wraps modulo 2^64 and fills state words 12 and 13, so a carry reaches the
    // high word. For example, counter 0xFFFFFFFF gives lane 1 lo = 0 and hi = 1.
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  // The fixed first row of the state, the same in every lane.
  const __m256i c0 = _mm256_set1_epi32(0x61707865), c1 = _mm256_set1_epi32(0x3320646E);
  const __m256i c2 = _mm256_set1_epi32(0x79622D32), c3 = _mm256_set1_epi32(0x6B206574);
#define KEY(k) _mm256_set1_epi32(static_cast<int>(key[k]))
  const __m256i n12 = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i n13 = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  __m256i x0 = c0, x1 = c1, x2 = c2, x3 = c3;
  __m256i x4 = KEY(0), x5 = KEY(1), x6 = KEY(2), x7 = KEY(3);
  __m256i x8 = KEY(4), x9 = KEY(5), x10 = KEY(6), x11 = KEY(7);
  // State words 14 and 15 start at zero.
  __m256i x12 = n12, x13 = n13, x14 = _mm256_setzero_si256(), x15 = _mm256_setzero_si256();
  // Six double rounds (a column pass, then a diagonal pass) make the twelve rounds.
  for (int r = 0; r < 6; ++r) {
    TOVRIK_QR8(x0, x4, x8, x12);
    TOVRIK_QR8(x1, x5, x9, x13);
    TOVRIK_QR8(x2, x6, x10, x14);
    TOVRIK_QR8(x3, x7, x11, x15);
    TOVRIK_QR8(x0, x5, x10, x15);
    TOVRIK_QR8(x1, x6, x11, x12);
    TOVRIK_QR8(x2, x7, x8, x13);
    TOVRIK_QR8(x3, x4, x9, x14);
  }
  // Adds the input state back word by word. Words 14 and 15 were zero on input, so they are taken
  // as they are.
  __m256i x[16] = {
      _mm256_add_epi32(x0, c0),      _mm256_add_epi32(x1, c1),      _mm256_add_epi32(x2, c2),
      _mm256_add_epi32(x3, c3),      _mm256_add_epi32(x4, KEY(0)),  _mm256_add_epi32(x5, KEY(1)),
      _mm256_add_epi32(x6, KEY(2)),  _mm256_add_epi32(x7, KEY(3)),  _mm256_add_epi32(x8, KEY(4)),
      _mm256_add_epi32(x9, KEY(5)),  _mm256_add_epi32(x10, KEY(6)), _mm256_add_epi32(x11, KEY(7)),
      _mm256_add_epi32(x12, n12),    _mm256_add_epi32(x13, n13),    x14,
      x15};
#undef KEY
  // Transpose each group of eight words so that every block is contiguous.
  for (int g = 0; g < 2; ++g) {
    // Group 0 holds state words 0-7 and group 1 holds words 8-15. Block j receives them at out +
    // 16*j + 8*g.
    const __m256i* a = x + 8 * g;
    const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(a[4], a[5]), t5 = _mm256_unpackhi_epi32(a[4], a[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(a[6], a[7]), t7 = _mm256_unpackhi_epi32(a[6], a[7]);
    // After these unpacks, u_k holds four consecutive words of block k in its low half and of
    // block k+4 in its high half.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
#define store(block, v) \
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (block) + 8 * g), (v))
    // Selector 0x20 joins the low halves of u_k and u_(k+4), giving blocks 0-3. Selector 0x31
    // joins the high halves, giving blocks 4-7.
    store(0, _mm256_permute2x128_si256(u0, u4, 0x20));
    store(1, _mm256_permute2x128_si256(u1, u5, 0x20));
    store(2, _mm256_permute2x128_si256(u2, u6, 0x20));
    store(3, _mm256_permute2x128_si256(u3, u7, 0x20));
    store(4, _mm256_permute2x128_si256(u0, u4, 0x31));
    store(5, _mm256_permute2x128_si256(u1, u5, 0x31));
    store(6, _mm256_permute2x128_si256(u2, u6, 0x31));
    store(7, _mm256_permute2x128_si256(u3, u7, 0x31));
#undef store
  }
}

#undef TOVRIK_QR8

}  // namespace tovrik::detail
