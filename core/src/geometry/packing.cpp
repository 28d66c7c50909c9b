#include "tovrik/packing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "tovrik/rng.hpp"
#include "tovrik/stop.hpp"

namespace tovrik {

namespace {

constexpr double FOUR_PI_OVER_3 = 4.1887902047863905;

}  // namespace

double min_image_d2(const Crowder& a, const Crowder& b, double box, double inv_box) {
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    double d = a[k] - b[k];
    d = d - std::nearbyint(d * inv_box) * box;
    d2 = d2 + d * d;
  }
  return d2;
}

SphereGrid::SphereGrid(double box_l, double reach, std::size_t capacity)
    : box_(std::fabs(box_l)), inv_box_(1.0 / std::fabs(box_l)), n_(1) {
  // Cells a hair wider than the reach, so that rounding in the folding of a
  // centre never moves a sphere within reach beyond the neighbouring cells;
  // not many more cells than spheres.
  const double fit = reach > 0.0 ? std::floor(box_ / (reach * (1.0 + 0x1p-30))) : 1024.0;
  std::size_t n = 1;
  const double most = std::fmin(fit, 1024.0);
  const std::size_t cells_cap = std::max<std::size_t>(27, 2 * capacity);
  while (static_cast<double>(n + 1) <= most && (n + 1) * (n + 1) * (n + 1) <= cells_cap) ++n;
  n_ = n < 3 ? 1 : n;
  cell_scale_ = static_cast<double>(n_) * inv_box_;
  head_.assign(n_ * n_ * n_, NONE);
  filed_.assign(capacity, Filed{0.0, 0.0, 0.0, NONE});
}

void SphereGrid::insert(const Crowder& centre, std::uint32_t id) {
  const Crowder f{fold(centre[0]), fold(centre[1]), fold(centre[2])};
  const std::size_t cell = n_ < 3 ? 0 : (cell_of(f[0]) * n_ + cell_of(f[1])) * n_ + cell_of(f[2]);
  filed_[id] = {f[0], f[1], f[2], head_[cell]};
  head_[cell] = id;
}

namespace {

// Random sequential addition, largest spheres first.
//
// A sphere's centre is drawn uniformly from a region known to hold all the
// room left for it, and drawn again while it overlaps a sphere placed (or
// comes too close to the origin).  At first the region is the whole box.
// Once draws succeed rarely, the region becomes a list of equal cubic voxels
// that leaves out those lying wholly inside the exclusion zone of one placed
// sphere j for the smallest radius r_min still to come (the ball of radius
// r_min + r_j around it, which lies inside the zone for any larger sphere):
// a voxel is drawn uniformly, then a point uniformly inside it.  The point
// is uniform over the voxels, which hold all the room left, so an accepted
// centre is uniform over that room, as with draws over the whole box.  A
// draw rejected inside a voxel that one of the rejecting spheres covers
// removes the voxel; when most voxels left are only partly covered they are
// halved along each axis and the covered halves dropped.  When no voxel is
// left there is no room for another sphere: the packing is jammed.
class Packer {
 public:
  Packer(double box, std::span<const double> radii, double smallest, std::uint64_t seed,
         double clearance)
      : box_(box), inv_box_(1.0 / box), radii_(radii), smallest_(smallest),
        clearance_(clearance), grid_(box, 2.0 * largest(radii), radii.size()),
        centres_(radii.size()), stream_(RandomStream::from_seed_at(seed, RandomStream::PACKING_BLOCK)) {}

  // Places sphere `id` (no smaller than any sphere still to come); false
  // when there is no room for it, or max_failures draws in a row found none.
  bool place(std::uint32_t id, std::uint64_t max_failures, Crowder& centre);

