// GpuBackend end to end against the test-only driver (gpu/fake_cuda.cpp),
// which this executable links, so that the backend's dlopen("libcuda.so.1")
// finds it.  The kernels are compiled by the machine's real NVRTC; without
// one the suite is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/cuda.hpp"
#include "gpu/fake_cuda.hpp"
#include "gpu/host_kernels.hpp"
#include "tovrik/error.hpp"
#include "tovrik/gpu.hpp"
#include "tovrik/sum.hpp"

namespace {

using tovrik::MemoryBudget;
using tovrik::Scenario;
using tovrik::gpu::GpuBackend;
using tovrik::gpu::Precision;

// Reads a named counter kept by the test driver. The tests use it both for the number of calls to
// a driver entry point (such as "cuMemAllocAsync") and for state the driver tracks, such as
// "live_buffers", "unsafe_frees", "retained" or "largest_download".
long count(const char* what) { return tovrik_fake_cuda_count(what); }

// Sizes the vector from the recorded launch count first, then fills each entry by index, so the
// launches come back in the order the backend issued them.
std::vector<FakeLaunch> launches() {
  std::vector<FakeLaunch> out(tovrik_fake_cuda_launches());
  for (std::size_t i = 0; i < out.size(); ++i) tovrik_fake_cuda_launch(i, &out[i]);
  return out;
}

// Eight crowders, one at each corner of the cube with coordinates 1 and 3, inside a box of length
// 4. Many tests take the default of 30 steps from here and check that launches report `n_crowders`
// as 8.
Scenario crowded() {
  Scenario s;
  for (double x : {1.0, 3.0})
    for (double y : {1.0, 3.0})
      for (double z : {1.0, 3.0}) s.crowders.push_back({x, y, z});
  s.d0 = 0.7, s.dt = 0.01, s.steps = 30, s.box_l = 4.0, s.sigma = 1.2, s.eps = 1.0;
  return s;
}

// Per-walker values of walkers 0 .. n-1 computed directly with the
// host-compiled kernels.
template <class Real>
std::vector<Real> per_walker(const Scenario& s, std::size_t n, std::uint64_t seed) {
  std::vector<Real> flat;
  for (const auto& c : s.crowders) flat.insert(flat.end(), {Real(c[0]), Real(c[1]), Real(c[2])});
  std::vector<Real> out(n);
  // The grid is ceil(n / 1024) blocks of 1024 threads. For example, n = 2500 gives (2500 + 1023) /
  // 1024 = 3, the grid the large-batch test expects from the backend.
  const unsigned grid = static_cast<unsigned>((n + 1023) / 1024);
  // The lambda is called at once, and `if constexpr` picks the kernel from the size of Real: 8
  // bytes gives `bd_walk` and anything else gives `bd_walk_f32`. Only the chosen branch decides
  // the lambda's return type.
  const auto kernel = [] {
    if constexpr (sizeof(Real) == 8) return &bd_walk;
    else return &bd_walk_f32;
  }();
  // The arguments are in the order the test driver records for each launch, ending with the seed
  // and a walker offset of 0. The result is the values of walkers 0 .. n-1 in one pass, which the
  // backend's batched, offset launches must reproduce exactly.
  host_launch(grid, 1024u, kernel, out.data(), static_cast<const Real*>(flat.data()),
              static_cast<int>(s.crowders.size()), static_cast<int>(n), static_cast<int>(s.steps),
              Real(s.d0), Real(s.dt), Real(s.box_l), Real(s.sigma), Real(s.eps),
              static_cast<unsigned long long>(seed), 0u);
  return out;
}

// The backend's total: the per-walker values, widened to double, added along
// the fixed tree of the ensemble sum, whatever the batches and launches.
template <class Real>
double tree_total(const std::vector<Real>& v) {
  // Floats widen to double exactly. The tree sum then adds the values in an order set only by
  // their count, so a backend that splits the walkers differently still gives these same bits.
  const std::vector<double> wide(v.begin(), v.end());
  return tovrik::tree_sum(wide.data(), wide.size());
}

// The label "device VRAM" is what the budget error reports back in its `what` field.
MemoryBudget budget(std::size_t cap) { return MemoryBudget{"device VRAM", cap}; }

// A GPU error gives only its driver message, and any other error gives its full display text. The
// result is used only to explain failed assertions.
std::string error_text(const tovrik::TovrikError& e) { return e.is_gpu() ? e.as_gpu().message : e.display(); }

class GpuBackendTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite, built once on the heap from the moved result. If creation
  // fails, for example with no usable NVRTC, the reason is kept and every test of this fixture and
  // its subclasses skips with it.
  static void SetUpTestSuite() {
    auto created = GpuBackend::create();
    if (!created.ok()) {
      skip_reason_ = "no GPU backend over the fake driver: " + created.error().display();
      return;
    }
    backend_ = new GpuBackend(std::move(created.value()));
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Counters and injected behaviours are cleared before each test, so counts such as
  // "cuMemAllocAsync" start at zero and no failure armed by an earlier test fires here.
  void SetUp() override {
    if (backend_ == nullptr) GTEST_SKIP() << skip_reason_;
    tovrik_fake_cuda_reset();
    tovrik_fake_cuda_restore_defaults();
  }
  // Skips the leak checks when no backend exists, since SetUp skipped the test. Defaults are
  // restored after the checks, so slowed timings or device settings from this test do not reach
  // the next one.
  void TearDown() override {
    if (backend_ == nullptr) return;
    // Whatever happened, the call left no device memory behind, and freed
    // none that a launch still used.
    EXPECT_EQ(count("live_buffers"), 0);
    EXPECT_EQ(count("unsafe_frees"), 0);
    tovrik_fake_cuda_restore_defaults();
  }
  GpuBackend& backend() { return *backend_; }

  // Shared by every test of the fixture and its subclasses. Tests that change its launch limit set
  // it back to MAX_LAUNCH_WALKERS before asserting anything, so a failed assertion cannot leave
  // the shared backend altered.
  static GpuBackend* backend_;
  static std::string skip_reason_;
};
GpuBackend* GpuBackendTest::backend_ = nullptr;
std::string GpuBackendTest::skip_reason_;

// One walker costs 64 bytes of budget at either precision, so caps of 0, 1 and 63 are all refused.
// This holds even with 0 replicas, so the budget check comes before the path for zero walkers.
TEST_F(GpuBackendTest, BudgetBelowOneWalkerIsRefusedBeforeAnyDeviceWork) {
  for (std::size_t cap : {0, 1, 63}) {
    for (std::size_t replicas : {0, 10}) {
      for (Precision p : {Precision::F64, Precision::F32}) {
        auto r = backend().msd_tally(crowded(), replicas, 1, budget(cap), p);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is_budget());
        EXPECT_STREQ(r.error().as_budget().what, "device VRAM");
        EXPECT_EQ(r.error().as_budget().requested_bytes, 64u);
        EXPECT_EQ(r.error().as_budget().cap_bytes, cap);
      }
    }
  }
  // None of the 12 refused calls allocated device memory or launched a kernel.
  EXPECT_EQ(count("cuMemAllocAsync") + count("cuMemAlloc_v2"), 0);
  EXPECT_EQ(tovrik_fake_cuda_launches(), 0u);
}

