/*
 * Turns the C++ exception being handled into a Python exception, following an ErrorMap.
 */
#include "common/errors.hpp"

#include <exception>
#include <new>

#include "tovrik/stop.hpp"

namespace tovrik::bind {

void raise_failure(const ErrorMap& map, const std::string& message) {
  PyObject* cls = map.failure_class();
  if (cls == nullptr) return;  // the class could not be made: that error stays set
  PyErr_SetString(cls, message.c_str());
}

void raise_current_exception(const ErrorMap& map) {
  try {
    // The exception is rethrown so that its type chooses the handler; outside a catch block this
    // would call std::terminate.
    throw;
  } catch (const PythonError&) {
  } catch (const InternalFailure& e) {
    raise_failure(map, e.message());
  } catch (const Interrupted&) {
    // A stop caused by an exception that Python already holds keeps that exception.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::bad_alloc&) {
    if (map.memory_error) {
      PyErr_NoMemory();
    } else {
      const InternalFailure f("out of memory");  // reports on this thread
      raise_failure(map, f.message());
    }
  } catch (const std::exception& e) {
    const InternalFailure f(e.what());
    raise_failure(map, f.message());
  } TOVRIK_CATCH_ALL {
    const InternalFailure f("unknown C++ exception");
    raise_failure(map, f.message());
  }
}

}  // namespace tovrik::bind
