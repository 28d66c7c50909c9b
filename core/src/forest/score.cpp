// The coefficient of determination, and the exact sum of a repeated term that
// scores nodes whose targets are all equal.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "tovrik/ml_forest.hpp"

namespace tovrik {

using std::size_t;
using std::uint64_t;

double r2_score(const std::vector<double>& y_true, const std::vector<double>& y_pred) {
  const size_t n = y_true.size();
  double ss_tot = -0.0;
  if (n > 0) {
    double s = -0.0;
    for (double v : y_true) s = s + v;
    const double mean = s / static_cast<double>(n);
    for (double v : y_true) {
      const double d = v - mean;
      ss_tot = ss_tot + d * d;
    }
  }
  const size_t m = std::min(n, y_pred.size());
  double ss_res = -0.0;
  for (size_t i = 0; i < m; ++i) {
    const double d = y_true[i] - y_pred[i];
    ss_res = ss_res + d * d;
  }
  if (ss_tot == 0.0) return ss_res == 0.0 ? 1.0 : 0.0;
  return 1.0 - ss_res / ss_tot;
}

namespace detail {
namespace {
// Binades of positive finite doubles that share one spacing: the subnormals
// join the lowest normal binade.  Spacing 2^(key - 1075).
int binade(double v) { return std::max(1, static_cast<int>(std::bit_cast<uint64_t>(v) >> 52)); }
uint64_t in_units(double v, int key) { return static_cast<uint64_t>(std::ldexp(v, 1075 - key)); }
double from_units(uint64_t u, int key) { return std::ldexp(static_cast<double>(u), key - 1075); }
}  // namespace

double repeat_sum(double q, size_t n) {
  if (n == 0) return -0.0;
  if (q == 0.0 || !std::isfinite(q)) return q;  // -0.0 + q = q, and q + q = q
  if (q < 0.0) return -repeat_sum(-q, n);       // round to nearest is symmetric
  double t = q;
  size_t k = 1;
  constexpr uint64_t TOP = uint64_t{1} << 53;  // every binade spans [2^52, 2^53) units
  while (k < n) {
    if (std::isinf(t)) return t;
    const double t1 = t + q;
    if (++k == n) return t1;
    const double t2 = t1 + q;
    if (++k == n) return t2;
    const int key = binade(t);
    if (std::isfinite(t2) && binade(t1) == key && binade(t2) == key) {
      // t1 was rounded on this binade's grid (to even on a tie), so from t1 on
      // every addition of q that stays below the binade's top adds exactly d.
      const double d = t2 - t1;
      if (d == 0.0) return t2;  // q is lost below half a spacing: the sum stays
      const uint64_t a = in_units(t2, key), du = in_units(d, key);
      // A step from v is safe while v + du + 1 <= 2^53 (then v + q < 2^53).
      if (a + du + 1 <= TOP) {
        uint64_t j = (TOP - 1 - a - du) / du + 1;
        j = std::min<uint64_t>(j, n - k);
        t = from_units(a + j * du, key);
        k += j;
        continue;
      }
    }
    t = t2;
  }
  return t;
}
}  // namespace detail

}  // namespace tovrik
