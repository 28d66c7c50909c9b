// A test-only CUDA driver: the entry points the GPU backend uses, one device
// whose memory is host memory, and launches that run the host-compiled
// kernels on the calling thread.  Built as libcuda.so.1 and loaded in place of
// the real driver, it lets the whole backend run on a machine without a GPU.
//
// It checks what a real driver would refuse (a launch without the context
// current, an access outside a live buffer, an unknown handle, PTX of a newer
// toolkit than the driver's or for a newer device than its own) and records
// every call and launch for the tests.  Its driver version, the device's
// compute capability and width, and a fault that breaks the context until it
// is released can be set.  A launch can be made to keep the
// device busy for a while (its results are ready at once; only the stream's
// state says it is still running), so that waiting for it, and freeing memory
// under it, can be tested.  Failures are programmed with
// tovrik_fake_cuda_fail() or, for child processes, the environment variable
// TOVRIK_FAKE_CUDA_FAIL="entry=code[,entry=code...]" (every call of that entry
// fails while it is set).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/fake_cuda.hpp"
#include "gpu/host_kernels.hpp"

#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

using CUresult = int;
using CUdeviceptr = unsigned long long;

constexpr CUresult OK = 0;
constexpr CUresult INVALID_VALUE = 1;
constexpr CUresult NOT_INITIALIZED = 3;
constexpr CUresult INVALID_DEVICE = 101;
constexpr CUresult INVALID_CONTEXT = 201;
constexpr CUresult NO_BINARY_FOR_GPU = 209;
constexpr CUresult INVALID_PTX = 218;
constexpr CUresult UNSUPPORTED_PTX_VERSION = 222;
constexpr CUresult INVALID_HANDLE = 400;
constexpr CUresult NOT_FOUND = 500;
constexpr CUresult NOT_READY = 600;
constexpr CUresult ILLEGAL_ADDRESS = 700;
constexpr CUresult NOT_SUPPORTED = 801;

struct Described {
  CUresult code;
  const char* name;
  const char* text;
};
constexpr Described DESCRIBED[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION",
     "the provided PTX was compiled with an unsupported toolchain."},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

struct Programmed {
  std::string entry;
  int after;
  CUresult code;
};

struct KernelHandle {
  const char* name;
  bool f32;
};
KernelHandle BD_WALK{"bd_walk", false};
KernelHandle BD_WALK_F32{"bd_walk_f32", true};

// The primary context's handle is the address of one of these; it changes
// each time the context is destroyed and made again.
int CONTEXTS[2];

// What the driver and the device are, until a test says otherwise.
struct Config {
  int pools = 1;
  int driver_version = 13000;  // CUDA 13.0
  int ptx_isa = 90;            // the newest PTX it compiles: 9.0
  int compute_capability = 75;
  int multiprocessors = 40;
  int blocks_per_multiprocessor = 1;
  double ns_per_step = 0.0;
  double wave_seconds = 0.0;
  bool run_kernels = true;
};

struct State {
  std::mutex mutex;
  bool initialized = false;
  Config config;
  long retained = 0;
  unsigned generation = 0;  // of the primary context
  // A fault armed for the next launch, and the one that broke the context.
  CUresult fault_armed = 0;
  CUresult fault = 0;
  long contexts_made = 0;
  int ptx_version = 0, ptx_target = 0;  // of the last module loaded
  std::map<CUdeviceptr, std::size_t> buffers;
  std::set<void*> modules;
  std::map<std::string, long> calls;
  std::vector<Programmed> programmed;
  std::vector<FakeLaunch> launches;
  // The simulated device time.
  using Clock = std::chrono::steady_clock;
  Clock::time_point busy_until{};
  std::map<CUdeviceptr, Clock::time_point> in_use;  // buffer -> end of its last launch
  long unsafe_frees = 0;
  long largest_download = 0;
};

State& state() {
  static State* s = new State();  // outlives every static destructor
  return *s;
}

thread_local void* t_current = nullptr;

