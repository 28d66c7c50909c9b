// Failure types of the engine.
//
// InternalFailure is the exception every violated internal requirement throws;
// it is reported on standard error by the thread that throws it and reaches the
// host as the module's internal-failure exception.  TovrikError is the value
// type of the expected failures of the ensemble engines.
#pragma once

#include <cstddef>
#include <exception>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

// A catch-all handler that lets the unwinding of an ending thread through.
// A thread that ends inside the engine (pthread_exit: the interpreter ends so
// a thread that takes its lock during finalisation) unwinds its stack with an
// exception of its own, which must reach the start of the thread: a handler
// that swallows it ends the process.  Every catch-all that does not rethrow
// is written `try { ... } TOVRIK_CATCH_ALL { ... }`, never `catch (...)`.
#if defined(__GLIBCXX__)
#define TOVRIK_CATCH_ALL \
  catch (const abi::__forced_unwind&) { throw; } catch (...)
#else
#define TOVRIK_CATCH_ALL catch (...)
#endif

namespace tovrik {

class InternalFailure : public std::exception {
 public:
  // Reports `message` and `where` on standard error at construction, so the
  // report comes from the thread where the failure happened.
  explicit InternalFailure(std::string message,
                           std::source_location where = std::source_location::current());
  // The same failure again, already reported (carried from another thread).
  struct Reported {};
  InternalFailure(Reported, std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// A failure caught on one thread and raised again on another, as the same
// kind of exception: an InternalFailure (not reported a second time), a stop
// (Interrupted), an allocation that failed (std::bad_alloc); any other
// exception becomes an InternalFailure with its text.  Plain data: the
// module's symbols stay within what old C++ runtimes provide, which
// std::exception_ptr would not.
class Failure {
 public:
  Failure() = default;
  // The exception being handled; call only inside a catch block.  The
  // unwinding of an ending thread is not a failure: it goes on.
  static Failure current();

  bool empty() const { return kind_ == Kind::None; }
  bool interrupted() const { return kind_ == Kind::Interrupted; }
  explicit operator bool() const { return !empty(); }
  // The failure's text ("interrupted" and "out of memory" for those kinds).
  const std::string& message() const { return message_; }
  // Throws the failure again.  Must not be empty.
  [[noreturn]] void raise() const;

 private:
  enum class Kind { None, Internal, Interrupted, OutOfMemory };
  Kind kind_ = Kind::None;
  std::string message_;
  std::source_location where_;
};

// Throws InternalFailure unless `cond` holds.
inline void require(bool cond, std::string_view message,
                    std::source_location where = std::source_location::current()) {
  if (!cond) throw InternalFailure(std::string(message), where);
}

// `text` as a string literal: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);

struct GpuError {
  std::string message;
};

struct MemoryBudgetExceeded {
  const char* what;  // static label of the budget
  std::size_t requested_bytes;
  std::size_t cap_bytes;
};

class TovrikError {
 public:
  TovrikError(GpuError e) : v_(std::move(e)) {}                // NOLINT: implicit by design
  TovrikError(MemoryBudgetExceeded e) : v_(e) {}               // NOLINT
  static TovrikError gpu(std::string message) { return GpuError{std::move(message)}; }

  bool is_gpu() const { return std::holds_alternative<GpuError>(v_); }
  bool is_budget() const { return std::holds_alternative<MemoryBudgetExceeded>(v_); }
  const GpuError& as_gpu() const { return std::get<GpuError>(v_); }
  const MemoryBudgetExceeded& as_budget() const { return std::get<MemoryBudgetExceeded>(v_); }

  // "gpu backend: <message>" or "<what>: requested N bytes exceeds the C-byte
  // memory budget (raise TOVRIK_MAX_BYTES or reduce the workload)".
  std::string display() const;
  // Gpu("...") or MemoryBudgetExceeded { what: "...", requested_bytes: N, cap_bytes: C }.
  std::string debug() const;

 private:
  std::variant<GpuError, MemoryBudgetExceeded> v_;
};

// A value or a TovrikError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT
  Result(TovrikError error) : v_(std::move(error)) {} // NOLINT
  Result(GpuError e) : v_(TovrikError(std::move(e))) {}            // NOLINT
  Result(MemoryBudgetExceeded e) : v_(TovrikError(e)) {}          // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const TovrikError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TovrikError> v_;
};

}  // namespace tovrik