 private:
  using Voxel = std::array<std::uint32_t, 3>;
  // Draws per sphere placed, over a window of WINDOW spheres, beyond which
  // the voxels pay for themselves.
  static constexpr std::uint64_t WINDOW = 256, SWITCH_DRAWS = 32;
  static constexpr std::size_t MAX_VOXELS = std::size_t{1} << 25;
  static constexpr int MAX_LEVEL = 20;
  static constexpr double HALF_DIAGONAL = 0.8660254037844386;  // of a unit cube

  static double largest(std::span<const double> radii) {
    return radii.empty() ? 0.0 : *std::max_element(radii.begin(), radii.end());
  }
  // Whether a sphere of radius r may sit at p.  When it may not and voxels
  // are in use, `covered` tells whether a sphere that excludes p (or the
  // origin's clearance) excludes, for the smallest radius, the whole voxel
  // of half diagonal `half_diagonal` around `mid`.
  bool free_at(const Crowder& p, double r, const Crowder& mid, double half_diagonal,
               bool& covered) const;
  // Whether one placed sphere (or the origin's clearance) excludes, for the
  // smallest radius, every point within `half_diagonal` of c.
  bool covered(const Crowder& c, double half_diagonal) const;
  void build_voxels();
  bool subdivide();
  void poll() {
    if ((++draws_ & 0xFFFF) == 0 && StopHook::poll()) throw Interrupted();
  }

  double box_, inv_box_;
  std::span<const double> radii_;
  double smallest_;
  double clearance_;
  SphereGrid grid_;
  std::vector<Crowder> centres_;       // by sphere id, of those placed
  RandomStream stream_;
  std::vector<std::uint32_t> placed_;  // sphere ids, in the order placed
  std::uint64_t draws_ = 0;
  std::uint64_t window_draws_ = 0, window_placed_ = 0;
  bool voxels_on_ = false;
  std::vector<Voxel> voxels_;
  double side_ = 0.0;        // of a voxel at the current level
  int level_ = 0;
  bool refine_ = true;       // whether the voxels may still be halved
  std::uint64_t stale_ = 0;  // draws that neither placed nor removed since the last halving
};

bool Packer::free_at(const Crowder& p, double r, const Crowder& mid, double half_diagonal,
                     bool& covered) const {
  const Crowder origin{0.0, 0.0, 0.0};
  bool free = true;
  covered = false;
  if (clearance_ >= 0.0) {
    const double keep = r + clearance_;
    if (min_image_d2(p, origin, box_, inv_box_) < keep * keep) {
      free = false;
      if (!voxels_on_) return false;
      covered = std::sqrt(min_image_d2(mid, origin, box_, inv_box_)) + half_diagonal <
                smallest_ + clearance_;
      if (covered) return false;
    }
  }
  grid_.near(p, [&](std::uint32_t other, double d2) {
    const double contact = r + radii_[other];
    if (d2 >= contact * contact) return true;
    free = false;
    if (!voxels_on_) return false;
    covered = std::sqrt(min_image_d2(mid, centres_[other], box_, inv_box_)) + half_diagonal <
              smallest_ + radii_[other];
    return !covered;
  });
  return free;
}

bool Packer::covered(const Crowder& c, double half_diagonal) const {
  if (clearance_ >= 0.0 &&
      std::sqrt(min_image_d2(c, Crowder{0.0, 0.0, 0.0}, box_, inv_box_)) + half_diagonal <
          smallest_ + clearance_)
    return true;
  return !grid_.near(c, [&](std::uint32_t other, double d2) {
    return !(std::sqrt(d2) + half_diagonal < smallest_ + radii_[other]);
  });
}

void Packer::build_voxels() {
  // Voxels whose diagonal is the smallest radius (or the largest, when the
  // smallest spheres are points), at most 256 per axis.
  const double scale = smallest_ > 0.0 ? smallest_ : largest(radii_);
  const double m_wanted = std::ceil(box_ * 1.7320508075688772 / scale);
  const std::uint32_t m = static_cast<std::uint32_t>(std::clamp(m_wanted, 1.0, 256.0));
  const double h = box_ / m;
  const double half_diagonal = HALF_DIAGONAL * h;
  // Marks the voxels whose centre lies within `reach` of c.
  std::vector<std::uint8_t> excluded(std::size_t{m} * m * m, 0);
  auto mark = [&](const Crowder& c, double reach) {
    if (!(reach > 0.0)) return;
    std::int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = static_cast<std::int64_t>(std::floor((c[a] - reach) / h - 0.5));
      hi[a] = static_cast<std::int64_t>(std::ceil((c[a] + reach) / h - 0.5));
    }
    const std::int64_t mm = m;
    for (std::int64_t i = lo[0]; i <= hi[0]; ++i) {
      const double dx = (static_cast<double>(i) + 0.5) * h - c[0];
      const std::size_t wi = static_cast<std::size_t>(((i % mm) + mm) % mm);
      for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
        const double dy = (static_cast<double>(j) + 0.5) * h - c[1];
        const std::size_t wj = static_cast<std::size_t>(((j % mm) + mm) % mm);
        for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
          const double dz = (static_cast<double>(k) + 0.5) * h - c[2];
          if (dx * dx + dy * dy + dz * dz < reach * reach) {
            const std::size_t wk = static_cast<std::size_t>(((k % mm) + mm) % mm);
            excluded[(wi * m + wj) * m + wk] = 1;
          }
        }
      }
    }
  };
  for (const std::uint32_t q : placed_) mark(centres_[q], (smallest_ + radii_[q]) - half_diagonal);
  if (clearance_ >= 0.0) mark(Crowder{0.0, 0.0, 0.0}, (smallest_ + clearance_) - half_diagonal);
  voxels_.clear();
  for (std::uint32_t i = 0; i < m; ++i)
    for (std::uint32_t j = 0; j < m; ++j)
      for (std::uint32_t k = 0; k < m; ++k)
        if (!excluded[(std::size_t{i} * m + j) * m + k]) voxels_.push_back({i, j, k});
  voxels_on_ = true;
  side_ = h;
}