// Counts the call and returns the failure programmed for it, if any.
CUresult enter(State& s, const char* entry) {
  ++s.calls[entry];
  if (const char* env = std::getenv("TOVRIK_FAKE_CUDA_FAIL")) {
    std::string failures(env);
    std::size_t pos = 0;
    while (pos <= failures.size()) {
      const std::size_t end = std::min(failures.find(',', pos), failures.size());
      const std::string item = failures.substr(pos, end - pos);
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos && item.substr(0, eq) == entry) {
        return std::atoi(item.c_str() + eq + 1);
      }
      pos = end + 1;
    }
  }
  for (auto it = s.programmed.begin(); it != s.programmed.end(); ++it) {
    if (it->entry != entry) continue;
    if (it->after > 0) {
      --it->after;
      continue;
    }
    const CUresult code = it->code;
    s.programmed.erase(it);
    return code;
  }
  return OK;
}

// The host address of `bytes` at device address `ptr`, when they lie inside
// one live buffer.
void* host_range(State& s, CUdeviceptr ptr, std::size_t bytes) {
  auto it = s.buffers.upper_bound(ptr);
  if (it == s.buffers.begin()) return nullptr;
  --it;
  if (ptr + bytes > it->first + it->second) return nullptr;
  return reinterpret_cast<void*>(ptr);
}

void* primary_context(const State& s) { return &CONTEXTS[s.generation & 1]; }

// Whether the calling thread may work in the context: the fault that broke
// it, or CUDA_ERROR_INVALID_CONTEXT when it is not current here.
CUresult in_context(const State& s) {
  if (s.retained == 0 || t_current != primary_context(s)) return INVALID_CONTEXT;
  return s.fault;
}

CUresult allocate(State& s, CUdeviceptr* ptr, std::size_t bytes) {
  if (ptr == nullptr || bytes == 0) return INVALID_VALUE;
  if (CUresult r = in_context(s)) return r;
  void* p = std::malloc(bytes);
  std::memset(p, 0xA5, bytes);  // device memory starts as garbage
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  s.buffers[*ptr] = bytes;
  return OK;
}

// The start of the live buffer that holds `ptr`, or 0.
CUdeviceptr buffer_of(State& s, CUdeviceptr ptr) {
  auto it = s.buffers.upper_bound(ptr);
  if (it == s.buffers.begin()) return 0;
  --it;
  return ptr < it->first + it->second ? it->first : 0;
}

double ns_per_step(const State& s) {
  const char* env = std::getenv("TOVRIK_FAKE_CUDA_NS_PER_STEP");
  return env != nullptr ? std::atof(env) : s.config.ns_per_step;
}

// The number after `key` in PTX text ("9.0" after ".version " as 90, "86"
// after ".target sm_" as 86), or -1.
int ptx_number(const char* ptx, const char* key) {
  const char* at = std::strstr(ptx, key);
  if (at == nullptr) return -1;
  at += std::strlen(key);
  int value = 0, digits = 0;
  for (; (*at >= '0' && *at <= '9') || *at == '.'; ++at) {
    if (*at == '.') continue;
    value = value * 10 + (*at - '0');
    ++digits;
  }
  return digits > 0 ? value : -1;
}

// `ordered`: a stream-ordered release, which takes effect after the work
// queued before it; otherwise the memory is gone at once, and a launch that
// still runs on it would read and write freed memory.
CUresult release(State& s, CUdeviceptr ptr, bool ordered) {
  if (CUresult r = in_context(s)) return r;
  auto it = s.buffers.find(ptr);
  if (it == s.buffers.end()) return INVALID_VALUE;
  auto used = s.in_use.find(ptr);
  if (used != s.in_use.end()) {
    if (!ordered && State::Clock::now() < used->second) ++s.unsafe_frees;
    s.in_use.erase(used);
  }
  std::free(reinterpret_cast<void*>(ptr));
  s.buffers.erase(it);
  return OK;
}