// With zero walkers the result is +0.0 (sign bit clear). The crowders are still allocated and
// copied up once, but no kernel is launched.
TEST_F(GpuBackendTest, NoWalkersStillUploadsTheCrowders) {
  auto r = backend().msd_sum(crowded(), 0, 1, budget(64));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0.0);
  EXPECT_FALSE(std::signbit(r.value()));
  EXPECT_EQ(count("cuMemAllocAsync"), 1);
  EXPECT_EQ(count("cuMemcpyHtoDAsync_v2"), 1);
  EXPECT_EQ(tovrik_fake_cuda_launches(), 0u);
}

// Walkers per batch are cap / 64, rounded down: 64 → 1, 127 → 1, 511 → 7, 2^40 → all 20. Launches
// are then ceil(20 / per_batch): 20, 20, 3 and 1.
TEST_F(GpuBackendTest, BatchesFollowTheBudgetAndCarryTheParametersInOrder) {
  const Scenario s = crowded();
  const std::size_t n = 20;
  const std::uint64_t seed = 0xDEADBEEFCAFEull;
  const auto values = per_walker<double>(s, n, seed);
  struct Case {
    std::size_t cap, per_batch;
  } cases[] = {{64, 1}, {127, 1}, {7 * 64 + 63, 7}, {std::size_t(1) << 40, n}};
  for (const auto& c : cases) {
    tovrik_fake_cuda_reset();
    auto r = backend().msd_sum(s, n, seed, budget(c.cap));
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    EXPECT_EQ(r.value(), tree_total(values)) << c.cap;

    const auto ls = launches();
    ASSERT_EQ(ls.size(), (n + c.per_batch - 1) / c.per_batch) << c.cap;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      const FakeLaunch& l = ls[i];
      // The last batch may be short. With 7 per batch, the lengths are 7, 7 and 6.
      const std::size_t len = std::min(c.per_batch, n - i * c.per_batch);
      EXPECT_STREQ(l.kernel, "bd_walk");
      // A single block always suffices here, since no batch in these cases exceeds 1024 walkers.
      EXPECT_EQ(l.grid[0], 1u);
      EXPECT_EQ(l.grid[1] * l.grid[2], 1u);
      EXPECT_EQ(l.block[0], 1024u);
      EXPECT_EQ(l.block[1] * l.block[2], 1u);
      EXPECT_EQ(l.shared_bytes, 0u);
      // The launch goes to the null (default) stream.
      EXPECT_EQ(l.stream, nullptr);
      EXPECT_EQ(l.n_crowders, 8);
      EXPECT_EQ(l.n_walkers, static_cast<int>(len));
      EXPECT_EQ(l.steps, 30);
      EXPECT_EQ(l.d0, s.d0);
      EXPECT_EQ(l.dt, s.dt);
      EXPECT_EQ(l.box_l, s.box_l);
      EXPECT_EQ(l.sigma, s.sigma);
      EXPECT_EQ(l.eps, s.eps);
      EXPECT_EQ(l.seed, seed);
      // Each batch continues the walker numbering where the previous one stopped. This is why the
      // batched total equals the tree sum of the single host pass.
      EXPECT_EQ(l.walker_offset, i * c.per_batch);
      EXPECT_NE(l.out, ls[0].crowders);
      // The crowders are uploaded once per call, not per batch.
      EXPECT_EQ(l.crowders, ls[0].crowders);
    }
    // One host-to-device copy in all: the crowder upload. Results come back through device-to-host
    // copies, which are not counted here.
    EXPECT_EQ(count("cuMemcpyHtoDAsync_v2"), 1);
    // One zero-filled output buffer per batch, of the batch's length.
    EXPECT_EQ(count("cuMemsetD8Async"), static_cast<long>(ls.size()));
  }
}

// With a budget of 2^30 all 2500 walkers form one batch and one launch of ceil(2500 / 1024) = 3
// blocks. Two steps keep the host reference cheap.
TEST_F(GpuBackendTest, LargeBatchesRunInBlocksOf1024) {
  Scenario s = crowded();
  s.steps = 2;
  const std::size_t n = 2500;
  auto r = backend().msd_sum(s, n, 3, budget(std::size_t(1) << 30));
  ASSERT_TRUE(r.ok());
  const auto ls = launches();
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].grid[0], 3u);
  EXPECT_EQ(r.value(), tree_total(per_walker<double>(s, n, 3)));
}

// The values are chosen so that rounding to float changes them. The launch records them as double,
// so the test compares against double(float(x)). A budget of 4 * 64 gives batches of 4 for the 9
// walkers, and the loop checks every one of those launches.
TEST_F(GpuBackendTest, SinglePrecisionRunsTheFloatKernelWithRoundedInputs) {
  Scenario s = crowded();
  s.d0 = 0.1, s.dt = 0.003, s.box_l = 4.1, s.sigma = 1.3, s.eps = 0.9;
  s.crowders[0] = {0.1, 0.2, 0.3};
  const auto values = per_walker<float>(s, 9, 5);

  auto r = backend().msd_sum_f32(s, 9, 5, budget(4 * 64));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), tree_total(values));
  for (const FakeLaunch& l : launches()) {
    EXPECT_STREQ(l.kernel, "bd_walk_f32");
    EXPECT_EQ(l.d0, double(float(0.1)));
    EXPECT_EQ(l.dt, double(float(0.003)));
    EXPECT_EQ(l.box_l, double(float(4.1)));
    EXPECT_EQ(l.sigma, double(float(1.3)));
    EXPECT_EQ(l.eps, double(float(0.9)));
  }

  // The double kernel for msd_sum on the same arguments.
  tovrik_fake_cuda_reset();
  // Same scenario and seed through msd_sum: every launch must use the double kernel.
  ASSERT_TRUE(backend().msd_sum(s, 9, 5, budget(4 * 64)).ok());
  for (const FakeLaunch& l : launches()) EXPECT_STREQ(l.kernel, "bd_walk");
}

// The crowder buffer holds 3 coordinates per crowder: 2 × 3 × 8 = 48 bytes in f64 and 24 in f32.
// With no crowders it still holds one element (8 or 4 bytes) rather than nothing. Output is one
// value per walker: 3 × 8 = 24 or 3 × 4 = 12.
TEST_F(GpuBackendTest, CrowderBufferHoldsTheFlattenedCentresOrOnePlaceholder) {
  struct Case {
    const char* name;
    std::vector<tovrik::Crowder> crowders;
    Precision p;
    std::size_t crowder_bytes, out_bytes;
  } cases[] = {{"none f64", {}, Precision::F64, 8, 24},
               {"none f32", {}, Precision::F32, 4, 12},
               {"two f64", {{1, 2, 3}, {4, 5, 6}}, Precision::F64, 48, 24},
               {"two f32", {{1, 2, 3}, {4, 5, 6}}, Precision::F32, 24, 12}};
  for (const auto& c : cases) {
    tovrik_fake_cuda_reset();
    Scenario s = crowded();
    s.crowders = c.crowders;
    auto r = backend().msd_tally(s, 3, 1, budget(1 << 20), c.p);
    ASSERT_TRUE(r.ok()) << c.name;
    const auto ls = launches();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].n_crowders, static_cast<int>(c.crowders.size())) << c.name;
    EXPECT_EQ(ls[0].crowders_buffer_bytes, c.crowder_bytes) << c.name;
    EXPECT_EQ(ls[0].out_buffer_bytes, c.out_bytes) << c.name;
  }
}

