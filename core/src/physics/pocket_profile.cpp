// The lookup of a tabulated pocket: its pieces, and the uniform grid of cells
// through which a radius finds its piece (physics/pocket.hpp).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "physics/pocket.hpp"
#include "tovrik/kinetics.hpp"

namespace tovrik {
namespace {

// The cell of radius r among `cells` cells of a grid of cells_per_length, as
// profile_piece finds it.
std::size_t cell_of(double r, double cells_per_length, std::size_t cells) {
  const std::int64_t last = static_cast<std::int64_t>(cells) - 1;
  const double c = r * cells_per_length;
  return static_cast<std::size_t>(c < static_cast<double>(last) ? static_cast<std::int64_t>(c) : last);
}

}  // namespace

PocketProfile pocket_profile(std::span<const double> knots, std::span<const double> slopes) {
  const std::size_t n = knots.size();
  if (n < 2 || slopes.size() != 3 * (n - 1))
    throw std::invalid_argument("a pocket profile has K + 1 knots and K rows of three slope "
                                "coefficients, got " + std::to_string(n) + " knots and " +
                                std::to_string(slopes.size()) + " coefficients");
  if (!(knots[0] == 0.0)) throw std::invalid_argument("a pocket profile's first knot is the centre, 0");
  for (std::size_t i = 1; i < n; ++i)
    if (!std::isfinite(knots[i]) || !(knots[i] > knots[i - 1]))
      throw std::invalid_argument("a pocket profile's knots are finite and strictly increasing");
  for (const double a : slopes)
    if (!std::isfinite(a)) throw std::invalid_argument("a pocket profile's slope coefficients are finite");
  const double r_b = knots[n - 1];
  double gap = r_b;
  for (std::size_t i = 1; i < n; ++i) gap = std::min(gap, knots[i] - knots[i - 1]);
  if (gap < std::ldexp(r_b, -20))
    throw std::invalid_argument("a pocket profile's knots lie at least r_b / 2^20 apart");

  PocketProfile t;
  t.pieces.resize(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j)
    t.pieces[j] = {knots[j], slopes[3 * j], slopes[3 * j + 1], slopes[3 * j + 2]};
  // Cells no wider than the closest knots hold one knot each, unless rounding
  // puts two in one: then cells half as wide.
  std::size_t cells = static_cast<std::size_t>(std::ceil(r_b / gap));
  for (;; cells *= 2) {
    const double per_length = static_cast<double>(cells) / r_b;
    bool one_each = true;
    for (std::size_t j = 2; j + 1 < n && one_each; ++j)
      one_each = cell_of(knots[j], per_length, cells) != cell_of(knots[j - 1], per_length, cells);
    if (one_each) {
      t.cells_per_length = per_length;
      break;
    }
  }
  // A cell's start lies in the piece after the interior knots of the cells
  // before it.
  t.cells.assign(cells, {std::numeric_limits<double>::infinity(), 0});
  std::uint64_t inside = 0;  // interior knots in the cells so far
  std::size_t j = 1;
  for (std::size_t c = 0; c < cells; ++c) {
    t.cells[c].piece = inside;
    if (j + 1 < n && cell_of(knots[j], t.cells_per_length, cells) == c) {
      t.cells[c].knot = knots[j];
      ++inside;
      ++j;
    }
  }
  return t;
}

}  // namespace tovrik