template <class Real>
CUresult run_kernel(State& s, const KernelHandle& k, unsigned grid, unsigned block, void** p,
                    FakeLaunch& rec) {
  const CUdeviceptr out = *static_cast<CUdeviceptr*>(p[0]);
  const CUdeviceptr crowders = *static_cast<CUdeviceptr*>(p[1]);
  const int n_crowders = *static_cast<int*>(p[2]);
  const int n_walkers = *static_cast<int*>(p[3]);
  const int steps = *static_cast<int*>(p[4]);
  const Real d0 = *static_cast<Real*>(p[5]);
  const Real dt = *static_cast<Real*>(p[6]);
  const Real box_l = *static_cast<Real*>(p[7]);
  const Real sigma = *static_cast<Real*>(p[8]);
  const Real eps = *static_cast<Real*>(p[9]);
  const unsigned long long seed = *static_cast<unsigned long long*>(p[10]);
  const unsigned offset = *static_cast<unsigned*>(p[11]);
  rec.out = out;
  rec.crowders = crowders;
  rec.n_crowders = n_crowders;
  rec.n_walkers = n_walkers;
  rec.steps = steps;
  rec.d0 = d0, rec.dt = dt, rec.box_l = box_l, rec.sigma = sigma, rec.eps = eps;
  rec.seed = seed;
  rec.walker_offset = offset;
  auto size_at = [&](CUdeviceptr ptr) -> unsigned long long {
    auto it = s.buffers.find(ptr);
    return it == s.buffers.end() ? 0 : it->second;
  };
  rec.out_buffer_bytes = size_at(out);
  rec.crowders_buffer_bytes = size_at(crowders);

  // What the threads will touch must lie in live buffers.
  const std::size_t n_out = n_walkers > 0 ? static_cast<std::size_t>(n_walkers) : 0;
  const std::size_t n_in = n_crowders > 0 ? 3 * static_cast<std::size_t>(n_crowders) : 1;
  if (n_out > 0 && host_range(s, out, n_out * sizeof(Real)) == nullptr) return ILLEGAL_ADDRESS;
  if (host_range(s, crowders, n_in * sizeof(Real)) == nullptr) return ILLEGAL_ADDRESS;

  if (!s.config.run_kernels) return OK;  // only the time is of interest
  Real* out_p = reinterpret_cast<Real*>(out);
  const Real* in_p = reinterpret_cast<const Real*>(crowders);
  if constexpr (sizeof(Real) == 8) {
    (void)k;
    host_launch(grid, block, bd_walk, out_p, in_p, n_crowders, n_walkers, steps, d0, dt, box_l,
                sigma, eps, seed, offset);
  } else {
    host_launch(grid, block, bd_walk_f32, out_p, in_p, n_crowders, n_walkers, steps, d0, dt,
                box_l, sigma, eps, seed, offset);
  }
  return OK;
}

}  // namespace

// ---- control -------------------------------------------------------------------

FAKE_API void tovrik_fake_cuda_reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
  s.programmed.clear();
  s.launches.clear();
  s.unsafe_frees = 0;
  s.largest_download = 0;
  s.fault_armed = 0;
}

FAKE_API void tovrik_fake_cuda_set_ns_per_step(double ns) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.ns_per_step = ns;
}

FAKE_API void tovrik_fake_cuda_set_driver(int version, int ptx_isa) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.driver_version = version;
  s.config.ptx_isa = ptx_isa;
}

FAKE_API void tovrik_fake_cuda_set_device(int compute_capability, int multiprocessors,
                                          int blocks_per_multiprocessor) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.compute_capability = compute_capability;
  s.config.multiprocessors = multiprocessors;
  s.config.blocks_per_multiprocessor = blocks_per_multiprocessor;
}

FAKE_API void tovrik_fake_cuda_set_waves(double wave_seconds, int run_kernels) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.wave_seconds = wave_seconds;
  s.config.run_kernels = run_kernels != 0;
}

FAKE_API void tovrik_fake_cuda_restore_defaults() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config = Config{};
}

FAKE_API void tovrik_fake_cuda_fault(int code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fault_armed = code;
}

FAKE_API void tovrik_fake_cuda_fail(const char* entry, int code, int after) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.programmed.push_back({entry, after, code});
}

FAKE_API void tovrik_fake_cuda_set_pools(int supported) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config.pools = supported;
}

FAKE_API long tovrik_fake_cuda_count(const char* what) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string w(what);
  if (w == "live_buffers") return static_cast<long>(s.buffers.size());
  if (w == "live_modules") return static_cast<long>(s.modules.size());
  if (w == "retained") return s.retained;
  if (w == "unsafe_frees") return s.unsafe_frees;
  if (w == "largest_download") return s.largest_download;
  if (w == "contexts_made") return s.contexts_made;
  if (w == "ptx_version") return s.ptx_version;
  if (w == "ptx_target") return s.ptx_target;
  auto it = s.calls.find(w);
  return it == s.calls.end() ? 0 : it->second;
}