// A launch limit of 3 splits the one batch of 8 into launches of 3, 3 and 2, at offsets 0, 3 and
// 6. Each launch writes further into the same output buffer, so there is one memset, and the total
// keeps every bit.
TEST_F(GpuBackendTest, ABatchBeyondOneLaunchIsSplitWithoutChangingAnyValue) {
  const Scenario s = crowded();
  const std::size_t n = 8;
  auto whole = backend().msd_sum(s, n, 11, budget(1 << 20));
  ASSERT_TRUE(whole.ok());

  tovrik_fake_cuda_reset();
  backend().set_launch_limit(3);
  auto split = backend().msd_sum(s, n, 11, budget(1 << 20));
  // Restored before the assertion below, so a failure cannot leave the shared backend limited to 3
  // walkers per launch.
  backend().set_launch_limit(tovrik::gpu::MAX_LAUNCH_WALKERS);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.value(), whole.value());

  const auto ls = launches();
  ASSERT_EQ(ls.size(), 3u);
  const int lens[] = {3, 3, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ls[i].n_walkers, lens[i]);
    EXPECT_EQ(ls[i].walker_offset, 3 * i);
    EXPECT_EQ(ls[i].out, ls[0].out + 3 * i * sizeof(double));
  }
  EXPECT_EQ(count("cuMemsetD8Async"), 1);  // one batch, one buffer
}

TEST_F(GpuBackendTest, NonFiniteWalkersAreCounted) {
  // Noise of about 1e154 per axis: the squares of some walkers overflow.
  Scenario s;
  // No crowders and zero sigma and eps leave only the noise term, scaled by a huge d0. The host
  // values decide how many walkers overflow, and the two assertions after the count ensure the run
  // mixes finite and non-finite values.
  s.d0 = 5e307, s.dt = 1.0, s.steps = 1, s.box_l = 1.0, s.sigma = 0.0, s.eps = 0.0;
  const std::size_t n = 200;
  const auto values = per_walker<double>(s, n, 2);
  std::size_t expected = 0;
  for (double v : values) expected += !std::isfinite(v);
  ASSERT_GT(expected, 0u);
  ASSERT_LT(expected, n);

  // A budget of 64 * 16 gives batches of 16, so the 200 walkers run in 13 batches. The count of
  // unstable walkers must add up across all of them.
  auto r = backend().msd_tally(s, n, 2, budget(64 * 16), Precision::F64);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().unstable, expected);

  tovrik_fake_cuda_reset();
  // Eight crowders in a small box with ordinary steps keep every walker finite in single precision
  // too.
  auto stable = backend().msd_tally(crowded(), n, 2, budget(64 * 16), Precision::F32);
  ASSERT_TRUE(stable.ok());
  EXPECT_EQ(stable.value().unstable, 0u);
}

// Each case makes one driver entry point return the given error code at a chosen call. With
// batches of 4 for 10 walkers there are three batches, so failures can land mid-run. After each
// failure no buffer may remain, and the same backend must then produce the expected total.
TEST_F(GpuBackendTest, DriverFailuresReleaseEverythingAndLeaveTheBackendUsable) {
  const Scenario s = crowded();
  const double expected = tree_total(per_walker<double>(s, 10, 4));
  struct Case {
    const char* entry;
    int after;
    int code;
    const char* message;
  } cases[] = {
      {"cuMemAllocAsync", 0, 2, "cuda driver: CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\""},
      {"cuMemcpyHtoDAsync_v2", 0, 1, "cuda driver: CUDA_ERROR_INVALID_VALUE: \"invalid argument\""},
      {"cuMemAllocAsync", 2, 2, "cuda driver: CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\""},
      {"cuMemsetD8Async", 1, 1, "cuda driver: CUDA_ERROR_INVALID_VALUE: \"invalid argument\""},
      {"cuLaunchKernel", 1, 719, "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch failure\""},
      {"cuMemcpyDtoHAsync_v2", 2, 700,
       "cuda driver: CUDA_ERROR_ILLEGAL_ADDRESS: \"an illegal memory access was encountered\""},
      {"cuStreamSynchronize", 0, 719, "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch failure\""},
      {"cuStreamQuery", 1, 719, "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch failure\""},
      {"cuCtxGetCurrent", 3, 201, "cuda driver: CUDA_ERROR_INVALID_CONTEXT: \"invalid device context\""},
  };
  for (const auto& c : cases) {
    tovrik_fake_cuda_reset();
    tovrik_fake_cuda_fail(c.entry, c.code, c.after);
    auto r = backend().msd_sum(s, 10, 4, budget(4 * 64));
    ASSERT_FALSE(r.ok()) << c.entry;
    ASSERT_TRUE(r.error().is_gpu());
    EXPECT_EQ(r.error().as_gpu().message, c.message) << c.entry;
    EXPECT_EQ(count("live_buffers"), 0) << c.entry;

    auto again = backend().msd_sum(s, 10, 4, budget(4 * 64));
    ASSERT_TRUE(again.ok()) << c.entry;
    EXPECT_EQ(again.value(), expected);
  }
}

// The launch fails with 719 and one of the two describing calls also fails. The expected text
// shows the error name still given when cuGetErrorName fails, and a fixed placeholder in quotes
// when cuGetErrorString fails.
TEST_F(GpuBackendTest, DriverErrorsAreNamedEvenWhenTheDriverCannotDescribeThem) {
  struct Case {
    const char* failing;
    const char* message;
  } cases[] = {
      {"cuGetErrorString",
       "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"<Failure when calling cuGetErrorString()>\""},
      {"cuGetErrorName", "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch failure\""},
  };
  for (const auto& c : cases) {
    tovrik_fake_cuda_reset();
    tovrik_fake_cuda_fail("cuLaunchKernel", 719, 0);
    tovrik_fake_cuda_fail(c.failing, 1, 0);
    auto r = backend().msd_sum(crowded(), 3, 1, budget(1 << 20));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as_gpu().message, c.message);
  }
}

// The run happens on a fresh thread, where the backend's context is not yet current. The call must
// succeed, so the backend sets the context current there at least once.
TEST_F(GpuBackendTest, RunsFromAnotherThreadMakeTheContextCurrentThere) {
  const Scenario s = crowded();
  const double expected = tree_total(per_walker<double>(s, 5, 8));
  tovrik::Result<double> r = 0.0;
  std::thread([&] { r = backend().msd_sum(s, 5, 8, budget(1 << 20)); }).join();
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r.value(), expected);
  EXPECT_GE(count("cuCtxSetCurrent"), 1);
}

// A stop hook that asks to stop each time it is consulted.
bool always_stop(void*) { return true; }

