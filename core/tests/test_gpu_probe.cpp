// Free device memory from nvidia-smi (stand-in scripts first on PATH), the
// device budget made from it, and the inputs the kernel interface cannot
// carry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "tovrik/gpu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrik::gpu;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(GpuProbe, ParsingTakesTheFirstRunOfDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> mib;
  } cases[] = {
      {"7982\n", 7982},
      {"256\n512\n", 256},  // two GPUs: the first line counts
      {"-5", 5},            // a sign only separates
      {"free: 12.5 MiB", 12},
      {" 0\n", 0},
      {"18446744073709551615", U64_MAX},
      {"18446744073709551616 5", std::nullopt},  // overflow: later runs are not tried
      {"N/A\n", std::nullopt},
      {"[N/A]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_free_vram_mib(c.text), c.mib) << c.text;
}

TEST(GpuProbe, OutputIsDecodedWithReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"512\n", "512\n"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a well-formed four-byte sequence
      {"\xFF\n", R + "\n"},
      {"a\xE2\x82", "a" + R},                    // a truncated sequence is one character
      {"\xE2\x82" "5", R + "5"},
      {"\xED\xA0\x80", R + R + R},               // an encoded surrogate
      {"\xC0\xAF", R + R},                       // an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(GpuProbe, BudgetClampsTheFractionAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t free;
    double fraction;
    std::uint64_t cap;
  } cases[] = {
      {1ull << 30, 0.5, 1ull << 29},
      {1ull << 30, 2.0, 1ull << 30},  // above 1 behaves as 1
      {1ull << 30, inf, 1ull << 30},
      {1ull << 30, 0.0, 0},           // the smallest normal fraction of a GiB is 0 bytes
      {1ull << 30, -1.0, 0},
      {1ull << 30, nan, 0},
      {1000, 0.0639, 63},             // truncated toward zero
      {U64_MAX, 1.0, U64_MAX},        // 2^64 as a double saturates
      {0, 1.0, 0},
  };
  for (const auto& c : cases) {
    const auto b = budget_from_free_bytes(c.free, c.fraction);
    EXPECT_EQ(b.cap_bytes, c.cap) << c.free << " x " << c.fraction;
    EXPECT_STREQ(b.what, "device VRAM");
  }
}

TEST(GpuProbe, KernelLimits) {
  const std::size_t big = std::size_t(1) << 31;
  struct Case {
    std::size_t steps, crowders, replicas;
    const char* fails_with;  // nullptr: carried
  } cases[] = {
      {big - 1, big - 1, std::size_t(1) << 32, nullptr},
      {big, 0, 1, "steps = 2147483648 is more than"},
      {1, big, 1, "2147483648 crowders are more than"},
      {1, 0, (std::size_t(1) << 32) + 1, "4294967297 walkers are more than the 4294967296"},
  };
  for (const auto& c : cases) {
    const auto e = check_kernel_limits(c.steps, c.crowders, c.replicas);
    if (c.fails_with == nullptr) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->as_gpu().message.rfind(c.fails_with, 0), 0u) << e->as_gpu().message;
    }
  }
}

// ---- nvidia-smi ----------------------------------------------------------------

// A scratch directory put alone on PATH for the length of a test.
class FakeSmi : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrik-smi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Installs an nvidia-smi that runs `body` under /bin/sh, with mode `mode`.
  void install(const std::string& body, int mode = 0755) {
    const auto path = dir_ / "nvidia-smi";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
  }
  fs::path dir_;
  std::string old_path_;
};

// Prints `out` (printf format) only when called with exactly the two expected
// arguments, and writes noise to standard error.
std::string smi_printing(const std::string& out, int status = 0) {
  return "echo 'noise on stderr 999' >&2\n"
         "if [ $# -eq 2 ] && [ \"$1\" = --query-gpu=memory.free ] && "
         "[ \"$2\" = --format=csv,noheader,nounits ]; then printf '%b' '" +
         out + "'; else echo \"bad arguments: $*\"; fi\nexit " + std::to_string(status);
}

TEST_F(FakeSmi, FreeMemoryIsTheFirstNumberInMebibytes) {
  struct Case {
    std::string out;
    int status;
    std::uint64_t bytes;
  } cases[] = {
      {"512\\n", 0, 512ull << 20},
      {"256\\n512\\n", 0, 256ull << 20},
      {"-5", 0, 5ull << 20},
      {"100\\n", 3, 100ull << 20},  // the exit status is not consulted
  };
  for (const auto& c : cases) {
    install(smi_printing(c.out, c.status));
    auto r = free_vram_bytes();
    ASSERT_TRUE(r.ok()) << c.out << ": " << r.error().display();
    EXPECT_EQ(r.value(), c.bytes) << c.out;
  }
  install(smi_printing("512\\n"));
  auto budget = device_budget(0.5);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget.value().cap_bytes, 256u << 20);
}

TEST_F(FakeSmi, OutputWithoutANumberIsQuotedInTheError) {
  struct Case {
    std::string out, message;
  } cases[] = {
      {"N/A\\n", "could not parse free VRAM from: \"N/A\\n\""},
      {"\\0377\\n", "could not parse free VRAM from: \"\xEF\xBF\xBD\\n\""},
      {"", "could not parse free VRAM from: \"\""},
  };
  for (const auto& c : cases) {
    install(smi_printing(c.out));
    auto r = free_vram_bytes();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "gpu backend: " + c.message);
    auto b = device_budget(0.5);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().display(), "gpu backend: " + c.message);
  }
}

TEST_F(FakeSmi, LongOutputIsReadToTheEnd) {
  // 256 KiB of text before the number: more than a pipe holds.
  install("s=x; i=0; while [ $i -lt 18 ]; do s=\"$s$s\"; i=$((i+1)); done; "
          "printf '%s\\n' \"$s\"; echo 42");
  auto r = free_vram_bytes();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), 42ull << 20);
}

TEST_F(FakeSmi, AProgramThatCannotStartIsALaunchError) {
  // None on PATH at all.
  auto missing = free_vram_bytes();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "gpu backend: nvidia-smi failed to launch: No such file or directory (os error 2)");
  // One that is not executable.
  install("echo 1", 0644);
  auto denied = free_vram_bytes();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().display(),
            "gpu backend: nvidia-smi failed to launch: Permission denied (os error 13)");
}

}  // namespace
