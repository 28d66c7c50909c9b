#include "walks/cell_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "walks/plain_force.hpp"

namespace tovrik {

using physics::HostRules;
using physics::round_half_away;
using physics::Vec3;

// Why no contributing crowder is ever missed.  Let u = 2^-53, L = |box_l|, A
// the largest crowder coordinate magnitude and W the largest walker coordinate
// the cells accept (`reach_`).  Per axis the walk computes d = p - c, then
// d - round(d/L)·L; whatever integer k the rounding picks, the result lies
// within 5u(W + A + L) of the exact p - c - kL, whose magnitude is at least the
// exact nearest-image distance along that axis.  A crowder passing r2 < rc2 is
// therefore within rc(1 + 2u) + 2^-536 (underflow) + 10u(W + A + L) of the
// walker's nearest image.  The coarse displacements of the cells (positions
// folded into the box, images shifted by a box) are off by at most
// 20u(W + A + L) per axis.  The cutoff radius below adds a margin of
// 2^-40 (W + A + L) + 2^-500, over 400 times all of these errors, so a crowder
// that can contribute always passes the coarse test against that radius.
// Cells are no narrower than the list radius (cutoff + skin), so such a
// crowder lies in one of the 27 cells around the walker, at the image those
// cells give.  A neighbour list collected within the list radius of a
// reference position therefore holds every crowder able to contribute at any
// position less than the skin away, at the one image (the list radius is below
// half a box) within the cutoff of that position.
//
// The list evaluates its crowders with the walk's arithmetic but with the
// rounded image count m of the list instead of round(d / box_l): if either
// computation finds r2 < rc2, the walker is within the cutoff (at most a
// third of a box) of that image, d / box_l lies within 0.34 of ±m, the walk
// rounds to it, and both give the same bits; otherwise neither contributes.

CrowderIndex::CrowderIndex(const Scenario& scenario, std::size_t min_crowders) : s_(&scenario) {
  const std::size_t count = scenario.crowders.size();
  if (count == 0 || count < min_crowders ||
      count >= std::numeric_limits<std::uint32_t>::max())
    return;
  const double box = std::fabs(scenario.box_l);
  if (!(std::isfinite(box) && box > 0.0)) return;
  const physics::Wca<double> k = detail::wca_terms(scenario);
  if (!std::isfinite(k.rc2)) return;
  double extent = 0.0;
  for (const Crowder& c : scenario.crowders)
    for (double v : c) {
      if (!std::isfinite(v)) return;
      extent = std::fmax(extent, std::fabs(v));
    }
  const double reach = 0x1p20 * (box + extent);
  const double span = (reach + extent) + box;
  if (!(span < 0x1p500)) return;
  const double margin = 0x1p-40 * span + 0x1p-500;
  const double cutoff = std::sqrt(k.rc2) * (1.0 + 0x1p-40) + margin;
  // A skin of half the cutoff lets a walker keep its list for many steps at
  // well-resolved time steps, while a list seldom outgrows one vector of four
  // (about 2.5 crowders on a lattice of spacing 2 sigma).
  const double skin = std::fmax(0.0, std::fmin(0.5 * cutoff, box / 3.001 - cutoff));
  const double list_radius = cutoff + skin;
  const double fit = std::floor(box / list_radius);
  if (!(fit >= 3.0)) return;
  // Cells no smaller than the list radius, and not many more than crowders.
  std::size_t n = 3;
  const double most = std::fmin(fit, 1024.0);
  while (static_cast<double>(n + 1) <= most &&
         (n + 1) * (n + 1) * (n + 1) <= std::max<std::size_t>(27, 64 * count))
    ++n;

  box_ = box;
  inv_box_ = 1.0 / box;
  inv_cell_ = static_cast<double>(n) / box;
  n_ = n;  // fold() reads it
  try {
    std::vector<std::uint32_t> start(n * n * n + 1, 0);
    std::vector<Entry> entries(count);
    std::vector<std::uint32_t> cell_of(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Crowder& c = scenario.crowders[i];
      double folded[3];
      std::size_t cell[3];
      for (int a = 0; a < 3; ++a) fold(c[a], folded[a], cell[a]);
      cell_of[i] = static_cast<std::uint32_t>((cell[0] * n + cell[1]) * n + cell[2]);
      entries[i] = {folded[0], folded[1], folded[2], static_cast<std::uint32_t>(i)};
      ++start[cell_of[i] + 1];
    }
    for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    std::vector<Entry> sorted(count);
    for (std::size_t i = 0; i < count; ++i) sorted[next[cell_of[i]]++] = entries[i];
    cell_start_ = std::move(start);
    entries_ = std::move(sorted);
  } catch (const std::bad_alloc&) {
    n_ = 0;  // inactive: the plain loop needs no memory
    cell_start_.clear();
    entries_.clear();
    return;
  }
  reach_ = reach;
  cutoff_r2_ = (cutoff * cutoff) * (1.0 + 0x1p-40);
  list_r2_ = (list_radius * list_radius) * (1.0 + 0x1p-40);
  skin2_ = (skin * skin) * (1.0 - 0x1p-40);
  wca_ = k;
}

void CrowderIndex::fold(double v, double& folded, std::size_t& cell) const {
  folded = v - std::floor(v * inv_box_) * box_;
  const double c = std::floor(folded * inv_cell_);
  cell = c <= 0.0 ? 0 : c >= static_cast<double>(n_ - 1) ? n_ - 1 : static_cast<std::size_t>(c);
}

template <class Visit>
bool CrowderIndex::visit_near(double x, double y, double z, Visit&& visit) const {
  if (n_ == 0 || !(std::fabs(x) <= reach_ && std::fabs(y) <= reach_ && std::fabs(z) <= reach_))
    return false;  // also for a NaN coordinate
  const std::size_t n = n_;
  const double p[3] = {x, y, z};
  // Per axis, the three neighbouring cells and the walker's folded coordinate
  // as seen from each (shifted by a box where the neighbour wraps around).
  std::size_t cells[3][3];
  double seen[3][3];
  for (int a = 0; a < 3; ++a) {
    double folded;
    std::size_t c;
    fold(p[a], folded, c);
    cells[a][0] = c == 0 ? n - 1 : c - 1;
    seen[a][0] = c == 0 ? folded + box_ : folded;
    cells[a][1] = c;
    seen[a][1] = folded;
    cells[a][2] = c == n - 1 ? 0 : c + 1;
    seen[a][2] = c == n - 1 ? folded - box_ : folded;
  }
  // Along z, neighbours that are consecutive cells seen from the same place
  // form one run of entries.
  struct Run {
    std::size_t first, last;  // cells first .. last-1
    double z;
  } runs[3];
  int n_runs = 0;
  for (int o = 0; o < 3; ++o) {
    if (n_runs > 0 && runs[n_runs - 1].last == cells[2][o] && runs[n_runs - 1].z == seen[2][o]) {
      ++runs[n_runs - 1].last;
    } else {
      runs[n_runs++] = {cells[2][o], cells[2][o] + 1, seen[2][o]};
    }
  }
  const Entry* entries = entries_.data();
  const std::uint32_t* start = cell_start_.data();
  for (int a = 0; a < 3; ++a) {
    const double sx = seen[0][a];
    for (int b = 0; b < 3; ++b) {
      const double sy = seen[1][b];
      const std::size_t column = (cells[0][a] * n + cells[1][b]) * n;
      for (int r = 0; r < n_runs; ++r) {
        const double sz = runs[r].z;
        const std::uint32_t end = start[column + runs[r].last];
        for (std::uint32_t j = start[column + runs[r].first]; j < end; ++j) {
          const Entry& e = entries[j];
          if (!visit(sx - e.x, sy - e.y, sz - e.z, e)) return false;
        }
      }
    }
  }
  return true;
}

namespace {

struct Hit {
  std::uint32_t id;
  Vec3<double> f;
};

// Adds the contributions to f in crowder-list order.
void add_in_list_order(Hit* hits, int n_hits, double f[3]) {
  for (int i = 1; i < n_hits; ++i) {
    const Hit h = hits[i];
    int j = i;
    for (; j > 0 && hits[j - 1].id > h.id; --j) hits[j] = hits[j - 1];
    hits[j] = h;
  }
  double fx = f[0], fy = f[1], fz = f[2];
  for (int i = 0; i < n_hits; ++i) {
    fx = fx + hits[i].f.x;
    fy = fy + hits[i].f.y;
    fz = fz + hits[i].f.z;
  }
  f[0] = fx;
  f[1] = fy;
  f[2] = fz;
}

}  // namespace

bool CrowderIndex::force_at(double x, double y, double z, double f[3]) const {
  constexpr int MAX_HITS = 64;
  Hit hits[MAX_HITS];
  int n_hits = 0;
  const Crowder* crowders = s_->crowders.data();
  const Vec3<double> p{x, y, z};
  const bool complete = visit_near(x, y, z, [&](double ex, double ey, double ez, const Entry& e) {
    if (physics::norm2(Vec3<double>{ex, ey, ez}) >= cutoff_r2_) return true;
    const Crowder& c = crowders[e.id];
    const Vec3<double> d = physics::separation<HostRules>(p, {c[0], c[1], c[2]}, s_->box_l);
    const double r2 = physics::norm2(d);
    if (!HostRules::acts(r2, wca_.rc2)) return true;
    if (n_hits == MAX_HITS) return false;
    hits[n_hits++] = {e.id, physics::wca_force(d, r2, wca_)};
    return true;
  });
  if (!complete) return false;
  add_in_list_order(hits, n_hits, f);
  return true;
}

int CrowderIndex::collect(double x, double y, double z, Image images[LIST_CAPACITY]) const {
  int count = 0;
  const double list_r2 = list_r2_;
  const double box = box_;
  const double inv_box = inv_box_;
  const Crowder* crowders = s_->crowders.data();
  const bool complete = visit_near(x, y, z, [&](double ex, double ey, double ez, const Entry& e) {
    if (physics::norm2(Vec3<double>{ex, ey, ez}) >= list_r2) return true;
    if (count == LIST_CAPACITY) {
      count = CROWDED;
      return false;
    }
    // The image the cells found is c + m·box, m an integer; the coarse
    // displacement is within a tiny fraction of a box of p - c - m·box.
    // Where it matters the walk's d / box_l rounds to m (with the sign of
    // box_l), whose product with box_l is m·|box_l| rounded once; for m = 0
    // the walk subtracts a zero, which -0.0 stands for bit for bit.
    const Crowder& c = crowders[e.id];
    const double d[3] = {ex, ey, ez}, p[3] = {x, y, z};
    double shift[3];
    for (int a = 0; a < 3; ++a) {
      const double m = round_half_away(((p[a] - c[a]) - d[a]) * inv_box);
      shift[a] = m == 0.0 ? -0.0 : m * box;
    }
    images[count++] = {c[0], c[1], c[2], shift[0], shift[1], shift[2], e.id};
    return true;
  });
  if (!complete && count != CROWDED) return NO_LIST;
  // Crowder-list order, so that the forces add up in it.
  for (int i = 1; i < count; ++i) {
    const Image im = images[i];
    int j = i;
    for (; j > 0 && images[j - 1].id > im.id; --j) images[j] = images[j - 1];
    images[j] = im;
  }
  return count;
}

}  // namespace tovrik