// The hook is polled at intervals, so waiting 60 ms first makes the first poll after a batch
// consult it. A budget of 64 gives one walker per batch. The stop arrives as a thrown Interrupted,
// not as an error result, after exactly one launch. TearDown then checks that nothing leaked.
TEST_F(GpuBackendTest, AStopRequestEndsTheRunBetweenBatches) {
  tovrik::StopHook::Scope scope(&always_stop, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the poll interval
  EXPECT_THROW(backend().msd_sum(crowded(), 6, 1, budget(64)), tovrik::Interrupted);
  EXPECT_EQ(tovrik_fake_cuda_launches(), 1u);  // stopped after the first batch
}

TEST_F(GpuBackendTest, TheTotalIsTheSameForEveryBudgetAndLaunchSize) {
  // Budgets and launch limits cut the 37 walkers differently; the total is
  // the tree sum of the per-walker values every time, to the last bit.
  const Scenario s = crowded();
  const std::size_t n = 37;
  const std::uint64_t seed = 77;
  // Indexed by `p == Precision::F32`: 0 holds the double total and 1 the float total.
  const double expected[] = {tree_total(per_walker<double>(s, n, seed)),
                             tree_total(per_walker<float>(s, n, seed))};
  for (Precision p : {Precision::F64, Precision::F32}) {
    // These caps give batches of 1, 5, 16 (since 16 * 64 + 17 still fits only 16) and all 37
    // walkers. Combined with launch limits of 1, 3 and the maximum, they cut the walkers in many
    // different ways.
    for (std::size_t cap : {std::size_t(64), std::size_t(5 * 64), std::size_t(16 * 64 + 17),
                            std::size_t(1) << 30}) {
      for (std::size_t limit : {std::size_t(1), std::size_t(3), tovrik::gpu::MAX_LAUNCH_WALKERS}) {
        backend().set_launch_limit(limit);
        auto r = backend().msd_tally(s, n, seed, budget(cap), p);
        backend().set_launch_limit(tovrik::gpu::MAX_LAUNCH_WALKERS);
        ASSERT_TRUE(r.ok()) << error_text(r.error());
        EXPECT_EQ(r.value().sum, expected[p == Precision::F32]) << cap << " " << limit;
      }
    }
  }
}

TEST_F(GpuBackendTest, LaunchesAreSizedToTakeABoundedTime) {
  // A slow device: the whole ensemble in one launch would keep it busy for
  // 0.6 s.  The launches are cut to about LAUNCH_TARGET each, measured as the
  // run goes, without changing any value.
  Scenario s = crowded();
  // With no crowders, the time a launch takes depends only on walkers × steps as the test driver
  // bills them.
  s.crowders.clear();
  s.steps = 4;
  const std::size_t n = 300000;
  // 500 ns per walker-step × 4 steps × 300000 walkers = 0.6 s for the whole ensemble in one
  // launch.
  tovrik_fake_cuda_set_ns_per_step(500.0);
  auto r = backend().msd_sum(s, n, 9, budget(std::size_t(1) << 30));
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r.value(), tree_total(per_walker<double>(s, n, 9)));

  const double target = std::chrono::duration<double>(tovrik::gpu::LAUNCH_TARGET).count();
  const auto ls = launches();
  ASSERT_GE(ls.size(), 4u);
  std::size_t next = 0;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    EXPECT_EQ(ls[i].walker_offset, next);
    // Launch sizes are whole blocks of 1024 except the last, which takes the remainder.
    EXPECT_EQ(ls[i].n_walkers % 1024 == 0 || i + 1 == ls.size(), true) << i;
    next += static_cast<std::size_t>(ls[i].n_walkers);
    EXPECT_LE(ls[i].busy_seconds, 2 * target) << "launch " << i;
    // Not needlessly short either: each launch costs a little host time.
    if (i + 1 < ls.size()) {
      // The last launch is exempt from the lower bound, since it takes only what is left.
      EXPECT_GE(ls[i].busy_seconds, target / 4) << "launch " << i;
    }
  }
  EXPECT_EQ(next, n);
}

TEST_F(GpuBackendTest, DownloadsAreCopiedInBoundedPieces) {
  // One batch of 12 MB of results comes back in pieces, so the host holds no
  // copy of a whole batch however large the device budget.
  Scenario s = crowded();
  s.crowders.clear();
  s.steps = 1;
  // 1500000 walkers × 8 bytes is the 12 MB batch. A budget of 2^30 keeps it in one batch, so any
  // splitting of the download comes from the chunk size alone.
  const std::size_t n = 1500000;
  auto r = backend().msd_sum(s, n, 4, budget(std::size_t(1) << 30));
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r.value(), tree_total(per_walker<double>(s, n, 4)));
  EXPECT_LE(count("largest_download"), static_cast<long>(tovrik::gpu::DOWNLOAD_CHUNK_BYTES));
  EXPECT_GT(count("cuMemcpyDtoHAsync_v2"), 1);
}

// Peak and current resident memory of this process, in kB.
long status_kb(const char* field) {
  // Scans lines for one that starts with the field name, then parses the number after it (`stol`
  // skips the spaces). Returns -1 when the field is absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

// The deadline read by `stop_when_due`. Each test sets it just before installing the hook.
std::chrono::steady_clock::time_point g_stop_at;
bool stop_when_due(void*) { return std::chrono::steady_clock::now() >= g_stop_at; }

TEST_F(GpuBackendTest, HostMemoryDoesNotGrowWithTheReplicaCount) {
  // Ten million batches of one walker: their spans are made one at a time.
  // (A list of them would take 160 MB before the first launch.)
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long before = status_kb("VmRSS:");
  ASSERT_GT(before, 0);
  if (status_kb("VmHWM:") > before + 1024) GTEST_SKIP() << "the peak memory cannot be reset here";
  {
    // With a budget of 64 there is one walker per batch, so 10 million batches. The run is stopped
    // after 300 ms, and the peak may grow by less than 32 MB, well below the 160 MB a full list of
    // batches would take.
    g_stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    tovrik::StopHook::Scope scope(&stop_when_due, nullptr);
    EXPECT_THROW(backend().msd_sum(crowded(), 10000000, 1, budget(64)), tovrik::Interrupted);
  }
  EXPECT_GT(tovrik_fake_cuda_launches(), 0u);
  EXPECT_LT(status_kb("VmHWM:") - before, 32 * 1024);
}

TEST_F(GpuBackendTest, InputsBeyondTheKernelInterfaceAreRefusedBeforeDeviceWork) {
  Scenario s = crowded();
  // 2^31 steps does not fit the kernel's int parameter. The refusal names the value, 2147483648.
  s.steps = std::size_t(1) << 31;
  auto r = backend().msd_sum(s, 1, 1, budget(1 << 20));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().as_gpu().message.find("2147483648"), std::string::npos);
  // 2^32 + 1 walkers is also refused, and neither call reaches device allocation.
  auto many = backend().msd_sum(crowded(), (std::size_t(1) << 32) + 1, 1, budget(1 << 20));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(count("cuMemAllocAsync") + count("cuMemAlloc_v2"), 0);
}

// Both scenarios throw InternalFailure rather than returning an error. This happens at either
// precision, before any allocation or launch.
TEST_F(GpuBackendTest, CrowdersOfTheirOwnRadiiOrRandomStartsAreRefusedBeforeDeviceWork) {
  // The kernels know one contact distance and the origin; a scenario beyond
  // them must not run as if it were the sigma walk from the origin.
  Scenario radii = crowded();
  radii.contact.assign(radii.crowders.size(), radii.sigma);
  Scenario random = crowded();
  random.start = tovrik::Start::Random;
  for (const Scenario* s : {&radii, &random})
    for (const Precision p : {Precision::F64, Precision::F32})
      EXPECT_THROW(backend().msd_tally(*s, 4, 1, budget(1 << 20), p), tovrik::InternalFailure);
  EXPECT_EQ(count("cuMemAllocAsync") + count("cuMemAlloc_v2"), 0);
  EXPECT_EQ(count("cuLaunchKernel"), 0);
}

// ---- a stop request during a launch -------------------------------------------------

