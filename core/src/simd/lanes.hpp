// The instruction sets the lane kernels are compiled for, and which of them
// this processor runs.
#pragma once

#include <vector>

namespace tovrik::detail {

// Every lane kernel is compiled twice from one source: for any x86-64, and
// for processors with AVX2.  Both give the same bits.
enum class LaneIsa { portable, avx2 };

inline bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

inline LaneIsa best_lane_isa() { return has_avx2() ? LaneIsa::avx2 : LaneIsa::portable; }

// Every instruction set this processor runs the lane kernels with.
inline std::vector<LaneIsa> runnable_lane_isas() {
  std::vector<LaneIsa> isas = {LaneIsa::portable};
  if (has_avx2()) isas.push_back(LaneIsa::avx2);
  return isas;
}

inline const char* lane_isa_name(LaneIsa isa) { return isa == LaneIsa::avx2 ? "avx2" : "portable"; }

}  // namespace tovrik::detail
