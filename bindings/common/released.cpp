/*
 * Lets an engine run without the interpreter lock. The stop hook and the progress callback retake
 * the lock briefly to check signals or call the progress callable, and they keep the first Python
 * error. end() then takes the lock back for good and restores that error.
 */
#include "common/released.hpp"

namespace tovrik::bind {

Released::Released(PyObject* progress)
    : progress_(progress == Py_None ? nullptr : progress),
      hook_(&Released::should_stop, this, &Released::progress) {
  release();
}

Released::~Released() {
  if (in_python_) {  // the interpreter has ended this thread: Python is out of reach
    // Marking the thread makes every Ref destructor on the way out skip its decref too.
    lose_python();
    return;
  }
  hold();
  Py_XDECREF(error_type_);
  Py_XDECREF(error_value_);
  Py_XDECREF(error_tb_);
}

template <class F>
void Released::with_lock(F&& f) {
  // Set before asking for the lock and cleared only after letting it go, so an unwind that starts
  // in between finds it set.
  in_python_ = true;
  hold();
  f();
  release();
  in_python_ = false;
}

void Released::release() {
  if (saved_ == nullptr) saved_ = PyEval_SaveThread();
}

void Released::hold() {
  if (saved_ != nullptr) {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
  }
}

void Released::keep_error() {
  if (error_type_ != nullptr) {  // the first one stays
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&error_type_, &error_value_, &error_tb_);
}

bool Released::end() {
  in_python_ = true;
  hold();
  in_python_ = false;
  if (error_type_ == nullptr) return false;
  PyErr_Restore(error_type_, error_value_, error_tb_);
  error_type_ = error_value_ = error_tb_ = nullptr;
  return true;
}

bool Released::should_stop(void* self) {
  auto* r = static_cast<Released*>(self);
  if (r->error_type_ != nullptr) return true;
  r->with_lock([r] {
    if (PyErr_CheckSignals() != 0) r->keep_error();
  });
  return r->error_type_ != nullptr;
}

void Released::progress(void* self, std::uint64_t done, std::uint64_t total) {
  auto* r = static_cast<Released*>(self);
  // last_done_ starts at the maximum value, so the first report, even of 0, is passed on; a
  // repeated count is skipped.
  if (r->progress_ == nullptr || r->error_type_ != nullptr || done == r->last_done_) return;
  r->last_done_ = done;
  r->with_lock([r, done, total] {
    PyObject* out = PyObject_CallFunction(r->progress_, "KK", static_cast<unsigned long long>(done),
                                          static_cast<unsigned long long>(total));
    if (out == nullptr) r->keep_error();
    Py_XDECREF(out);
  });
}

}  // namespace tovrik::bind
