// CPU time of the calling thread, so that other work on a shared machine does
// not count in a benchmark's figure.
#pragma once

#include <time.h>

inline double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