class GpuBackendStop : public GpuBackendTest {};

TEST_F(GpuBackendStop, AStopDuringALaunchIsHeardAtOnceAndFreesNothingInUse) {
  // One launch of a long walk keeps the device busy for a second; the stop
  // request comes after 150 ms.  Stream-ordered releases may be queued at
  // once; without them the buffers are kept until the stream is idle.
  Scenario s = crowded();
  s.steps = 4;
  const std::size_t n = 1024;
  const double expected = tree_total(per_walker<double>(s, n, 6));
  // The backend is created once with stream-ordered pools and once without. Pools are set back to
  // 1 right after creation, so only that backend's creation sees the setting.
  for (int pools : {1, 0}) {
    tovrik_fake_cuda_set_pools(pools);
    auto created = GpuBackend::create();
    tovrik_fake_cuda_set_pools(1);
    ASSERT_TRUE(created.ok());
    GpuBackend& b = created.value();
    tovrik_fake_cuda_reset();
    // The launch of 4 steps × 1024 walkers at 1e9 / 4096 ns per walker-step keeps the device busy
    // for 1 s, against a stop at 150 ms.
    tovrik_fake_cuda_set_ns_per_step(1e9 / (4.0 * n));

    const auto t0 = std::chrono::steady_clock::now();
    g_stop_at = t0 + std::chrono::milliseconds(150);
    {
      tovrik::StopHook::Scope scope(&stop_when_due, nullptr);
      EXPECT_THROW(b.msd_sum(s, n, 6, budget(std::size_t(1) << 30)), tovrik::Interrupted);
    }
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Returning within 0.5 s shows the stop did not wait for the 1 s launch to finish.
    EXPECT_LT(waited, 0.5) << "pools " << pools;
    EXPECT_EQ(tovrik_fake_cuda_launches(), 1u);
    EXPECT_EQ(count("unsafe_frees"), 0) << "pools " << pools;
    // Without pools, the crowder and output buffers of the running launch are kept rather than
    // freed under it. That makes 2 live buffers.
    EXPECT_EQ(count("live_buffers"), pools == 1 ? 0 : 2) << "pools " << pools;

    // The next call runs after the launch left behind, and leaves nothing.
    tovrik_fake_cuda_set_ns_per_step(0.0);
    // This call succeeds with no live buffers left, so the buffers held back from the stopped run
    // were released once the device was idle.
    auto again = b.msd_sum(s, n, 6, budget(std::size_t(1) << 30));
    ASSERT_TRUE(again.ok()) << error_text(again.error());
    EXPECT_EQ(again.value(), expected);
    EXPECT_EQ(count("live_buffers"), 0) << "pools " << pools;
    EXPECT_EQ(count("unsafe_frees"), 0) << "pools " << pools;
  }
}

TEST_F(GpuBackendStop, ABackendDestroyedWithBuffersHeldWaitsForTheDevice) {
  Scenario s = crowded();
  s.steps = 4;
  tovrik_fake_cuda_set_pools(0);
  auto created = GpuBackend::create();
  tovrik_fake_cuda_set_pools(1);
  ASSERT_TRUE(created.ok());
  tovrik_fake_cuda_reset();
  // The 1024 walkers × 4 steps take 0.3 s, and the stop comes after 50 ms. The backend is then
  // destroyed at the end of the block while its buffers are still held. No unsafe frees means
  // destruction waited for the device.
  tovrik_fake_cuda_set_ns_per_step(0.3e9 / (4.0 * 1024));
  {
    GpuBackend b = std::move(created.value());
    g_stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    tovrik::StopHook::Scope scope(&stop_when_due, nullptr);
    EXPECT_THROW(b.msd_sum(s, 1024, 6, budget(std::size_t(1) << 30)), tovrik::Interrupted);
  }
  EXPECT_EQ(count("unsafe_frees"), 0);
}

// ---- construction and allocation kinds --------------------------------------------

class GpuBackendCreation : public GpuBackendTest {};

// Creation decides the allocation kind: without pools, synchronous calls; with pools,
// stream-ordered ones; if the attribute query fails, it falls back to synchronous. A budget of 2 *
// 64 splits 5 walkers into 3 batches, which with the crowders makes 4 allocations and 4 frees.
TEST_F(GpuBackendCreation, AllocationFollowsTheDevicesStreamOrderedSupport) {
  struct Case {
    int pools;
    bool query_fails;  // a driver older than 11.2 does not know the attribute
    const char* alloc;
    const char* free;
    const char* other_alloc;
  } cases[] = {{0, false, "cuMemAlloc_v2", "cuMemFree_v2", "cuMemAllocAsync"},
               {1, false, "cuMemAllocAsync", "cuMemFreeAsync", "cuMemAlloc_v2"},
               {1, true, "cuMemAlloc_v2", "cuMemFree_v2", "cuMemAllocAsync"}};
  for (const auto& c : cases) {
    tovrik_fake_cuda_set_pools(c.pools);
    if (c.query_fails) tovrik_fake_cuda_fail("cuDeviceGetAttribute:115", 1, 0);
    auto created = GpuBackend::create();
    tovrik_fake_cuda_set_pools(1);
    ASSERT_TRUE(created.ok()) << created.error().display();
    tovrik_fake_cuda_reset();
    ASSERT_TRUE(created.value().msd_sum(crowded(), 5, 1, budget(2 * 64)).ok());
    EXPECT_EQ(count(c.alloc), 4) << c.query_fails;  // crowders and three batches
    EXPECT_EQ(count(c.free), 4);
    EXPECT_EQ(count(c.other_alloc), 0);
  }
}

TEST_F(GpuBackendCreation, AFailedCreationReleasesWhatItAcquired) {
  // Baselines are read first, because the suite's shared backend already holds a retained context
  // and a module.
  const long retained = count("retained");
  const long modules = count("live_modules");
  struct Case {
    const char* entry;
    int after;
    int code;
    const char* message;
  } cases[] = {
      {"cuInit", 0, 100, "cuda driver: CUDA_ERROR_NO_DEVICE: \"no CUDA-capable device is detected\""},
      {"cuDeviceGet", 0, 101, "cuda driver: CUDA_ERROR_INVALID_DEVICE: \"invalid device ordinal\""},
      {"cuDevicePrimaryCtxRetain", 0, 2, "cuda driver: CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\""},
      {"cuDeviceGetAttribute", 0, 1, "cuda driver: CUDA_ERROR_INVALID_VALUE: \"invalid argument\""},
      {"cuModuleLoadData", 0, 218, "cuda driver: CUDA_ERROR_INVALID_PTX: \"a PTX JIT compilation failed\""},
      {"cuModuleGetFunction", 0, 500, "cuda driver: CUDA_ERROR_NOT_FOUND: \"named symbol not found\""},
      {"cuModuleGetFunction", 1, 500, "cuda driver: CUDA_ERROR_NOT_FOUND: \"named symbol not found\""},
  };
  // Each case fails one step of creation. The retained-context and module counts must return to
  // their baselines, so nothing acquired before the failing step is kept.
  for (const auto& c : cases) {
    tovrik_fake_cuda_reset();
    tovrik_fake_cuda_fail(c.entry, c.code, c.after);
    auto created = GpuBackend::create();
    ASSERT_FALSE(created.ok()) << c.entry;
    EXPECT_EQ(created.error().as_gpu().message, c.message) << c.entry;
    EXPECT_EQ(count("retained"), retained) << c.entry;
    EXPECT_EQ(count("live_modules"), modules) << c.entry;
  }
  // The two lookups, in order, on the one module.
  tovrik_fake_cuda_reset();
  {
    // A successful creation loads one module, looks up two functions, and retains one context
    // until the backend leaves this scope.
    auto created = GpuBackend::create();
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(count("cuModuleLoadData"), 1);
    EXPECT_EQ(count("cuModuleGetFunction"), 2);
    EXPECT_EQ(count("retained"), retained + 1);
  }
  EXPECT_EQ(count("retained"), retained);
  EXPECT_EQ(count("live_modules"), modules);
}

