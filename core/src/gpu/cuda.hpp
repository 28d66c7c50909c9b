// The GPU binding layer: the few CUDA driver API and NVRTC entry points the
// backend uses, loaded at run time, and small owners of a context, device
// buffers and a loaded module.
//
// The declarations below are written from NVIDIA's documented C interfaces
// (handles are opaque pointers, results are plain ints), so building tovrik
// needs no CUDA header.  Every failure comes back as a TovrikError of the Gpu
// variant; nothing here throws for a driver or compiler error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrik/error.hpp"

namespace tovrik::gpu::cuda {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUresult CUDA_ERROR_NO_BINARY_FOR_GPU = 209;
inline constexpr CUresult CUDA_ERROR_UNSUPPORTED_PTX_VERSION = 222;
inline constexpr CUresult CUDA_ERROR_NOT_READY = 600;
inline constexpr int CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr int CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39;
inline constexpr int CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75;
inline constexpr int CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76;
inline constexpr int CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;

// Whether `result` leaves the context unusable: after a fault during a kernel
// (an illegal address, a watchdog timeout, a failed launch ...) every later
// call in that context fails the same way, until the context is destroyed.
bool is_sticky(CUresult result);

using nvrtcResult = int;
struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;
inline constexpr nvrtcResult NVRTC_SUCCESS = 0;
inline constexpr nvrtcResult NVRTC_ERROR_INVALID_OPTION = 5;

// Empty on success.
using Status = std::optional<TovrikError>;

struct DriverApi {
  CUresult (*cuInit)(unsigned int flags);
  CUresult (*cuDriverGetVersion)(int* version);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetAttribute)(int* value, int attribute, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRelease_v2)(CUdevice device);
  CUresult (*cuCtxGetCurrent)(CUcontext* context);
  CUresult (*cuCtxSetCurrent)(CUcontext context);
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image);
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
  CUresult (*cuModuleUnload)(CUmodule module);
  CUresult (*cuMemAlloc_v2)(CUdeviceptr* ptr, std::size_t bytes);
  CUresult (*cuMemFree_v2)(CUdeviceptr ptr);
  // Stream-ordered allocation; null with drivers that predate it.
  CUresult (*cuMemAllocAsync)(CUdeviceptr* ptr, std::size_t bytes, CUstream stream);
  CUresult (*cuMemFreeAsync)(CUdeviceptr ptr, CUstream stream);
  CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr dst, const void* src, std::size_t bytes,
                                   CUstream stream);
  CUresult (*cuMemcpyDtoHAsync_v2)(void* dst, CUdeviceptr src, std::size_t bytes,
                                   CUstream stream);
  CUresult (*cuMemsetD8Async)(CUdeviceptr dst, unsigned char value, std::size_t count,
                              CUstream stream);
  CUresult (*cuLaunchKernel)(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                             unsigned block_x, unsigned block_y, unsigned block_z,
                             unsigned shared_bytes, CUstream stream, void** params,
                             void** extra);
  CUresult (*cuStreamSynchronize)(CUstream stream);
  CUresult (*cuStreamQuery)(CUstream stream);
  CUresult (*cuGetErrorName)(CUresult result, const char** name);
  CUresult (*cuGetErrorString)(CUresult result, const char** text);
  // Resident blocks of a kernel per multiprocessor; null with drivers that
  // predate it.
  CUresult (*cuOccupancyMaxActiveBlocksPerMultiprocessor)(int* blocks, CUfunction f,
                                                          int block_threads,
                                                          std::size_t shared_bytes);
};

struct NvrtcApi {
  nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram* program, const char* source, const char* name,
                                    int n_headers, const char* const* headers,
                                    const char* const* include_names);
  nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram program, int n_options,
                                     const char* const* options);
  nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram program, std::size_t* size);
  nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram program, char* log);
  nvrtcResult (*nvrtcGetPTXSize)(nvrtcProgram program, std::size_t* size);
  nvrtcResult (*nvrtcGetPTX)(nvrtcProgram program, char* ptx);
  nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram* program);
  const char* (*nvrtcGetErrorString)(nvrtcResult result);
  nvrtcResult (*nvrtcVersion)(int* major, int* minor);
  // The architectures it compiles for; null before NVRTC 11.2.
  nvrtcResult (*nvrtcGetNumSupportedArchs)(int* count);
  nvrtcResult (*nvrtcGetSupportedArchs)(int* archs);
};

// One NVRTC library found on this machine.
struct NvrtcLibrary {
  std::string path;  // the name it was loaded by
  int major = 0, minor = 0;
  // The virtual architectures it compiles for (75 for compute_75), ascending;
  // empty when it cannot tell.
  std::vector<int> archs;
  NvrtcApi api{};
  // "libnvrtc.so.12 (NVRTC 12.4)".
  std::string describe() const;
};

// The names tried for the driver, in order.
std::span<const char* const> driver_library_names();
// The names tried for NVRTC: the versioned names and the plain one (found
// through the library path), then the same in the usual toolkit directories,
// then where NVIDIA's pip wheels put it under each of `package_dirs`.
std::vector<std::string> nvrtc_library_names(const std::vector<std::string>& package_dirs);
// The directories that may hold NVIDIA's pip wheels next to this code: the
// one of the shared object that holds it and the two above it.
std::vector<std::string> package_dirs();

// The first of `names` that dlopen loads (its handle), or a Gpu error naming
// `what` and every name tried.
Result<void*> open_first(const std::vector<std::string>& names, std::string_view what);

// The driver, loaded once per process, and every distinct NVRTC found (one
// per version), newest first, loaded once per process.  A failure to load is
// not remembered: the next call tries again.
Result<const DriverApi*> driver();
Result<std::vector<const NvrtcLibrary*>> nvrtc_libraries();
// The newest NVRTC found.
Result<const NvrtcApi*> nvrtc();

