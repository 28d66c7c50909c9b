// Free device memory from nvidia-smi, and the device budget made from it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "tovrik/gpu.hpp"

extern char** environ;

namespace tovrik::gpu {
namespace {

// "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length
// of its longest well-formed prefix as a negative number (at least one byte)
// when it is ill-formed, so that each maximal ill-formed subpart becomes one
// replacement character.
long utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return -static_cast<long>(i);
    const unsigned char c = b(i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -static_cast<long>(i);
  }
  return static_cast<long>(len);
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const long n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_free_vram_mib(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::uint64_t> free_vram_bytes() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return TovrikError::gpu("nvidia-smi failed to launch: " + os_error_text(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  char arg0[] = "nvidia-smi";
  char arg1[] = "--query-gpu=memory.free";
  char arg2[] = "--format=csv,noheader,nounits";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "nvidia-smi", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return TovrikError::gpu("nvidia-smi failed to launch: " + os_error_text(spawned));
  }

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status is not consulted: the output alone decides.

  const std::string text = decode_utf8_lossy(output);
  const auto mib = parse_free_vram_mib(text);
  if (!mib) return TovrikError::gpu("could not parse free VRAM from: " + quoted(text));
  return *mib << 20;
}

MemoryBudget budget_from_free_bytes(std::uint64_t free_bytes, double vram_fraction) {
  double f = vram_fraction;  // NaN passes both tests unchanged
  if (f < std::numeric_limits<double>::min()) f = std::numeric_limits<double>::min();
  if (f > 1.0) f = 1.0;
  const double bytes = static_cast<double>(free_bytes) * f;
  std::uint64_t cap;
  if (!(bytes > 0.0)) {
    cap = 0;  // NaN, zero
  } else if (bytes >= 18446744073709551616.0) {
    cap = std::numeric_limits<std::uint64_t>::max();
  } else {
    cap = static_cast<std::uint64_t>(bytes);
  }
  return MemoryBudget{DEVICE_BUDGET_LABEL, static_cast<std::size_t>(cap)};
}

Result<MemoryBudget> device_budget(double vram_fraction) {
  auto free = free_vram_bytes();
  if (!free.ok()) return free.error();
  return budget_from_free_bytes(free.value(), vram_fraction);
}

}  // namespace tovrik::gpu
