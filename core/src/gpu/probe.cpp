// Free device memory from nvidia-smi, run with a time limit and ended on a
// stop request, and the device budget made from it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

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

// "5 s", "0.3 s", "1.25 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + " s";
}

// The search path as execvp reads it: PATH, or the system's default when it
// is not set.
std::string search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  return "/bin:/usr/bin";
}

// Errors of a spawn that mean "not in this directory": the search goes on,
// as execvp's does.
bool not_here(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
}

// The standard output kept of a misbehaving nvidia-smi; the rest is read and
// dropped, so that the child never blocks on a full pipe.
constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t(1) << 20;

// One run of nvidia-smi: the child in a process group of its own, and the
// read end of the pipe on its standard output.  Ending it early kills the
// whole group; it is always reaped and the pipe always closed.
class SmiChild {
 public:
  // Starts the first `nvidia-smi` found in an absolute PATH entry; nothing,
  // with the error number in `err`, when that fails (ENOENT when there is
  // none, EACCES when the only ones found may not be run).
  static std::optional<SmiChild> spawn(int& err);

  SmiChild(SmiChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        fd_(std::exchange(other.fd_, -1)),
        status_(other.status_),
        eof_(other.eof_),
        output_(std::move(other.output_)) {}
  SmiChild(const SmiChild&) = delete;
  SmiChild& operator=(const SmiChild&) = delete;
  SmiChild& operator=(SmiChild&&) = delete;
  ~SmiChild() {
    if (pid_ > 0) end();
    if (fd_ >= 0) close(fd_);
  }

  // Reads what the pipe holds now, without blocking.
  void read_available() {
    char buf[4096];
    while (fd_ >= 0 && !eof_) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                       MAX_OUTPUT_BYTES - output_.size());
        output_.append(buf, keep);
      } else if (n == 0) {
        eof_ = true;
      } else if (errno != EINTR) {
        return;  // EAGAIN: nothing more for now
      }
    }
  }

  // True once the child has ended (and is reaped).
  bool try_reap() {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
    } else if (r < 0 && errno == ECHILD) {
      status_ = -1;  // reaped by someone else (SIGCHLD ignored): status unknown
    } else {
      return false;
    }
    pid_ = -1;
    return true;
  }

  // Waits up to 10 ms for output, or 2 ms once its output has ended; a
  // signal cuts the wait short.
  void wait_a_little() {
    if (!eof_) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 10);
    } else {
      const timespec ts{0, 2'000'000};
      nanosleep(&ts, nullptr);
    }
  }

  const std::string& output() const { return output_; }
  // The wait status, or -1 when it is not known.
  int status() const { return status_; }

 private:
  SmiChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  // Kills the child's group and reaps the child.  A child that does not die
  // at once (stuck in the kernel) is left to a thread that reaps it when it
  // does, so that no zombie stays behind and the caller is not held up.
  void end() {
    kill(-pid_, SIGKILL);
    for (int i = 0; i < 1000; ++i) {
      if (try_reap()) return;
      const timespec ts{0, 1'000'000};
      nanosleep(&ts, nullptr);
    }
    std::thread([pid = pid_] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    pid_ = -1;
  }

  pid_t pid_;
  int fd_;
  int status_ = -1;
  bool eof_ = false;
  std::string output_;
};

std::optional<SmiChild> SmiChild::spawn(int& err) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    err = errno;
    return std::nullopt;
  }
  // Only our end is non-blocking; the child writes to an ordinary pipe.
  fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // None of the host's other descriptors reach it, so nothing it leaves
  // running can hold them open.  Looked up at run time: the C libraries
  // before glibc 2.34, which the module also runs on, do not have it.
  using AddCloseFrom = int (*)(posix_spawn_file_actions_t*, int);
  static const auto add_closefrom = reinterpret_cast<AddCloseFrom>(
      dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  if (add_closefrom != nullptr) add_closefrom(&actions, 3);
  // A group of its own, so that ending it ends whatever it started; the
  // default disposition of SIGPIPE and no blocked signals, whatever the host
  // process set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  char arg0[] = "nvidia-smi";
  char arg1[] = "--query-gpu=memory.free";
  char arg2[] = "--format=csv,noheader,nounits";
  char* argv[] = {arg0, arg1, arg2, nullptr};

  // The search of execvp, except that empty and relative entries (which name
  // the working directory or places below it) are skipped.
  const std::string path = search_path();
  err = ENOENT;
  bool denied = false;
  pid_t pid = -1;
  for (std::size_t pos = 0; pos <= path.size();) {
    const std::size_t end = std::min(path.find(':', pos), path.size());
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    if (dir.back() != '/') dir += '/';
    const std::string file = dir + "nvidia-smi";
    err = posix_spawn(&pid, file.c_str(), &actions, &attr, argv, environ);
    if (err == 0) break;
    if (err == EACCES) {
      denied = true;
    } else if (!not_here(err)) {
      break;
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (err != 0) {
    close(pipe_fds[0]);
    if (not_here(err)) err = denied ? EACCES : ENOENT;
    return std::nullopt;
  }
  return SmiChild(pid, pipe_fds[0]);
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

Result<std::uint64_t> free_vram_bytes(std::chrono::milliseconds time_limit) {
  int err = 0;
  std::optional<SmiChild> child = SmiChild::spawn(err);
  if (!child) return TovrikError::gpu("nvidia-smi failed to launch: " + os_error_text(err));
  SmiChild& smi = *child;

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    smi.read_available();
    if (smi.try_reap()) break;
    // Asked at most every 50 ms; the waits below are shorter.
    if (StopHook::poll()) throw Interrupted();  // the child is ended on the way out
    if (std::chrono::steady_clock::now() >= deadline) {
      return TovrikError::gpu("nvidia-smi did not answer within " + seconds_text(time_limit));
    }
    smi.wait_a_little();
  }
  smi.read_available();  // everything it wrote before it ended

  const std::string text = decode_utf8_lossy(smi.output());
  const int status = smi.status();
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return TovrikError::gpu("nvidia-smi exited with status " + std::to_string(WEXITSTATUS(status)) +
                            ": " + quoted(text));
  }
  if (status >= 0 && WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return TovrikError::gpu("nvidia-smi was ended by signal " + std::to_string(sig) + " (" +
                            (name != nullptr ? name : "unknown signal") + "): " + quoted(text));
  }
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
