// The GPU binding layer: the few CUDA driver API and NVRTC entry points the
// backend uses, loaded at run time, and small owners of a context, device
// buffers and a loaded module.
//
// The declarations below are written from NVIDIA's documented C interfaces
// (handles are opaque pointers, results are plain ints), so building tovrik
// needs no CUDA header.  Every failure comes back as a TovrikError of the Gpu
// variant; nothing here throws for a driver or compiler error.
#pragma once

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
inline constexpr CUresult CUDA_ERROR_NOT_READY = 600;
inline constexpr int CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115;

using nvrtcResult = int;
struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;
inline constexpr nvrtcResult NVRTC_SUCCESS = 0;

// Empty on success.
using Status = std::optional<TovrikError>;

struct DriverApi {
  CUresult (*cuInit)(unsigned int flags);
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
};

// The names tried for the driver and for NVRTC, in order.
std::span<const char* const> driver_library_names();
std::vector<std::string> nvrtc_library_names();

// The first of `names` that dlopen loads (its handle), or a Gpu error naming
// `what` and every name tried.
Result<void*> open_first(const std::vector<std::string>& names, std::string_view what);

// The driver and NVRTC, each loaded once per process.  A failure to load is
// not remembered: the next call tries again.
Result<const DriverApi*> driver();
Result<const NvrtcApi*> nvrtc();

// The enumerator name of a CUresult ("CUDA_ERROR_NO_DEVICE"), from the driver
// when it can tell, else from our own table, else "CUresult(<n>)".
std::string result_name(const DriverApi& api, CUresult result);
// "cuda driver: CUDA_ERROR_X: \"<description>\"", the description being
// "<Failure when calling cuGetErrorString()>" when the driver cannot give it.
TovrikError driver_error(const DriverApi& api, CUresult result);

// PTX of `source` compiled with `options`, or a Gpu error "nvrtc compile: ..."
// naming the failing stage and NVRTC's result (and, for a failed compilation,
// the options and the compiler log).
Result<std::string> compile_ptx(const NvrtcApi& api, std::string_view source,
                                const std::vector<std::string>& options);

// ---- owners ----------------------------------------------------------------

// The primary context of one device, shared by everything allocated in it and
// released when the last holder goes.
struct ContextState {
  const DriverApi* api;
  CUdevice device;
  CUcontext context;
  bool stream_ordered;  // cuMemAllocAsync/cuMemFreeAsync usable
  ~ContextState();
};
using Context = std::shared_ptr<const ContextState>;

// cuInit, device `ordinal`, its primary context (made current) and whether it
// supports stream-ordered allocation.
Result<Context> open_context(const DriverApi& api, int ordinal);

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

// Loads `ptx` into the context.
Result<std::shared_ptr<const ModuleState>> load_module(const Context& ctx, const std::string& ptx);
// Looks up `name` in a loaded module.
Result<Function> get_function(const std::shared_ptr<const ModuleState>& module, const char* name);

// Queues `f` on `stream` with grid (grid_x, 1, 1), block (block_x, 1, 1), no
// dynamic shared memory and the given parameter pointers.
Status launch(const Function& f, CUstream stream, unsigned grid_x, unsigned block_x,
              void** params);

}  // namespace tovrik::gpu::cuda