// ---- launches as wide as the device ----------------------------------------------

TEST_F(GpuBackendCreation, LaunchesFillTheDeviceAndTheRunTakesAboutTheIdealTime) {
  // A device whose waves take 60 ms however many of its blocks are busy (a
  // launch of one block takes as long as a full one), and a walk long enough
  // that a launch sized by a guess of its work would be one block.
  Scenario s = crowded();
  // 10000 steps make each walker long, while 100000 walkers make ceil(100000 / 1024) = 98 blocks
  // to spread over the device.
  s.steps = 10000;
  const std::size_t n = 100000;
  const double wave_seconds = 0.06;
  struct Case {
    int multiprocessors, blocks_each;
  } cases[] = {{8, 1}, {3, 2}};
  for (const auto& c : cases) {
    tovrik_fake_cuda_set_device(75, c.multiprocessors, c.blocks_each);
    auto created = GpuBackend::create();
    ASSERT_TRUE(created.ok()) << created.error().display();
    tovrik_fake_cuda_reset();
    // Waves of 60 ms are set only after creation and put back right after the run, so only msd_sum
    // is timed under them.
    tovrik_fake_cuda_set_waves(wave_seconds, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = created.value().msd_sum(s, n, 1, budget(std::size_t(1) << 30));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tovrik_fake_cuda_set_waves(0.0, 1);
    ASSERT_TRUE(r.ok()) << error_text(r.error());

    const unsigned width = static_cast<unsigned>(c.multiprocessors * c.blocks_each);
    const std::size_t blocks = (n + 1023) / 1024;
    // For example, 8 × 1 = 8 wide gives ceil(98 / 8) = 13 waves × 0.06 s = 0.78 s. 3 × 2 = 6 wide
    // gives 17 waves = 1.02 s.
    const double ideal = static_cast<double>((blocks + width - 1) / width) * wave_seconds;
    const auto ls = launches();
    ASSERT_FALSE(ls.empty());
    double busy = 0.0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      EXPECT_EQ(ls[i].walker_offset, next);
      next += static_cast<std::size_t>(ls[i].n_walkers);
      busy += ls[i].busy_seconds;
      // Only the end of the batch may leave part of the device idle.
      if (i + 1 < ls.size()) {
        // Every launch but the last covers at least one full wave of the device, so none leaves
        // blocks idle mid-run.
        EXPECT_GE(ls[i].grid[0], width) << "launch " << i;
      }
    }
    EXPECT_EQ(next, n);
    EXPECT_LE(busy, 2 * ideal) << ls.size() << " launches on " << width << " blocks";
    EXPECT_LE(elapsed, 2 * ideal) << ls.size() << " launches on " << width << " blocks";
  }
}

// ---- which NVRTC compiles the kernels ------------------------------------------

// The PTX ISA version in PTX text (".version 9.0" as 90), or -1.
int ptx_isa(const std::string& ptx) {
  // The leading newline is part of the pattern, so a `.version` directive on the very first line
  // is not found, and the function returns -1.
  const auto at = ptx.find("\n.version ");
  if (at == std::string::npos) return -1;
  int major = 0, minor = 0;
  if (std::sscanf(ptx.c_str() + at, "\n.version %d.%d", &major, &minor) != 2) return -1;
  return major * 10 + minor;
}

// The newest NVRTC here, the PTX ISA version it writes, and a version just
// below its own (13.0: 12.9).
struct Compiler {
  const tovrik::gpu::cuda::NvrtcLibrary* lib;
  int version;  // as the driver gives its own: 13000 for 13.0
  int isa;
  int older_major, older_minor;
  // For example, 12.9 gives 12 * 1000 + 9 * 10 = 12090, in the driver's form.
  int older_version() const { return older_major * 1000 + older_minor * 10; }
};

// Takes the front of the NVRTC list as the newest and compiles the kernel source with no options
// to learn the PTX ISA version it writes. The version just below a minor of 0 is the previous
// major's .9, otherwise the same major with the minor one less.
Compiler newest_compiler() {
  auto libs = tovrik::gpu::cuda::nvrtc_libraries();
  EXPECT_TRUE(libs.ok());
  const auto* lib = libs.value().front();
  auto ptx = tovrik::gpu::cuda::compile_ptx(
      lib->api, std::string_view(tovrik::gpu::KERNEL_SOURCE, tovrik::gpu::KERNEL_SOURCE_LEN), {});
  EXPECT_TRUE(ptx.ok());
  const bool first_minor = lib->minor == 0;
  return {lib, lib->major * 1000 + lib->minor * 10, ptx_isa(ptx.value()),
          first_minor ? lib->major - 1 : lib->major, first_minor ? 9 : lib->minor - 1};
}

TEST_F(GpuBackendCreation, KernelsAreCompiledForTheDeviceByAnNvrtcTheDriverTakes) {
  const Compiler nv = newest_compiler();
  ASSERT_GT(nv.isa, 0);
  ASSERT_FALSE(nv.lib->archs.empty()) << "this NVRTC does not list its architectures";
  // The architecture list is taken as sorted: front is the oldest, back the newest, and the middle
  // entry a device the compiler certainly knows.
  const int oldest = nv.lib->archs.front(), newest = nv.lib->archs.back();
  const int middle = nv.lib->archs[nv.lib->archs.size() / 2];
  const std::string refused = "no NVRTC found makes PTX that this driver (CUDA ";
  struct Case {
    const char* name;
    int driver, isa, device;
    int target;           // the architecture compiled for, or 0 ...
    std::string failure;  // ... for a failure that says this
  } cases[] = {
      {"a driver as new as the compiler, its own device", nv.version, nv.isa, middle, middle, ""},
      {"a device newer than the compiler knows", nv.version, nv.isa, newest + 10, newest, ""},
      {"a driver older than the compiler", nv.older_version(), nv.isa - 1, middle, 0,
       nv.lib->describe() + " is newer than the driver"},
      {"a driver that refuses the compiler's PTX", nv.version, nv.isa - 1, middle, 0,
       nv.lib->describe() + ": the driver refused its PTX for compute_" + std::to_string(middle) +
           " (cuda driver: CUDA_ERROR_UNSUPPORTED_PTX_VERSION: "},
      {"a device older than the compiler knows", nv.version, nv.isa, oldest - 1, 0,
       nv.lib->describe() + " compiles for compute_" + std::to_string(oldest) + " and newer only"},
  };
  const long retained = count("retained");
  for (const auto& c : cases) {
    // Each case sets the driver's version and the PTX ISA it accepts, then a device of the given
    // architecture. The architecture is shown as a compute capability of arch / 10 "." arch % 10.
    tovrik_fake_cuda_set_driver(c.driver, c.isa);
    tovrik_fake_cuda_set_device(c.device, 40, 1);
    tovrik_fake_cuda_reset();
    auto created = GpuBackend::create();
    if (c.target != 0) {
      ASSERT_TRUE(created.ok()) << c.name << ": " << created.error().display();
      EXPECT_EQ(count("ptx_target"), c.target) << c.name;
      EXPECT_EQ(count("ptx_version"), nv.isa) << c.name;
      continue;
    }
    ASSERT_FALSE(created.ok()) << c.name;
    const std::string m = created.error().as_gpu().message;
    // `rfind(prefix, 0) == 0` tests that the message starts with the prefix: the refusal, the
    // driver's version text and the device's compute capability.
    EXPECT_EQ(m.rfind(refused + tovrik::gpu::cuda::cuda_version_text(c.driver) +
                          ") and device (compute capability " + std::to_string(c.device / 10) +
                          "." + std::to_string(c.device % 10) + ") take: ",
                      0),
              0u)
        << c.name << ": " << m;
    EXPECT_NE(m.find(c.failure), std::string::npos) << c.name << ": " << m;
    EXPECT_NE(m.find("Install an NVRTC no newer than CUDA"), std::string::npos) << m;
    EXPECT_EQ(count("retained"), retained) << c.name;
  }
}