FAKE_API std::size_t tovrik_fake_cuda_launches() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.launches.size();
}

FAKE_API bool tovrik_fake_cuda_launch(std::size_t i, FakeLaunch* out) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (i >= s.launches.size()) return false;
  *out = s.launches[i];
  return true;
}


// ---- driver entry points -----------------------------------------------------

FAKE_API CUresult cuGetErrorName(CUresult code, const char** name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuGetErrorName")) return r;
  for (const auto& d : DESCRIBED) {
    if (d.code == code) {
      *name = d.name;
      return OK;
    }
  }
  *name = nullptr;
  return INVALID_VALUE;
}

FAKE_API CUresult cuGetErrorString(CUresult code, const char** text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuGetErrorString")) return r;
  for (const auto& d : DESCRIBED) {
    if (d.code == code) {
      *text = d.text;
      return OK;
    }
  }
  *text = nullptr;
  return INVALID_VALUE;
}

// NVRTC itself opens libcuda.so.1 while compiling and asks it for its private
// export tables; a driver without them makes NVRTC carry on on its own.
FAKE_API CUresult cuGetExportTable(const void** table, const void* /*id*/) {
  if (table != nullptr) *table = nullptr;
  return NOT_SUPPORTED;
}

FAKE_API CUresult cuInit(unsigned flags) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuInit")) return r;
  if (flags != 0) return INVALID_VALUE;
  s.initialized = true;
  return OK;
}

FAKE_API CUresult cuDriverGetVersion(int* version) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuDriverGetVersion")) return r;
  if (version == nullptr) return INVALID_VALUE;
  *version = s.config.driver_version;
  return OK;
}

FAKE_API CUresult cuDeviceGet(int* device, int ordinal) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuDeviceGet")) return r;
  if (!s.initialized) return NOT_INITIALIZED;
  if (ordinal != 0) return INVALID_DEVICE;
  *device = 0;
  return OK;
}

FAKE_API CUresult cuDeviceGetAttribute(int* value, int attribute, int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuDeviceGetAttribute")) return r;
  // Also as "cuDeviceGetAttribute:<attribute>", to fail one query.
  const std::string one = "cuDeviceGetAttribute:" + std::to_string(attribute);
  if (CUresult r = enter(s, one.c_str())) return r;
  if (device != 0) return INVALID_DEVICE;
  const Config& c = s.config;
  switch (attribute) {
    case 16: *value = c.multiprocessors; break;
    case 39: *value = 1024 * c.blocks_per_multiprocessor; break;
    case 75: *value = c.compute_capability / 10; break;
    case 76: *value = c.compute_capability % 10; break;
    case 115: {
      const char* env = std::getenv("TOVRIK_FAKE_CUDA_POOLS");
      *value = env != nullptr ? std::atoi(env) : c.pools;
      break;
    }
    default: *value = 0;
  }
  return OK;
}

FAKE_API CUresult cuDevicePrimaryCtxRetain(void** context, int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuDevicePrimaryCtxRetain")) return r;
  if (device != 0) return INVALID_DEVICE;
  if (s.retained++ == 0) ++s.contexts_made;
  *context = primary_context(s);
  return OK;
}

FAKE_API CUresult cuDevicePrimaryCtxRelease_v2(int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuDevicePrimaryCtxRelease_v2")) return r;
  if (device != 0) return INVALID_DEVICE;
  if (s.retained == 0) return INVALID_CONTEXT;
  if (--s.retained == 0) {
    // The context is destroyed with everything in it, a fault included; the
    // next one has another handle.
    for (const auto& [ptr, bytes] : s.buffers) std::free(reinterpret_cast<void*>(ptr));
    s.buffers.clear();
    for (void* m : s.modules) delete static_cast<int*>(m);
    s.modules.clear();
    s.in_use.clear();
    s.busy_until = State::Clock::now();
    s.fault = 0;
    ++s.generation;
  }
  return OK;
}