// The enumerator name of a CUresult ("CUDA_ERROR_NO_DEVICE"), from the driver
// when it can tell, else from our own table, else "CUresult(<n>)".
std::string result_name(const DriverApi& api, CUresult result);
// "cuda driver: CUDA_ERROR_X: \"<description>\"", the description being
// "<Failure when calling cuGetErrorString()>" when the driver cannot give it.
TovrikError driver_error(const DriverApi& api, CUresult result);

// PTX of `source` compiled with `options`, or a Gpu error "nvrtc compile: ..."
// naming the failing stage and NVRTC's result (and, for a failed compilation,
// the options and the compiler log); NVRTC's result also in `*failed`.
Result<std::string> compile_ptx(const NvrtcApi& api, std::string_view source,
                                const std::vector<std::string>& options,
                                nvrtcResult* failed = nullptr);

// ---- owners ----------------------------------------------------------------

// The primary context of one device, shared by everything allocated in it and
// released when the last holder goes, with what the backend needs to know of
// the driver and the device.
struct ContextState {
  const DriverApi* api = nullptr;
  CUdevice device = 0;
  CUcontext context = nullptr;
  bool stream_ordered = false;  // cuMemAllocAsync/cuMemFreeAsync usable
  int driver_version = 0;       // 12040 for CUDA 12.4
  int compute_capability = 0;   // 86 for 8.6
  int multiprocessors = 0;
  // Set by the first call that fails in a way that leaves the context
  // unusable (is_sticky); it stays set.
  mutable std::atomic<bool> lost{false};
  ~ContextState();
};
using Context = std::shared_ptr<const ContextState>;

// cuInit, device `ordinal`, its primary context (made current), the driver's
// version, the device's compute capability and multiprocessor count, and
// whether it supports stream-ordered allocation (a driver that cannot answer
// does not).
Result<Context> open_context(const DriverApi& api, int ordinal);

// driver_error, noting on `ctx` a result that leaves it unusable.
TovrikError context_error(const ContextState& ctx, CUresult result);

// "12.4" for 12040.
std::string cuda_version_text(int version);

// Makes the context current on the calling thread unless it already is.
Status bind(const ContextState& ctx);

// Whether all work queued on `stream` has finished (false while some still
// runs), without waiting.
Result<bool> stream_done(const ContextState& ctx, CUstream stream);
// Waits until all work queued on `stream` has finished.
Status synchronize(const ContextState& ctx, CUstream stream);

// A device allocation, freed (in stream order where supported) on destruction.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(DeviceBuffer&& other) noexcept { swap(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    DeviceBuffer tmp(std::move(other));
    swap(tmp);
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer();

  // `bytes` of device memory, uninitialised.
  static Result<DeviceBuffer> alloc(const Context& ctx, CUstream stream, std::size_t bytes);
  // `bytes` of zeros.
  static Result<DeviceBuffer> zeroed(const Context& ctx, CUstream stream, std::size_t bytes);
  // A copy of host memory, ordered on `stream`.
  static Result<DeviceBuffer> upload(const Context& ctx, CUstream stream, const void* data,
                                     std::size_t bytes);
  // Copies `bytes` from `offset` bytes into the buffer into `out` and waits
  // for the stream.
  Status download(void* out, std::size_t offset, std::size_t bytes) const;

  CUdeviceptr ptr() const { return ptr_; }
  std::size_t size() const { return bytes_; }

 private:
  void swap(DeviceBuffer& other) noexcept {
    std::swap(ctx_, other.ctx_);
    std::swap(stream_, other.stream_);
    std::swap(ptr_, other.ptr_);
    std::swap(bytes_, other.bytes_);
  }
  Context ctx_;
  CUstream stream_ = nullptr;
  CUdeviceptr ptr_ = 0;
  std::size_t bytes_ = 0;
};

// A loaded module, unloaded when its last function handle goes.
struct ModuleState {
  Context ctx;
  CUmodule module;
  ~ModuleState();
};

struct Function {
  std::shared_ptr<const ModuleState> module;
  CUfunction handle;
};

// Loads `ptx` into the context; the driver's result also in `*failed`.
Result<std::shared_ptr<const ModuleState>> load_module(const Context& ctx, const std::string& ptx,
                                                       CUresult* failed = nullptr);
// Looks up `name` in a loaded module.
Result<Function> get_function(const std::shared_ptr<const ModuleState>& module, const char* name);

// `source` compiled and loaded into the context with the newest of
// `compilers` (newest first) that this driver and device take: NVRTC no newer
// than the driver, compiling PTX for the newest virtual architecture it has
// that the device runs (the device's own where it can), and PTX the driver
// loads (a PTX version or target the driver refuses moves on to the next
// one).  When none serves, a Gpu error says why for each; a failed
// compilation or another load failure is returned as it is.
struct LoadedKernels {
  std::shared_ptr<const ModuleState> module;
  const NvrtcLibrary* compiler;
  int arch;  // the virtual architecture compiled for
};
Result<LoadedKernels> build_module(const Context& ctx, std::string_view source,
                                   const std::vector<const NvrtcLibrary*>& compilers);

// How many blocks of `block_threads` threads of `f` one multiprocessor holds
// at once (at least 1): from the driver's occupancy calculator, or from the
// device's thread limit when the driver has none.
int resident_blocks(const Function& f, unsigned block_threads);

// Queues `f` on `stream` with grid (grid_x, 1, 1), block (block_x, 1, 1), no
// dynamic shared memory and the given parameter pointers.
Status launch(const Function& f, CUstream stream, unsigned grid_x, unsigned block_x,
              void** params);

}  // namespace tovrik::gpu::cuda