// A second NVRTC for the test below: the one installed here, reporting an
// older version and writing an older PTX ISA version into its PTX.
const tovrik::gpu::cuda::NvrtcApi* g_real_nvrtc = nullptr;
// Holds the older ISA as "major.minor" text, ready to put into the `.version` line.
std::string g_older_isa;  // "8.9"
// Holds the rewritten PTX from the size query until the PTX itself is requested on the same
// thread.
thread_local std::string t_older_ptx;

// Fetches the real PTX from the real NVRTC and replaces the value of its `.version` line with the
// older ISA text. Assigning through `c_str()` stops at the first NUL, dropping the terminator the
// real size counted, so the size reported adds 1 back.
tovrik::gpu::cuda::nvrtcResult older_ptx_size(tovrik::gpu::cuda::nvrtcProgram p, std::size_t* size) {
  std::size_t n = 0;
  if (auto r = g_real_nvrtc->nvrtcGetPTXSize(p, &n)) return r;
  std::string ptx(n, '\0');
  if (auto r = g_real_nvrtc->nvrtcGetPTX(p, ptx.data())) return r;
  // 10 is the length of "\n.version ". The replacement runs from there up to the end of that line.
  const auto at = ptx.find("\n.version ") + 10;
  ptx.replace(at, ptx.find('\n', at) - at, g_older_isa);
  t_older_ptx = ptx.c_str();
  *size = t_older_ptx.size() + 1;
  return 0;
}

// Copies the text stored by `older_ptx_size`, including its NUL, so it relies on the size query
// having run first on this thread.
tovrik::gpu::cuda::nvrtcResult older_ptx(tovrik::gpu::cuda::nvrtcProgram, char* out) {
  std::memcpy(out, t_older_ptx.c_str(), t_older_ptx.size() + 1);
  return 0;
}

TEST_F(GpuBackendCreation, AnOlderNvrtcServesWhereTheNewestDoesNot) {
  namespace cuda = tovrik::gpu::cuda;
  const Compiler nv = newest_compiler();
  ASSERT_GT(nv.isa, 1);
  // A copy of the newest library with a new path, a lower version, and PTX hooks that report the
  // older ISA. The compiler itself is the same one.
  cuda::NvrtcLibrary older = *nv.lib;
  older.path = "older/libnvrtc.so";
  older.major = nv.older_major;
  older.minor = nv.older_minor;
  older.api.nvrtcGetPTXSize = &older_ptx_size;
  older.api.nvrtcGetPTX = &older_ptx;
  g_real_nvrtc = &nv.lib->api;
  const int older_isa = nv.isa - 1;
  g_older_isa = std::to_string(older_isa / 10) + "." + std::to_string(older_isa % 10);
  // Newest first, so the newest NVRTC is tried before the older one.
  const std::vector<const cuda::NvrtcLibrary*> compilers = {nv.lib, &older};

  auto driver = cuda::driver();
  ASSERT_TRUE(driver.ok());
  struct Case {
    const char* name;
    int driver, isa;
    const cuda::NvrtcLibrary* chosen;
    long loads;  // modules tried
  } cases[] = {
      {"a driver of the newest", nv.version, nv.isa, nv.lib, 1},
      {"a driver of the older one", nv.older_version(), older_isa, &older, 1},
      // It claims the newest version but refuses its PTX: the older one is
      // tried next.
      {"a driver that refuses the newest PTX", nv.version, older_isa, &older, 2},
  };
  // A driver of the newest version takes the newest PTX at the first load. A driver of the older
  // version gets the older library, again with one load. A driver claiming the newest version but
  // accepting only the older ISA refuses the first module, so the older one needs a second load.
  for (const auto& c : cases) {
    tovrik_fake_cuda_set_driver(c.driver, c.isa);
    tovrik_fake_cuda_reset();
    auto ctx = cuda::open_context(*driver.value(), 0);
    ASSERT_TRUE(ctx.ok());
    auto built = cuda::build_module(
        ctx.value(), std::string_view(tovrik::gpu::KERNEL_SOURCE, tovrik::gpu::KERNEL_SOURCE_LEN),
        compilers);
    ASSERT_TRUE(built.ok()) << c.name << ": " << built.error().display();
    EXPECT_EQ(built.value().compiler, c.chosen) << c.name;
    EXPECT_EQ(count("ptx_version"), c.chosen == nv.lib ? nv.isa : older_isa) << c.name;
    EXPECT_EQ(count("cuModuleLoadData"), c.loads) << c.name;
  }
}

// ---- the cache ------------------------------------------------------------------

TEST_F(GpuBackendCreation, TheCacheRetriesAFailedCreationAndKeepsTheFirstBackend) {
  tovrik::gpu::BackendCache cache;
  // The armed failure makes the first creation, from `available`, fail. The following `with` then
  // creates the backend, since the cache does not keep the failure.
  tovrik_fake_cuda_fail("cuInit", 100, 0);
  EXPECT_FALSE(cache.available());
  // The next attempt creates the backend: a failure is not remembered.
  auto failed = cache.with([](GpuBackend&) -> tovrik::Result<double> { return 1.0; });
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed.value(), 1.0);
  const long compiled = count("cuModuleLoadData");
  EXPECT_TRUE(cache.available());
  auto r = cache.with([&](GpuBackend& b) { return b.msd_sum(crowded(), 4, 1, budget(1 << 20)); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), tree_total(per_walker<double>(crowded(), 4, 1)));
  // No further module load: the backend created by the earlier `with` is reused.
  EXPECT_EQ(count("cuModuleLoadData"), compiled);  // created once
}

TEST_F(GpuBackendCreation, TheCacheReportsACreationError) {
  tovrik::gpu::BackendCache cache;
  tovrik_fake_cuda_fail("cuInit", 100, 0);
  auto r = cache.with([](GpuBackend&) -> tovrik::Result<double> { return 1.0; });
  ASSERT_FALSE(r.ok());
  // The cache's error prefixes "gpu backend: " to the driver's message.
  EXPECT_EQ(r.error().display(),
            "gpu backend: cuda driver: CUDA_ERROR_NO_DEVICE: \"no CUDA-capable device is detected\"");
}

