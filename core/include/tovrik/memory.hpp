// The memory a process can still take, the memory budgets of the ensemble
// engines, and the cutting of a walker count into batches that fit them.
#pragma once

#include <cstddef>
#include <vector>

namespace tovrik {

// Bytes of memory the process can still take: the least of what the system
// reports available, the headroom under the process's address-space and data
// limits, and the headroom of its control group.
std::size_t available_memory_bytes();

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

// The same spans produced one at a time, so that walking through them takes
// constant memory whatever the walker count:
//
//   for (BatchCursor c(total, per_batch); !c.done(); c.next()) run(c.span());
class BatchCursor {
 public:
  BatchCursor(std::size_t total, std::size_t per_batch)
      : total_(total), per_batch_(per_batch == 0 ? total : per_batch) {}
  bool done() const { return start_ >= total_; }
  BatchSpan span() const {
    const std::size_t left = total_ - start_;
    return {start_, left < per_batch_ ? left : per_batch_};
  }
  void next() { start_ += span().len; }

 private:
  std::size_t total_;
  std::size_t per_batch_;
  std::size_t start_ = 0;
};

}  // namespace tovrik
