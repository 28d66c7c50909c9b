/*
 * Reports internal failures to stderr as soon as they are built, and turns whatever exception is
 * in flight into a Failure value that can be kept and thrown again later. Failure::current maps
 * the active exception to a kind, and raise turns that kind back into an exception. quoted escapes
 * quotes, backslashes and control characters so that messages print on one line, and display and
 * debug format the library's two error kinds.
 */
#include "tovrik/error.hpp"

#include <cstdio>
#include <new>

#include "tovrik/stop.hpp"

namespace tovrik {

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  // An empty message is replaced by a fixed one, so the stderr line is never blank.
  if (message_.empty()) message_ = "internal failure";
  std::fprintf(stderr, "tovrik: internal failure at %s:%u (%s): %s\n", where_.file_name(),
               static_cast<unsigned>(where_.line()), where_.function_name(), message_.c_str());
  std::fflush(stderr);
}

// Must run inside a catch handler, because the bare throw rethrows the exception being handled.
// The handlers go from most to least specific: Interrupted and std::bad_alloc both derive from
// std::exception and would otherwise be taken as internal failures.
Failure Failure::current() {
  Failure f;
  try {
    throw;
  } catch (const InternalFailure& e) {
    f.kind_ = Kind::Internal;
    f.message_ = e.message();
    f.where_ = e.where();
  } catch (const Interrupted&) {
    f.kind_ = Kind::Interrupted;
    f.message_ = "interrupted";
  } catch (const std::bad_alloc&) {
    f.kind_ = Kind::OutOfMemory;
    f.message_ = "out of memory";
  } catch (const std::exception& e) {
    // Building an InternalFailure here prints the other exception's text to stderr, with this
    // function given as the place.
    const InternalFailure reported(e.what());
    f.kind_ = Kind::Internal;
    f.message_ = reported.message();
    f.where_ = reported.where();
  } TOVRIK_CATCH_ALL {
    const InternalFailure reported("unknown C++ exception");
    f.kind_ = Kind::Internal;
    f.message_ = reported.message();
    f.where_ = reported.where();
  }
  return f;
}

void Failure::raise() const {
  switch (kind_) {
    case Kind::Interrupted: throw Interrupted();
    case Kind::OutOfMemory: throw std::bad_alloc();
    case Kind::Internal: throw InternalFailure(InternalFailure::Reported{}, message_, where_);
    // None falls through to the internal failure below, so raise always throws.
    case Kind::None: break;
  }
  throw InternalFailure("a failure was raised that was never caught");
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 .. U+009F, the C1 control characters, are encoded as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(next));
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string TovrikError::display() const {
  if (is_gpu()) return "gpu backend: " + as_gpu().message;
  const auto& b = as_budget();
  return std::string(b.what) + ": requested " + std::to_string(b.requested_bytes) +
         " bytes exceeds the " + std::to_string(b.cap_bytes) +
         "-byte memory budget (raise TOVRIK_MAX_BYTES or reduce the workload)";
}

std::string TovrikError::debug() const {
  if (is_gpu()) return "Gpu(" + quoted(as_gpu().message) + ")";
  const auto& b = as_budget();
  return "MemoryBudgetExceeded { what: " + quoted(b.what) +
         ", requested_bytes: " + std::to_string(b.requested_bytes) +
         ", cap_bytes: " + std::to_string(b.cap_bytes) + " }";
}

}  // namespace tovrik