FAKE_API CUresult cuCtxGetCurrent(void** context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuCtxGetCurrent")) return r;
  *context = t_current;
  return OK;
}

FAKE_API CUresult cuCtxSetCurrent(void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuCtxSetCurrent")) return r;
  if (context != nullptr && (s.retained == 0 || context != primary_context(s))) {
    return INVALID_CONTEXT;
  }
  t_current = context;
  return OK;
}

FAKE_API CUresult cuModuleLoadData(void** module, const void* image) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuModuleLoadData")) return r;
  if (CUresult r = in_context(s)) return r;
  // PTX text as NVRTC makes it, with both entry points, of a PTX version
  // this driver knows, for a device no newer than this one.
  const char* ptx = static_cast<const char*>(image);
  if (ptx == nullptr || std::strstr(ptx, ".entry bd_walk(") == nullptr ||
      std::strstr(ptx, ".entry bd_walk_f32(") == nullptr) {
    return INVALID_PTX;
  }
  const int version = ptx_number(ptx, "\n.version ");
  const int target = ptx_number(ptx, "\n.target sm_");
  if (version < 0 || target < 0) return INVALID_PTX;
  if (version > s.config.ptx_isa) return UNSUPPORTED_PTX_VERSION;
  if (target > s.config.compute_capability) return NO_BINARY_FOR_GPU;
  s.ptx_version = version;
  s.ptx_target = target;
  void* m = new int(0);
  s.modules.insert(m);
  *module = m;
  return OK;
}

FAKE_API CUresult cuModuleGetFunction(void** function, void* module, const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuModuleGetFunction")) return r;
  if (s.fault != 0) return s.fault;
  if (s.modules.count(module) == 0) return INVALID_HANDLE;
  if (std::strcmp(name, "bd_walk") == 0) {
    *function = &BD_WALK;
  } else if (std::strcmp(name, "bd_walk_f32") == 0) {
    *function = &BD_WALK_F32;
  } else {
    return NOT_FOUND;
  }
  return OK;
}

FAKE_API CUresult cuModuleUnload(void* module) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuModuleUnload")) return r;
  if (s.fault != 0) return s.fault;
  if (s.modules.erase(module) == 0) return INVALID_HANDLE;
  delete static_cast<int*>(module);
  return OK;
}

FAKE_API CUresult cuMemAlloc_v2(CUdeviceptr* ptr, std::size_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemAlloc_v2")) return r;
  return allocate(s, ptr, bytes);
}

FAKE_API CUresult cuMemAllocAsync(CUdeviceptr* ptr, std::size_t bytes, void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemAllocAsync")) return r;
  if (!s.config.pools) return NOT_SUPPORTED;
  if (stream != nullptr) return INVALID_HANDLE;
  return allocate(s, ptr, bytes);
}

FAKE_API CUresult cuMemFree_v2(CUdeviceptr ptr) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemFree_v2")) return r;
  return release(s, ptr, false);
}

FAKE_API CUresult cuMemFreeAsync(CUdeviceptr ptr, void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemFreeAsync")) return r;
  if (stream != nullptr) return INVALID_HANDLE;
  return release(s, ptr, true);
}

FAKE_API CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, std::size_t bytes,
                                       void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemcpyHtoDAsync_v2")) return r;
  if (CUresult r = in_context(s)) return r;
  if (stream != nullptr) return INVALID_HANDLE;
  void* p = host_range(s, dst, bytes);
  if (p == nullptr) return INVALID_VALUE;
  std::memcpy(p, src, bytes);
  return OK;
}

FAKE_API CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, std::size_t bytes,
                                       void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemcpyDtoHAsync_v2")) return r;
  if (CUresult r = in_context(s)) return r;
  if (stream != nullptr) return INVALID_HANDLE;
  const void* p = host_range(s, src, bytes);
  if (p == nullptr) return INVALID_VALUE;
  std::memcpy(dst, p, bytes);
  s.largest_download = std::max(s.largest_download, static_cast<long>(bytes));
  return OK;
}