TEST_F(GpuBackendCreation, AFailureInsideTheLockPoisonsTheCache) {
  tovrik::gpu::BackendCache cache;
  ASSERT_TRUE(cache.available());
  // A stop request is not a failure of the backend.
  EXPECT_THROW(cache.with([](GpuBackend&) -> tovrik::Result<double> { throw tovrik::Interrupted(); }),
               tovrik::Interrupted);
  EXPECT_TRUE(cache.available());

  EXPECT_THROW(cache.with([](GpuBackend&) -> tovrik::Result<double> {
                 throw tovrik::InternalFailure("inside the lock");
               }),
               tovrik::InternalFailure);
  // After any other exception inside the lock, each later `with` and `available` throws
  // InternalFailure starting with "gpu backend mutex poisoned: ". The loop checks this twice to
  // show it persists.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cache.with([](GpuBackend&) -> tovrik::Result<double> { return 1.0; });
      FAIL() << "a poisoned cache ran a task";
    } catch (const tovrik::InternalFailure& e) {
      EXPECT_EQ(std::string(e.what()).rfind("gpu backend mutex poisoned: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(cache.available(), tovrik::InternalFailure);
  }
}

// ---- a context lost in a run ------------------------------------------------------

// The cache on its own: no other backend holds the device's context, as in
// a process that uses only this one.
class GpuCacheRecovery : public ::testing::Test {
 protected:
  // Unlike GpuBackendTest, this fixture creates no backend of its own and only skips when no NVRTC
  // can be found. Each test's cache is then the only holder of the context.
  void SetUp() override {
    auto compilers = tovrik::gpu::cuda::nvrtc_libraries();
    if (!compilers.ok()) GTEST_SKIP() << compilers.error().display();
    tovrik_fake_cuda_reset();
    tovrik_fake_cuda_restore_defaults();
  }
  void TearDown() override { tovrik_fake_cuda_restore_defaults(); }
};

TEST_F(GpuCacheRecovery, ARunThatLosesTheContextCostsOneCallNotTheProcess) {
  const Scenario s = crowded();
  const double expected = tree_total(per_walker<double>(s, 10, 4));
  const auto run = [&](GpuBackend& b) { return b.msd_sum(s, 10, 4, budget(4 * 64)); };
  struct Case {
    const char* name;
    void (*arm)();
    const char* message;
    bool replaced;  // a new context and backend for the next call
  } cases[] = {
      {"a watchdog timeout", [] { tovrik_fake_cuda_fault(702); },
       "cuda driver: CUDA_ERROR_LAUNCH_TIMEOUT: \"the launch timed out and was terminated\"", true},
      {"an illegal address", [] { tovrik_fake_cuda_fault(700); },
       "cuda driver: CUDA_ERROR_ILLEGAL_ADDRESS: \"an illegal memory access was encountered\"",
       true},
      {"a failed launch", [] { tovrik_fake_cuda_fail("cuLaunchKernel", 719, 0); },
       "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch failure\"", true},
      // Failures that leave the context sound keep the backend.
      {"no memory", [] { tovrik_fake_cuda_fail("cuMemAllocAsync", 2, 1); },
       "cuda driver: CUDA_ERROR_OUT_OF_MEMORY: \"out of memory\"", false},
      {"too many resources", [] { tovrik_fake_cuda_fail("cuLaunchKernel", 701, 0); },
       "cuda driver: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: \"too many resources requested for "
       "launch\"",
       false},
  };
  // One cache runs every case in turn, so each case also checks that the previous one left it
  // usable.
  tovrik::gpu::BackendCache cache;
  for (const auto& c : cases) {
    ASSERT_TRUE(cache.available()) << c.name;
    const long contexts = count("contexts_made");
    const long loads = count("cuModuleLoadData");
    c.arm();
    auto failed = cache.with(run);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error().as_gpu().message, c.message) << c.name;
    // A lost context is given back at once.
    EXPECT_EQ(count("retained"), c.replaced ? 0 : 1) << c.name;

    auto again = cache.with(run);
    ASSERT_TRUE(again.ok()) << c.name << ": " << error_text(again.error());
    EXPECT_EQ(again.value(), expected) << c.name;
    // Only a lost context costs a new context and a recompiled module on the next call.
    EXPECT_EQ(count("contexts_made") - contexts, c.replaced ? 1 : 0) << c.name;
    EXPECT_EQ(count("cuModuleLoadData") - loads, c.replaced ? 1 : 0) << c.name;
    EXPECT_EQ(count("live_buffers"), 0) << c.name;
  }
}

// What the stop hook of a run saw when it asked the cache.
struct HookProbe {
  // `asked` limits the probe to the first poll. `second_run` gets "ran" or the error text of the
  // nested call.
  tovrik::gpu::BackendCache* cache;
  bool asked = false;
  bool available = false;
  std::string second_run;
};

// Runs as the stop hook while the cache's lock is held by this same thread. On its first poll it
// checks `available` and tries a nested `with`. It returns true each time, so the run stops.
bool ask_the_cache_then_stop(void* context) {
  auto& probe = *static_cast<HookProbe*>(context);
  if (!probe.asked) {
    probe.asked = true;
    probe.available = probe.cache->available();
    auto r = probe.cache->with([](GpuBackend&) -> tovrik::Result<double> { return 1.0; });
    probe.second_run = r.ok() ? "ran" : r.error().display();
  }
  return true;
}

// A host's stop hook may run code of its own (a signal handler) on the
// thread that holds the cache's lock.
int stop_hook_asks_the_cache() {
  // If the nested call waits on the lock held by its own thread, SIGALRM ends the child after 15
  // s, and the exit check fails.
  alarm(15);  // a deadlock ends the child
  tovrik::gpu::BackendCache cache;
  HookProbe probe{&cache, false, false, {}};
  // 0.5e9 / 4096 ns per walker-step × 4 steps × 1024 walkers = 0.5 s, long enough for the hook to
  // be polled during the launch.
  tovrik_fake_cuda_set_ns_per_step(0.5e9 / (4.0 * 1024));  // the launch takes 0.5 s
  Scenario s = crowded();
  s.steps = 4;
  {
    tovrik::StopHook::Scope scope(&ask_the_cache_then_stop, &probe);
    try {
      cache.with([&](GpuBackend& b) { return b.msd_sum(s, 1024, 1, budget(1 << 20)); });
      std::fprintf(stderr, "the run was not stopped\n");
      return 1;
    } catch (const tovrik::Interrupted&) {
    }
  }
  const std::string busy =
      "gpu backend: the GPU backend is running a call on this thread already";
  // The nested call must report that the backend is busy on this thread instead of blocking, while
  // `available` from inside the hook still answers true.
  if (!probe.asked || !probe.available || probe.second_run.rfind(busy, 0) != 0) {
    std::fprintf(stderr, "asked %d, available %d, second run: %s\n", probe.asked,
                 probe.available, probe.second_run.c_str());
    return 1;
  }
  // The lock was given back, unpoisoned.
  return cache.available() ? 0 : 1;
}

TEST_F(GpuCacheRecovery, AStopHookOfARunCanAskTheCacheWithoutWaitingForItself) {
  // The "threadsafe" style runs the test again in a fresh child process. The alarm, and any
  // deadlock, stay there, and the child's exit code carries the result: 0 only when every check
  // passed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(stop_hook_asks_the_cache()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
