/*
 * Reads a per-call byte cap from the TOVRIK_MAX_BYTES environment variable, cuts a count of
 * walkers into batches, and estimates how much memory the process can still take. The variable is
 * trimmed of Unicode white space and parsed as a plain unsigned number; any other value falls back
 * to the caller's default. The estimate starts from the system's available memory and is lowered
 * by each address-space, data-segment and cgroup limit that can be read, and an unreadable value
 * counts as no limit.
 */
#include "tovrik/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tovrik/error.hpp"

namespace tovrik {
namespace {

// One decoded code point and its length in bytes, or nothing when `s` does not
// start with a well-formed UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF are ill-formed).
struct CodePoint {
  char32_t value;
  std::size_t len;
};

// Example: C3 A9 gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9, with length 2. The lead bytes
// C0, C1 and F5 and above are rejected at once, and the min check catches longer overlong forms
// such as E0 80 80.
std::optional<CodePoint> decode_utf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return CodePoint{c0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without its leading and trailing white space, or nothing when it is
// not valid UTF-8.
std::optional<std::string_view> trim_unicode(std::string_view text) {
  // Decode once, remembering where the first and after the last non-space
  // code points lie.
  std::size_t first = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text.substr(i));
    if (!cp) return std::nullopt;
    if (!is_white_space(cp->value)) {
      if (first == text.size()) first = i;
      end = i + cp->len;
    }
    i += cp->len;
  }
  // When no code point is non-space, first keeps its sentinel value and the result is empty.
  if (first == text.size()) return std::string_view{};
  return text.substr(first, end - first);
}

// An optional single "+", then one or more ASCII digits, within u64.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Overflow is tested before multiplying. With v = 1844674407370955161, a digit 5 still fits
    // and gives the u64 maximum, while 6 fails because (max - 6) / 10 is one less than v.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

MemoryBudget MemoryBudget::from_env_or(std::size_t default_bytes, const char* what) {
  const char* raw = std::getenv("TOVRIK_MAX_BYTES");
  if (raw == nullptr) return {what, default_bytes};
  // Invalid UTF-8, an empty value, any character other than digits after one optional +, or a
  // number beyond u64 all give the default; 0 is accepted.
  const auto trimmed = trim_unicode(raw);
  if (!trimmed) return {what, default_bytes};
  const auto cap = parse_u64(*trimmed);
  if (!cap) return {what, default_bytes};
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "64-bit targets only");
  return {what, static_cast<std::size_t>(*cap)};
}

std::vector<BatchSpan> batch_spans(std::size_t total, std::size_t per_batch) {
  std::vector<BatchSpan> spans;
  if (total == 0) return spans;
  // A per_batch of 0 means no split: the whole count is one batch.
  if (per_batch == 0) {
    spans.push_back({0, total});
    return spans;
  }
  // Ceiling division: a total of 10 with per_batch 4 gives 3 spans, {0,4}, {4,4} and {8,2}.
  const std::size_t count = total / per_batch + (total % per_batch != 0 ? 1 : 0);
  try {
    spans.reserve(count);
  } catch (const std::bad_alloc&) {
    throw InternalFailure("the list of " + std::to_string(count) +
                          " walker batches could not be allocated");
  } catch (const std::length_error&) {
    throw InternalFailure("the list of " + std::to_string(count) +
                          " walker batches is too long to allocate");
  }
  for (std::size_t start = 0; start < total;) {
    const std::size_t len = std::min(total - start, per_batch);
    spans.push_back({start, len});
    start += len;
  }
  return spans;
}

namespace {

// SIZE_MAX marks an unreadable value, and because limits are combined with std::min it acts as no
// limit.
constexpr std::size_t UNKNOWN = static_cast<std::size_t>(-1);

// A number of bytes read from the first line of a file ("max" or a number).
std::size_t read_bytes_file(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return UNKNOWN;
  char buf[64] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  // Only a leading digit counts, so the word max of an unlimited cgroup gives UNKNOWN.
  if (!ok || buf[0] < '0' || buf[0] > '9') return UNKNOWN;
  return static_cast<std::size_t>(std::strtoull(buf, nullptr, 10));
}

// The value in kB of one field of /proc/meminfo or /proc/self/status, in bytes.
std::size_t read_kb_field(const char* path, const char* field) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return UNKNOWN;
  char line[256];
  std::size_t out = UNKNOWN;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The field must be followed directly by a colon, so a longer name sharing the prefix does not
    // match; strtoull skips the spaces before the kB number.
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      out = static_cast<std::size_t>(std::strtoull(line + len + 1, nullptr, 10)) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

std::size_t limit_headroom(int resource, const char* used_field) {
  rlimit lim{};
  // A failed getrlimit, an unlimited resource or an unreadable usage imposes no limit.
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UNKNOWN;
  const std::size_t used = read_kb_field("/proc/self/status", used_field);
  if (used == UNKNOWN) return UNKNOWN;
  const std::size_t cap = static_cast<std::size_t>(lim.rlim_cur);
  // Usage at or above the limit leaves 0 headroom instead of wrapping around.
  return cap > used ? cap - used : 0;
}

}  // namespace

std::size_t available_memory_bytes() {
  std::size_t avail = read_kb_field("/proc/meminfo", "MemAvailable");
  // Without MemAvailable, the free physical pages count instead. If that fails too, avail stays
  // UNKNOWN and only the limits below can lower it, so the result may be SIZE_MAX.
  if (avail == UNKNOWN) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) avail = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }
  avail = std::min(avail, limit_headroom(RLIMIT_AS, "VmSize"));
  avail = std::min(avail, limit_headroom(RLIMIT_DATA, "VmData"));
  // The cgroup cap counts only when both its limit and its current usage read as numbers.
  const std::size_t cg_max = read_bytes_file("/sys/fs/cgroup/memory.max");
  if (cg_max != UNKNOWN) {
    const std::size_t cg_used = read_bytes_file("/sys/fs/cgroup/memory.current");
    if (cg_used != UNKNOWN) avail = std::min(avail, cg_max > cg_used ? cg_max - cg_used : 0);
  }
  return avail;
}

}  // namespace tovrik