FAKE_API CUresult cuMemsetD8Async(CUdeviceptr dst, unsigned char value, std::size_t count,
                                  void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuMemsetD8Async")) return r;
  if (CUresult r = in_context(s)) return r;
  if (stream != nullptr) return INVALID_HANDLE;
  void* p = host_range(s, dst, count);
  if (p == nullptr) return INVALID_VALUE;
  std::memset(p, value, count);
  return OK;
}

FAKE_API CUresult cuLaunchKernel(void* f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                                 unsigned by, unsigned bz, unsigned shared, void* stream,
                                 void** params, void** extra) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuLaunchKernel")) return r;
  if (CUresult r = in_context(s)) return r;
  if (f != &BD_WALK && f != &BD_WALK_F32) return INVALID_HANDLE;
  if (s.modules.empty()) return INVALID_HANDLE;
  if (stream != nullptr) return INVALID_HANDLE;
  if (params == nullptr || extra != nullptr) return INVALID_VALUE;
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 ||
      static_cast<unsigned long long>(bx) * by * bz > 1024) {
    return INVALID_VALUE;
  }
  const KernelHandle& k = *static_cast<KernelHandle*>(f);
  FakeLaunch rec{};
  std::strncpy(rec.kernel, k.name, sizeof rec.kernel - 1);
  rec.grid[0] = gx, rec.grid[1] = gy, rec.grid[2] = gz;
  rec.block[0] = bx, rec.block[1] = by, rec.block[2] = bz;
  rec.shared_bytes = shared;
  rec.stream = stream;
  // Only one-dimensional launches are run (the backend makes no other kind).
  const auto start = std::max(State::Clock::now(), s.busy_until);
  const CUresult r = k.f32 ? run_kernel<float>(s, k, gx, bx, params, rec)
                           : run_kernel<double>(s, k, gx, bx, params, rec);
  if (r == OK) {
    // The launch runs after those before it, for a time that grows with its
    // walkers and steps, or with the waves its blocks need on a device of
    // that width, and uses its two buffers until it ends.
    const Config& c = s.config;
    if (c.wave_seconds > 0.0) {
      const long width = static_cast<long>(c.multiprocessors) * c.blocks_per_multiprocessor;
      rec.busy_seconds = static_cast<double>((gx + width - 1) / width) * c.wave_seconds;
    } else {
      const double steps = rec.steps > 0 ? rec.steps : 0;
      rec.busy_seconds = rec.n_walkers * steps * ns_per_step(s) * 1e-9;
    }
    s.busy_until = start + std::chrono::duration_cast<State::Clock::duration>(
                               std::chrono::duration<double>(rec.busy_seconds));
    for (CUdeviceptr b : {buffer_of(s, rec.out), buffer_of(s, rec.crowders)}) {
      if (b != 0) s.in_use[b] = s.busy_until;
    }
  }
  s.launches.push_back(rec);
  // A fault shows at the next call that waits for the device, and at every
  // call in the context after it.
  if (r == OK && s.fault_armed != 0) s.fault = std::exchange(s.fault_armed, 0);
  return r;
}

FAKE_API CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, void* f, int block_threads,
                                                              std::size_t shared_bytes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuOccupancyMaxActiveBlocksPerMultiprocessor")) return r;
  if (CUresult r = in_context(s)) return r;
  if (f != &BD_WALK && f != &BD_WALK_F32) return INVALID_HANDLE;
  if (blocks == nullptr || block_threads <= 0 || block_threads > 1024 || shared_bytes != 0) {
    return INVALID_VALUE;
  }
  *blocks = s.config.blocks_per_multiprocessor * (1024 / block_threads);
  return OK;
}

FAKE_API CUresult cuStreamSynchronize(void* stream) {
  State& s = state();
  State::Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (CUresult r = enter(s, "cuStreamSynchronize")) return r;
    if (CUresult r = in_context(s)) return r;
    if (stream != nullptr) return INVALID_HANDLE;
    until = s.busy_until;
  }
  std::this_thread::sleep_until(until);
  return OK;
}

FAKE_API CUresult cuStreamQuery(void* stream) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CUresult r = enter(s, "cuStreamQuery")) return r;
  if (CUresult r = in_context(s)) return r;
  if (stream != nullptr) return INVALID_HANDLE;
  return State::Clock::now() < s.busy_until ? NOT_READY : OK;
}
