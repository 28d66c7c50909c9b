/*
 * Tests the memory helpers: reading TOVRIK_MAX_BYTES into a byte cap with a fallback, splitting a
 * walker count into batch spans both as a list and through a constant-memory cursor, and the
 * orderly failure when the span list cannot be allocated. It also checks the display and debug
 * texts of TovrikError and the escaping done by quoted(). The environment variable is set and
 * unset in the running process, so the test unsets it at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tovrik/error.hpp"
#include "tovrik/memory.hpp"

using namespace tovrik;

// The cap is reread from the environment on every call. Accepted values are decimal digits with at
// most one leading plus and optional surrounding White_Space, up to the size_t maximum, and "0"
// yields a cap of 0. Anything else, such as a minus sign, a doubled sign, an exponent, inner
// spaces, hex, overflow or malformed UTF-8, falls back to D.
TEST(MemoryBudget, ReadsTheEnvironmentAfreshWithItsParseRules) {
  constexpr std::size_t D = 268435456;
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {nullptr, D},
      {"", D},
      {"abc", D},
      {"-5", D},
      {"-0", D},
      {"+", D},
      {"-", D},
      {"++5", D},
      {"1e9", D},
      {"64 MiB", D},
      {"6 4", D},
      {"0x40", D},
      {"18446744073709551616", D},
      {"99999999999999999999999", D},
      {"\xff" "64", D},        // not valid UTF-8
      {"64\xc0\x80", D},       // overlong encoding
      {"\xed\xa0\x80" "1", D}, // a surrogate
      {"\xef\xbc\x96\xef\xbc\x94", D},  // full-width digits are not ASCII
      {" 1024\n", 1024},
      {"+64", 64},
      {"0007", 7},
      {"0", 0},
      {"63", 63},
      {"18446744073709551615", std::numeric_limits<std::size_t>::max()},
      {"\t\v\f\r 12 \n", 12},
      {"\xc2\xa0" "42" "\xe3\x80\x80", 42},           // no-break space, ideographic space
      {"\xe2\x80\xa8" "+5" "\xc2\x85", 5},            // line separator, next line
      {"\xe2\x80\x8b" "5", D},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("TOVRIK_MAX_BYTES", c.value, 1);
    } else {
      unsetenv("TOVRIK_MAX_BYTES");
    }
    const MemoryBudget b = MemoryBudget::from_env_or(D, "host ensemble");
    EXPECT_EQ(b.cap_bytes, c.cap);
    EXPECT_STREQ(b.what, "host ensemble");
  }
  // With the variable unset, each call uses whatever fallback it is given.
  unsetenv("TOVRIK_MAX_BYTES");
  EXPECT_EQ(MemoryBudget::from_env_or(5, "device VRAM").cap_bytes, 5u);
}

// Spans are {start, count} pairs. 10 walkers in batches of 4 give starts 0, 4 and 8 with counts 4,
// 4 and 2. A batch size of 0 means one span of everything, and 0 walkers give no spans. The last
// case checks that start + count is computed without wrapping at the size_t maximum.
TEST(BatchSpans, CoverTheWalkersInOrder) {
  using V = std::vector<BatchSpan>;
  EXPECT_EQ(batch_spans(0, 5), V{});
  EXPECT_EQ(batch_spans(0, 0), V{});
  EXPECT_EQ(batch_spans(10, 0), (V{{0, 10}}));
  EXPECT_EQ(batch_spans(10, 4), (V{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(batch_spans(8, 4), (V{{0, 4}, {4, 4}}));
  EXPECT_EQ(batch_spans(3, 10), (V{{0, 3}}));
  EXPECT_EQ(batch_spans(3, 1), (V{{0, 1}, {1, 1}, {2, 1}}));
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(batch_spans(max, max - 1), (V{{0, max - 1}, {max - 1, 1}}));
}

TEST(BatchSpans, TheCursorGivesTheSameSpansOneAtATime) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 5}, {0, 0}, {10, 0}, {10, 4}, {8, 4}, {3, 10}, {3, 1}, {max, max - 1}};
  for (const auto& [total, per_batch] : cases) {
    std::vector<BatchSpan> seen;
    // The cursor is read with span() and advanced with next() until done(), and must yield the
    // same list as batch_spans.
    for (BatchCursor c(total, per_batch); !c.done(); c.next()) seen.push_back(c.span());
    EXPECT_EQ(seen, batch_spans(total, per_batch)) << total << " by " << per_batch;
  }
  // A walker count whose span list could never be held is walked in constant
  // memory: the first span of 2^62 walkers in batches of one.
  BatchCursor c(std::size_t{1} << 62, 1);
  EXPECT_EQ(c.span(), (BatchSpan{0, 1}));
}

// A list of 2^42 or more one-walker spans cannot be allocated; this must surface as an
// InternalFailure whose message mentions walker batches.
TEST(BatchSpans, AListThatCannotBeAllocatedIsAnOrderlyFailure) {
  for (std::size_t total : {std::numeric_limits<std::size_t>::max(), std::size_t{1} << 42}) {
    try {
      batch_spans(total, 1);
      ADD_FAILURE() << "no failure for " << total;
    } catch (const InternalFailure& e) {
      EXPECT_NE(e.message().find("walker batches"), std::string::npos) << e.message();
    }
  }
}

// display() gives the user-facing sentence. debug() gives a structured form whose strings pass
// through quoted(), so quotes, newlines, tabs and backslashes are escaped.
TEST(TovrikError, DisplayAndDebugTexts) {
  const TovrikError budget = MemoryBudgetExceeded{"host ensemble", 64, 10};
  EXPECT_EQ(budget.display(),
            "host ensemble: requested 64 bytes exceeds the 10-byte memory budget (raise "
            "TOVRIK_MAX_BYTES or reduce the workload)");
  EXPECT_EQ(budget.debug(),
            "MemoryBudgetExceeded { what: \"host ensemble\", requested_bytes: 64, cap_bytes: 10 }");
  const TovrikError big = MemoryBudgetExceeded{"device VRAM", 64, 18446744073709551615u};
  EXPECT_EQ(big.debug(),
            "MemoryBudgetExceeded { what: \"device VRAM\", requested_bytes: 64, cap_bytes: "
            "18446744073709551615 }");
  const TovrikError gpu = TovrikError::gpu("launch \"bd_walk\" failed\n\tat C:\\x");
  EXPECT_EQ(gpu.display(), "gpu backend: launch \"bd_walk\" failed\n\tat C:\\x");
  EXPECT_EQ(gpu.debug(), "Gpu(\"launch \\\"bd_walk\\\" failed\\n\\tat C:\\\\x\")");
}

TEST(Quoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    const char* text;
    const char* literal;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      // C1 controls (U+0080 .. U+009F) are control characters too; U+00A0
      // and U+00A9 next to them are printable and stay as they are.
      {"x\xc2\x80y\xc2\x85z\xc2\x9f", "\"x\\u{80}y\\u{85}z\\u{9f}\""},
      {"\xc2\xa0\xc2\xa9\xc3\xa9", "\"\xc2\xa0\xc2\xa9\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(quoted(c.text), c.literal);
  }
}
