#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>


#include "ensemble/pieces.hpp"
#include "random/chacha.hpp"
#include "tovrik/diffusion.hpp"
#include "tovrik/rng.hpp"

namespace {
#include "vectors_rng.inc"
}

using namespace tovrik;

static std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(RandomStream, MatchesReferenceStreams) {
  for (const auto& v : STREAM_VECTORS) {
    SCOPED_TRACE(v.seed);
    {
      auto s = RandomStream::from_seed(v.seed);
      for (auto w : v.draw32) ASSERT_EQ(s.draw32(), w);
    }
    {
      auto s = RandomStream::from_seed(v.seed);
      for (auto w : v.draw64) ASSERT_EQ(s.draw64(), w);
    }
    {
      // 63 words, then a 64-bit draw across the refill, then one more word.
      auto s = RandomStream::from_seed(v.seed);
      for (std::size_t i = 0; i < 63; ++i) ASSERT_EQ(s.draw32(), v.mixed[i]);
      ASSERT_EQ(s.draw64(), v.mixed[63]);
      ASSERT_EQ(s.draw32(), v.mixed[64]);
    }
    {
      auto s = RandomStream::from_seed(v.seed);
      for (auto w : v.uniform01) ASSERT_EQ(bits(s.uniform01()), w);
      for (auto w : v.open01) ASSERT_EQ(bits(s.open01()), w);
    }
    {
      auto s = RandomStream::from_seed(v.seed);
      for (auto w : v.normal) ASSERT_EQ(bits(s.standard_normal()), w);
    }
  }
}

TEST(RandomStream, ZigguratTablesHaveTheirDefiningValues) {
  EXPECT_EQ(ZIGGURAT_X[0], 3.91075795953709);
  EXPECT_EQ(ZIGGURAT_X[1], ZIGGURAT_R);
  EXPECT_EQ(ZIGGURAT_X[2], 3.4492782985609645);
  EXPECT_EQ(ZIGGURAT_X[255], 0.2152418959132738);
  EXPECT_EQ(ZIGGURAT_X[256], 0.0);
  EXPECT_EQ(ZIGGURAT_F[0], 0.000477467764586655);
  EXPECT_EQ(ZIGGURAT_F[1], 0.001260285930498598);
  EXPECT_EQ(ZIGGURAT_F[3], 0.004037972593371872);
  EXPECT_EQ(ZIGGURAT_F[94], 0.2064054063986793);
  EXPECT_EQ(ZIGGURAT_F[255], 0.9771017012827313);
  EXPECT_EQ(ZIGGURAT_F[256], 1.0);
}

TEST(RandomStream, UniformRangesOverManyDraws) {
  auto s = RandomStream::from_seed(12345);
  for (int i = 0; i < 200000; ++i) {
    const double u = s.uniform01();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double o = s.open01();
    ASSERT_GT(o, 0.0);
    ASSERT_LT(o, 1.0);
  }
}

TEST(RandomStream, NormalMomentsAndTail) {
  auto s = RandomStream::from_seed(2024);
  const int n = 2000000;
  double m1 = 0, m2 = 0;
  int beyond_r = 0;
  for (int i = 0; i < n; ++i) {
    const double x = s.standard_normal();
    m1 += x;
    m2 += x * x;
    if (std::fabs(x) > ZIGGURAT_R) ++beyond_r;
  }
  m1 /= n;
  m2 /= n;
  EXPECT_NEAR(m1, 0.0, 5.0 / std::sqrt(double(n)));
  EXPECT_NEAR(m2, 1.0, 0.005);
  // P(|x| > R) = 2.58e-4: the tail branch is taken and lands beyond R.
  EXPECT_NEAR(beyond_r / double(n), 2.58e-4, 0.6e-4);
}

TEST(Gaussian, RejectsNonFiniteSigma) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    try {
      (void)gaussian(bad);
      FAIL() << "accepted " << bad;
    } catch (const InternalFailure& e) {
      EXPECT_EQ(std::string(e.what()).rfind("sigma is finite and non-negative: ", 0), 0u) << e.what();
    }
  }
  auto s = RandomStream::from_seed(1);
  auto t = RandomStream::from_seed(1);
  const Gaussian zero = gaussian(0.0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sample(zero, s), 0.0);
    (void)t.standard_normal();
  }
  EXPECT_EQ(s.draw64(), t.draw64());  // zero sigma still consumes draws
}

