// Memory budgets of the ensemble engines and the cutting of a walker count
// into batches that fit them.
#pragma once

#include <cstddef>
#include <vector>

namespace tovrik {

struct MemoryBudget {
  const char* what;        // static label, copied into MemoryBudgetExceeded
  std::size_t cap_bytes;

  // The budget labelled `what` whose cap is TOVRIK_MAX_BYTES when that holds a
  // valid unsigned decimal number, `default_bytes` otherwise.  Read afresh at
  // every call; never fails.
  static MemoryBudget from_env_or(std::size_t default_bytes, const char* what);
};

struct BatchSpan {
  std::size_t start;
  std::size_t len;
  bool operator==(const BatchSpan&) const = default;
};

// Contiguous spans covering 0 .. total-1 in order, each of per_batch walkers
// but the last.  An internal failure when the list cannot be allocated.
std::vector<BatchSpan> batch_spans(std::size_t total, std::size_t per_batch);

}  // namespace tovrik
