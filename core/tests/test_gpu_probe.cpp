// Free device memory from nvidia-smi (stand-in scripts first on PATH), the
// device budget made from it, and the inputs the kernel interface cannot
// carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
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

TEST_F(FakeSmi, AFailedRunIsNotReadForANumber) {
  // An nvidia-smi that cannot reach the driver prints a message of its own,
  // digits and all, and says so by its exit status or its death.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"echo 'NVML library version: 570.86'; exit 18",
       "nvidia-smi exited with status 18: \"NVML library version: 570.86\\n\""},
      {smi_printing("512\\n", 3), "nvidia-smi exited with status 3: \"512\\n\""},
      {"printf 512; kill -KILL $$", "nvidia-smi was ended by signal 9 (Killed): \"512\""},
      {"kill -SEGV $$", "nvidia-smi was ended by signal 11 (Segmentation fault): \"\""},
  };
  for (const auto& c : cases) {
    install(c.body);
    auto r = free_vram_bytes();
    ASSERT_FALSE(r.ok()) << c.body << " gave " << r.value();
    EXPECT_EQ(r.error().display(), "gpu backend: " + c.message);
    auto b = device_budget(0.5);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().display(), "gpu backend: " + c.message);
  }
}

TEST_F(FakeSmi, OnlyAbsolutePathEntriesAreSearched) {
  // A stand-in in the working directory and in a relative directory, which an
  // empty, "." or relative PATH entry would name.
  const fs::path cwd = fs::current_path();
  const fs::path work = dir_ / "work";
  fs::create_directories(work / "rel");
  for (const fs::path& p : {work / "nvidia-smi", work / "rel" / "nvidia-smi"}) {
    std::ofstream(p) << "#!/bin/sh\necho 999\n";
    chmod(p.c_str(), 0755);
  }
  const fs::path none = dir_ / "none";
  fs::create_directories(none);
  install(smi_printing("512\\n"));
  fs::current_path(work);
  struct Case {
    std::string path;
    std::optional<std::uint64_t> mib;  // nothing: not found
  } cases[] = {
      {"", std::nullopt},
      {":" + none.string(), std::nullopt},
      {none.string() + ":", std::nullopt},
      {".:rel:" + none.string(), std::nullopt},
      {"::.:rel:" + dir_.string(), 512},
      {none.string() + "/:" + dir_.string() + "/", 512},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto r = free_vram_bytes();
    if (c.mib) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().display();
      EXPECT_EQ(r.value(), *c.mib << 20) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " gave " << r.value();
      EXPECT_EQ(r.error().display(),
                "gpu backend: nvidia-smi failed to launch: No such file or directory (os error 2)")
          << c.path;
    }
  }
  fs::current_path(cwd);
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

// ---- probes that may hang, in a child process -----------------------------------

// What a forked child reported, or nothing when it had to be killed at
// `limit`.
struct ChildReport {
  std::map<std::string, std::string> fields;
};

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs `body` in a forked child, which reports "key value" lines through a
// pipe; the child is killed when it has not finished within `limit`.
std::optional<ChildReport> in_child(const std::function<std::string()>& body,
                                    std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      finished = true;
      break;
    }
  }
  close(fds[0]);
  if (!finished) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (!finished) return std::nullopt;
  ChildReport r;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto sp = line.find(' ');
    r.fields[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return r;
}

// Probes in the child and reports the outcome, the time taken, whether any
// child process (running or a zombie) is left and whether any descriptor
// stayed open.
std::string probe_report(const std::function<tovrik::Result<std::uint64_t>()>& probe) {
  const int fds_before = open_descriptors();
  const auto t0 = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    auto r = probe();
    outcome = r.ok() ? "bytes " + std::to_string(r.value()) : r.error().display();
  } catch (const tovrik::Interrupted&) {
    outcome = "interrupted";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  const bool no_children = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
  return "outcome " + outcome + "\nms " + std::to_string(ms) + "\nchildren " +
         (no_children ? "none" : "left") + "\nfds " +
         std::to_string(open_descriptors() - fds_before) + "\n";
}

TEST_F(FakeSmi, AProbeThatDoesNotAnswerIsCutOff) {
  // One that never ends by itself, and a shell waiting on a program of its own
  // (which writes its process number down).
  const std::string grandchild = (dir_ / "grandchild").string();
  for (const std::string& body : {std::string("exec sleep 30"),
                                 "sleep 30 & echo $! > " + grandchild + "; wait; echo 5"}) {
    fs::remove(grandchild);
    install(body);
    auto r = in_child([] { return probe_report([] {
                        return free_vram_bytes(std::chrono::milliseconds(300));
                      }); },
                      std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << body << ": the probe hung";
    EXPECT_EQ(r->fields["outcome"], "gpu backend: nvidia-smi did not answer within 0.3 s") << body;
    EXPECT_LT(std::stoi(r->fields["ms"]), 2000) << body;
    EXPECT_EQ(r->fields["children"], "none") << body;
    EXPECT_EQ(r->fields["fds"], "0") << body;
    if (fs::exists(grandchild)) {
      // Ended with the stand-in: gone, or a zombie waiting for its new parent.
      // A kill is delivered asynchronously, so a loaded machine may show the
      // process alive for a moment after the probe returned.
      std::string pid;
      std::ifstream(grandchild) >> pid;
      std::string line;
      for (int tries = 0; tries < 200; ++tries) {
        std::ifstream stat("/proc/" + pid + "/stat");
        line.clear();
        std::getline(stat, line);
        if (line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z")
          << "the stand-in's own child still runs: " << line;
    }
  }
}

std::chrono::steady_clock::time_point g_stop_at;
bool stop_when_due(void*) { return std::chrono::steady_clock::now() >= g_stop_at; }

TEST_F(FakeSmi, AStopRequestEndsTheProbe) {
  // A slow nvidia-smi, and one that has printed its answer but lingers: the
  // stop request is heard while they run, and they are ended and reaped.
  for (const char* body : {"exec sleep 15", "echo 512; exec sleep 15"}) {
    install(body);
    auto r = in_child(
        [] {
          g_stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          tovrik::StopHook::Scope scope(&stop_when_due, nullptr);
          return probe_report([] { return free_vram_bytes(); });
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << body << ": the probe hung";
    EXPECT_EQ(r->fields["outcome"], "interrupted") << body;
    EXPECT_LT(std::stoi(r->fields["ms"]), 600) << body;  // 100 ms, then at most one poll
    EXPECT_EQ(r->fields["children"], "none") << body;
    EXPECT_EQ(r->fields["fds"], "0") << body;
  }
}

TEST_F(FakeSmi, AnAnsweringProbeLeavesNothingBehind) {
  install(smi_printing("512\\n"));
  auto r = in_child([] { return probe_report([] { return free_vram_bytes(); }); },
                    std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fields["outcome"], "bytes " + std::to_string(512ull << 20));
  EXPECT_EQ(r->fields["children"], "none");
  EXPECT_EQ(r->fields["fds"], "0");
}

}  // namespace