TEST(StreamSeed, GoldenRatioDerivation) {
  EXPECT_EQ(stream_seed(0, 0), 0u);
  EXPECT_EQ(stream_seed(0, 1), 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(stream_seed(5, 0), 5u);
}

TEST(FreeDiffusion, MatchesReferenceWalks) {
  for (const auto& v : FREE_VECTORS) {
    const double d0 = std::bit_cast<double>(v.d0), dt = std::bit_cast<double>(v.dt);
    for (std::size_t i = 0; i < v.msd.size(); ++i)
      EXPECT_EQ(bits(free_walk_msd(d0, dt, v.steps, v.seed, i)), v.msd[i]) << i;
    EXPECT_EQ(bits(free_diffusion_deff(d0, dt, v.steps, 1, v.seed)), v.deff1);
  }
}

TEST(ParallelSum, GroupingIndependentOfThreadsAndPieces) {
  auto term = [](std::size_t i) { return 1.0 / (1.0 + double(i) * 0.37) * (i % 3 ? 1e-8 : 1e8); };
  for (std::size_t n : {0u, 1u, 5u, 1000u, 33333u}) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = term(i);
    const double tree = tree_sum(v.data(), n);
    for (std::size_t threads : {1u, 2u}) {
      ThreadLimit limit(threads);
      for (std::size_t grain : {1u, 7u, 4096u})
        EXPECT_EQ(bits(parallel_sum(n, term, grain)), bits(tree)) << n << " " << threads << " " << grain;
    }
  }
  EXPECT_EQ(bits(parallel_sum(0, term)), bits(-0.0));
}

TEST(ParallelSum, FailureOnAPoolThreadReachesTheCaller) {
  auto boom = [](std::size_t i) -> double {
    if (i == 777) throw InternalFailure("boom at 777");
    return 1.0;
  };
  EXPECT_THROW(parallel_sum(5000, boom, 3), InternalFailure);
  auto oom = [](std::size_t i) -> double {
    if (i == 5) throw std::bad_alloc();
    return 1.0;
  };
  EXPECT_THROW(parallel_sum(100, oom, 3), std::bad_alloc);
  EXPECT_EQ(parallel_sum(10, [](std::size_t) { return 1.0; }), 10.0);
}

TEST(ParallelSum, StopRequestSkipsTheRestAndThrows) {
  static int polls = 0;
  StopHook::Scope scope([](void*) { return ++polls > 0; }, nullptr);
  std::atomic<std::size_t> done{0};
  auto slow = [&](std::size_t) {
    ++done;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1.0;
  };
  EXPECT_THROW(parallel_sum(100000, slow, 1), Interrupted);
  EXPECT_LT(done.load(), 100000u);
}

