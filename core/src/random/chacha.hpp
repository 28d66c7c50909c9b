// The ChaCha12 block function of the random streams, computed several blocks
// side by side, once per instruction set.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace tovrik::detail {

// Fill `out` with the blocks counter, counter+1, ... (four or eight), each
// in state-word order.
void chacha12_blocks4(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[64]);
using Blocks8 = void (*)(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]);
void chacha12_blocks8_portable(const std::uint32_t key[8], std::uint64_t counter,
                               std::uint32_t out[128]);
void chacha12_blocks8_avx2(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]);
inline constexpr simd::PerIsa<Blocks8> CHACHA12_BLOCKS8{&chacha12_blocks8_portable,
                                                        &chacha12_blocks8_avx2};
// With the best instruction set of this processor.
void chacha12_blocks8(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t out[128]);

}  // namespace tovrik::detail