bool Packer::subdivide() {
  if (level_ >= MAX_LEVEL) return false;
  const double h = 0.5 * side_;
  const double half_diagonal = HALF_DIAGONAL * h;
  std::vector<Voxel> next;
  for (const Voxel& v : voxels_) {
    for (std::uint32_t child = 0; child < 8; ++child) {
      const Voxel c{2 * v[0] + (child >> 2), 2 * v[1] + ((child >> 1) & 1), 2 * v[2] + (child & 1)};
      const Crowder centre{(c[0] + 0.5) * h, (c[1] + 0.5) * h, (c[2] + 0.5) * h};
      if (!covered(centre, half_diagonal)) next.push_back(c);
    }
    if (next.size() > MAX_VOXELS) return false;
    poll();
  }
  voxels_ = std::move(next);
  side_ = h;
  ++level_;
  return true;
}

bool Packer::place(std::uint32_t id, std::uint64_t max_failures, Crowder& centre) {
  const double r = radii_[id];
  std::uint64_t failures = 0;  // draws over the box in a row that found no room
  for (;;) {
    poll();
    Crowder p, mid{0.0, 0.0, 0.0};
    std::size_t k = 0;
    if (!voxels_on_) {
      p = {stream_.uniform01() * box_, stream_.uniform01() * box_, stream_.uniform01() * box_};
    } else {
      if (voxels_.empty()) return false;  // no room left anywhere
      k = static_cast<std::size_t>(
          (static_cast<unsigned __int128>(stream_.draw64()) * voxels_.size()) >> 64);
      const Voxel& v = voxels_[k];
      p = {(v[0] + stream_.uniform01()) * side_, (v[1] + stream_.uniform01()) * side_,
           (v[2] + stream_.uniform01()) * side_};
      mid = {(v[0] + 0.5) * side_, (v[1] + 0.5) * side_, (v[2] + 0.5) * side_};
    }
    bool voxel_covered = false;
    if (free_at(p, r, mid, HALF_DIAGONAL * side_, voxel_covered)) {
      grid_.insert(p, id);
      centres_[id] = p;
      placed_.push_back(id);
      if (++window_placed_ == WINDOW) window_placed_ = window_draws_ = 0;
      centre = p;
      return true;
    }
    if (!voxels_on_) {
      if (++failures >= max_failures) return false;
      if (++window_draws_ >= WINDOW * SWITCH_DRAWS && (smallest_ > 0.0 || largest(radii_) > 0.0))
        build_voxels();
    } else if (voxel_covered) {
      voxels_[k] = voxels_.back();
      voxels_.pop_back();
    } else if (++stale_ > 2 * voxels_.size() + 1024) {
      // Most voxels left are only partly covered: halve them.
      if (refine_) {
        refine_ = subdivide();
        stale_ = 0;
      } else if (stale_ >= max_failures) {
        return false;
      }
    }
  }
}

}  // namespace