namespace {

// A thread that the host ends inside the stop hook of a call (pthread_exit,
// as the interpreter does to a thread that takes its lock during
// finalisation).  Exits 0 when the thread's unwinding left the call only
// after its work had ended: the work refers to the call's frame.
[[noreturn]] void end_a_thread_inside_the_watch() {
  struct Shared {
    std::atomic<bool> work_ended{false};
    bool ended_before_unwound = false;
  } shared;
  pthread_t thread;
  pthread_create(&thread, nullptr, [](void* arg) -> void* {
    auto* s = static_cast<Shared*>(arg);
    StopHook::Scope hook([](void*) -> bool { pthread_exit(nullptr); }, nullptr);
    struct Unwound {
      Shared* s;
      ~Unwound() { s->ended_before_unwound = s->work_ended.load(); }
    } unwound{s};
    Job job;
    run_on_pool(job, [&](Job& j) {
      while (!j.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // still at work after the stop
      s->work_ended = true;
    });
    return nullptr;
  }, &shared);
  pthread_join(thread, nullptr);
  std::exit(shared.ended_before_unwound ? 0 : 3);
}

}  // namespace

TEST(RunOnPool, AThreadEndedInsideTheWatchLeavesOnlyOnceItsWorkHasEnded) {
  // On the pool (a child that starts afresh), and in a forked child, whose
  // work runs on a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_a_thread_inside_the_watch(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(end_a_thread_inside_the_watch(), ::testing::ExitedWithCode(0), "");
}

TEST(FreeDiffusion, RecordingChangesNoDrawAndEndsAtTheFinalValue) {
  // A few times (block ends among them), and every step.
  std::vector<std::uint64_t> every(777);
  for (std::size_t k = 0; k < every.size(); ++k) every[k] = k + 1;
  for (const auto& times : {std::vector<std::uint64_t>{0, 1, 63, 64, 65, 200, 777}, every}) {
    SCOPED_TRACE(times.size());
    std::vector<double> rec(times.size(), -1.0);
    const double plain = free_walk_msd(1.3, 0.01, 777, 5, 3);
    EXPECT_EQ(bits(free_walk_msd(1.3, 0.01, 777, 5, 3, nullptr, times, rec.data())), bits(plain));
    EXPECT_EQ(bits(rec.back()), bits(plain));
    // Every recorded value is the final value of the same walk cut short.
    for (std::size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(bits(rec[k]), bits(free_walk_msd(1.3, 0.01, times[k], 5, 3))) << times[k];
  }
}

TEST(FreeDiffusion, AnEnsembleRecordsEachWalkAndTheTreeSumsOfItsSeries) {
  // Replicas 3 .. 23 recorded at every step (stretches of steps walked side
  // by side), at a few times with 0 and a repeat among them, and densely
  // then sparsely; kept or not, with a budget of one piece at a time or of
  // many.
  const std::size_t steps = 700, first = 3, count = 21;
  std::vector<std::uint64_t> every(steps), dense_then_sparse;
  for (std::size_t k = 0; k < steps; ++k) every[k] = k + 1;
  for (std::uint64_t t = 1; t <= 300; ++t) dense_then_sparse.push_back(t);
  for (std::uint64_t t : {500, 501, 502, 700}) dense_then_sparse.push_back(t);
  const std::vector<std::vector<std::uint64_t>> timings = {
      every, {0, 1, 2, 2, 64, 65, 300, 700}, dense_then_sparse};
  for (const auto& times : timings) {
    const std::size_t T = times.size();
    // Each replica alone, and the sums of its series pushed one by one.
    std::vector<double> rows(count * T);
    PartialSeries one_by_one(2 * T, first);
    for (std::size_t i = 0; i < count; ++i) {
      free_walk_msd(1.3, 0.01, steps, 5, first + i, nullptr, times, rows.data() + i * T);
      std::vector<double> row(2 * T);
      for (std::size_t k = 0; k < T; ++k) {
        row[k] = rows[i * T + k];
        row[T + k] = rows[i * T + k] * rows[i * T + k];
      }
      one_by_one.push(row.data());
    }
    for (const std::size_t budget : {std::size_t{64}, std::size_t{1} << 28})
      for (const bool keep : {true, false}) {
        SCOPED_TRACE(testing::Message() << T << " times, budget " << budget << ", kept " << keep);
        std::vector<double> values(count), series(count * T, -1.0);
        std::vector<std::uint8_t> flags(count, 7);
        EnsembleSums sums(T, first);
        free_ensemble(1.3, 0.01, steps, 5, first, count, times, budget,
                      ReplicaOutputs{first, values.data(), flags.data(), keep ? series.data() : nullptr},
                      sums);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(bits(values[i]), bits(free_walk_msd(1.3, 0.01, steps, 5, first + i))) << i;
          EXPECT_EQ(flags[i], 0);
        }
        if (keep) {
          for (std::size_t k = 0; k < series.size(); ++k) ASSERT_EQ(bits(series[k]), bits(rows[k])) << k;
        }
        ASSERT_EQ(sums.series.end(), one_by_one.end());
        ASSERT_EQ(sums.series.size(), one_by_one.size());
        for (unsigned b = 0; b < one_by_one.size(); ++b)
          for (std::size_t k = 0; k < 2 * T; ++k)
            ASSERT_EQ(bits(sums.series.block_sums(b)[k]), bits(one_by_one.block_sums(b)[k])) << b << ", " << k;
      }
  }
}

TEST(FreeDiffusion, DegenerateInputs) {
  EXPECT_TRUE(std::isnan(free_diffusion_deff(1.0, 0.01, 10, 0, 1)));
  EXPECT_TRUE(std::isnan(free_diffusion_deff(1.0, 0.01, 0, 10, 1)));
  EXPECT_TRUE(std::isnan(free_diffusion_deff(-1.0, 0.01, 0, 10, 1)));  // no step, no check
  EXPECT_THROW(free_diffusion_deff(-1.0, 0.01, 10, 10, 1), InternalFailure);
  EXPECT_EQ(free_diffusion_deff(0.0, 0.01, 10, 10, 1), 0.0);
  EXPECT_LT(free_diffusion_deff(-1.0, -0.01, 10, 10, 1), 0.0);
}

TEST(ChaCha, EveryInstructionSetGivesTheBlocksInCounterOrder) {
  // Eight blocks at once, with each instruction set this processor runs and
  // with the one the streams use, against two passes of four.
  const std::uint32_t key[8] = {0x01234567, 0x89abcdef, 7, 0xffffffff, 0, 42, 0x80000000, 3};
  for (std::uint64_t counter : {0ull, 4ull, 0xfffffffcull, 0xfffffffeull, 0xfffffffffffffffcull}) {
    std::uint32_t four[128];
    detail::chacha12_blocks4(key, counter, four);
    detail::chacha12_blocks4(key, counter + 4, four + 64);
    std::vector<std::pair<const char*, detail::Blocks8>> variants = {
        {"best", &detail::chacha12_blocks8}};
    for (const simd::Isa isa : simd::runnable_isas())
      variants.emplace_back(simd::isa_name(isa), detail::CHACHA12_BLOCKS8[isa]);
    for (const auto& [name, blocks8] : variants) {
      std::uint32_t eight[128];
      blocks8(key, counter, eight);
      for (int w = 0; w < 128; ++w) ASSERT_EQ(eight[w], four[w]) << name << ", " << counter << " word " << w;
    }
  }
}

TEST(RandomStream, DrawsStraddlingEveryBufferEdgeStayInOrder) {
  // Mixed 32- and 64-bit draws consume the words strictly in order.
  auto words = RandomStream::from_seed(77);
  std::vector<std::uint32_t> seq(1000);
  for (auto& w : seq) w = words.draw32();
  auto mixed = RandomStream::from_seed(77);
  std::size_t pos = 0;
  for (int k = 0; pos + 2 < seq.size(); ++k) {
    if (k % 3 == 0) {
      ASSERT_EQ(mixed.draw32(), seq[pos]);
      pos += 1;
    } else {
      ASSERT_EQ(mixed.draw64(), (std::uint64_t(seq[pos + 1]) << 32) | seq[pos]);
      pos += 2;
    }
  }
}

TEST(RandomStream, BlockDrawsEqualSingleDraws) {
  // Blocks of every size up to 200, across many refills, wedge and tail draws.
  for (std::size_t block : {1u, 2u, 3u, 7u, 63u, 64u, 65u, 192u, 200u}) {
    auto single = RandomStream::from_seed(block * 31 + 5);
    auto blocked = RandomStream::from_seed(block * 31 + 5);
    std::vector<double> buf(block);
    for (int round = 0; round < 20000 / int(block) + 3; ++round) {
      blocked.fill_standard_normal(buf.data(), block);
      for (std::size_t k = 0; k < block; ++k)
        ASSERT_EQ(bits(buf[k]), bits(single.standard_normal())) << block << " " << round << " " << k;
    }
    ASSERT_EQ(blocked.draw32(), single.draw32());
  }
}

TEST(NormalReserve, HandsOutTheStreamsVariatesInOrder) {
  // Looks ahead of every size, takes of every size (also fewer than shown),
  // single variates, and a fresh stream: always the stream's next
  // standard_normal() variates, across many refills.
  NormalReserve<96> reserve(1);
  for (std::uint64_t seed : {0ull, 3ull, 0x9E3779B97F4A7C15ull}) {
    SCOPED_TRACE(seed);
    auto single = RandomStream::from_seed(seed);
    std::vector<double> seq(60000);
    for (auto& v : seq) v = single.standard_normal();
    reserve.reset(seed);
    std::size_t pos = 0;
    for (int round = 0; pos + 200 < seq.size(); ++round) {
      if (round % 4 == 3) {
        ASSERT_EQ(bits(reserve.next()), bits(seq[pos])) << round;
        ++pos;
        continue;
      }
      const unsigned n = 1 + static_cast<unsigned>((round * 37) % 96);
      const double* ahead = reserve.ready(n);
      for (unsigned k = 0; k < n; ++k) ASSERT_EQ(bits(ahead[k]), bits(seq[pos + k])) << round;
      const unsigned taken = round % 5 == 0 ? n / 2 : n;
      reserve.take(taken);
      pos += taken;
    }
  }
}