Packing random_packing(double box_l, std::span<const double> radii, std::uint64_t seed,
                       double clearance, std::uint64_t max_failures) {
  const double box = std::fabs(box_l);
  const std::size_t count = radii.size();
  Packing out;
  out.centres.assign(count, Crowder{0.0, 0.0, 0.0});
  // Largest first: small spheres still fit into the gaps the large ones leave.
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return radii[a] > radii[b]; });
  const double smallest = count > 0 ? radii[order[count - 1]] : 0.0;
  Packer packer(box, radii, smallest, seed, clearance);
  double volume = 0.0;
  for (const std::uint32_t id : order) {
    if (!packer.place(id, max_failures, out.centres[id])) {
      out.placed_fraction = volume / ((box * box) * box);
      return out;
    }
    const double r = radii[id];
    volume = volume + FOUR_PI_OVER_3 * ((r * r) * r);
    ++out.placed;
  }
  out.placed_fraction = volume / ((box * box) * box);
  out.complete = true;
  return out;
}

std::uint64_t overlapping_pairs(std::span<const Crowder> centres, std::span<const double> radii,
                                double box_l, std::uint64_t limit, std::uint64_t first[2]) {
  const std::size_t count = centres.size();
  const double largest = count > 0 ? *std::max_element(radii.begin(), radii.end()) : 0.0;
  SphereGrid grid(box_l, 2.0 * largest, count);
  for (std::size_t i = 0; i < count; ++i) grid.insert(centres[i], static_cast<std::uint32_t>(i));
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < count && found < limit; ++i) {
    if ((i & 0xFFFF) == 0xFFFF && StopHook::poll()) throw Interrupted();
    const double r = radii[i];
    grid.near(centres[i], [&](std::uint32_t j, double d2) {
      const double contact = r + radii[j];
      if (j > i && d2 < contact * contact) {
        if (found == 0) {
          first[0] = i;
          first[1] = j;
        }
        ++found;
      }
      return found < limit;
    });
  }
  return found;
}

void cover_counts(std::span<const Crowder> centres, std::span<const double> radii, double box_l,
                  std::span<const Crowder> points, std::uint64_t* counts) {
  const std::size_t count = centres.size();
  const double largest = count > 0 ? *std::max_element(radii.begin(), radii.end()) : 0.0;
  SphereGrid grid(box_l, largest, count);
  for (std::size_t i = 0; i < count; ++i) grid.insert(centres[i], static_cast<std::uint32_t>(i));
  for (std::size_t p = 0; p < points.size(); ++p) {
    if ((p & 0xFFFF) == 0xFFFF && StopHook::poll()) throw Interrupted();
    std::uint64_t k = 0;
    grid.near(points[p], [&](std::uint32_t j, double d2) {
      if (d2 < radii[j] * radii[j]) ++k;
      return true;
    });
    counts[p] = k;
  }
}

}  // namespace tovrik
