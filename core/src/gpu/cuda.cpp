/*
 * Loads the CUDA driver library and the NVRTC runtime compiler at run time through dlopen, and
 * wraps the driver calls that the GPU code makes. driver() and nvrtc_libraries() each load their
 * libraries once per process; a success is kept and a failure is tried again. open_context retains
 * a device's primary context into a shared ContextState, which buffers, modules and functions
 * hold, so the context outlives everything made in it. Every call that touches the device first
 * binds that context to the calling thread. Every driver failure on a context passes through
 * context_error, which marks the context lost when the error leaves it unusable. build_module
 * compiles kernel source to PTX with the newest NVRTC that both driver and device accept, then
 * loads it.
 */
#include "gpu/cuda.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>

namespace tovrik::gpu::cuda {
namespace {

// Conventional toolkit directories, tried after the plain names for NVRTC
// (users' machines have it on the library path; a bare toolkit install may
// not).
constexpr std::array<const char*, 4> NVRTC_DIRS = {
    "/usr/local/cuda/lib64/", "/usr/local/cuda/targets/x86_64-linux/lib/",
    "/usr/local/cuda/lib/", "/opt/cuda/lib64/"};

// Where NVIDIA's pip wheels of NVRTC put the library, below a site-packages
// directory: CUDA 13 and later, then CUDA 11 and 12.
constexpr std::array<const char*, 2> NVRTC_WHEEL_DIRS = {"nvidia/cu13/lib/",
                                                         "nvidia/cuda_nvrtc/lib/"};

// Versioned names of the current CUDA releases, newest first, then the
// development link.
constexpr std::array<const char*, 7> NVRTC_NAMES = {
    "libnvrtc.so.13",   "libnvrtc.so.12",   "libnvrtc.so.11.2", "libnvrtc.so.11.1",
    "libnvrtc.so.11.0", "libnvrtc.so.10.2", "libnvrtc.so"};

// The driver is looked up by its soname only, so the dynamic loader's own search decides which
// file is used.
constexpr std::array<const char*, 1> DRIVER_NAMES = {"libcuda.so.1"};

// Looks up `symbol` and stores it into `out`, whatever its pointer type. `missing` keeps the name
// of the first symbol not found across many calls, so one message can name it; the return tells
// whether this symbol was found.
template <class Fn>
bool resolve(void* lib, const char* symbol, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(dlsym(lib, symbol));
  if (out == nullptr && missing.empty()) missing = symbol;
  return out != nullptr;
}

// Joins the names with ", ", for messages listing every path tried; an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Loads `names` once per process: the first success is kept for good, a
// failure is tried again at the next call.
template <class Api>
class LoadedOnce {
 public:
  // Runs `load` on the stored table under the lock, so concurrent first callers load the library
  // only once. `load` returns an error to report, or nothing once the table is filled. After
  // loaded_ is set the table is never touched again, so the pointer handed out stays valid for the
  // life of this object.
  template <class Load>
  Result<const Api*> get(Load&& load) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loaded_) return static_cast<const Api*>(&api_);
    // A failing load leaves loaded_ false, so the next call runs `load` again on the same table.
    auto done = load(api_);
    if (done) return *done;
    loaded_ = true;
    return static_cast<const Api*>(&api_);
  }

 private:
  std::mutex mutex_;
  bool loaded_ = false;
  Api api_{};
};

// One row of the fallback table that result_name searches when the driver cannot name a result
// itself.
struct ResultName {
  CUresult code;
  const char* name;
};

// The enumerators of CUresult, for drivers that cannot name their own results
// (the toolkit's stub library among them).
constexpr ResultName RESULT_NAMES[] = {
    {0, "CUDA_SUCCESS"},
    {1, "CUDA_ERROR_INVALID_VALUE"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY"},
    {3, "CUDA_ERROR_NOT_INITIALIZED"},
    {4, "CUDA_ERROR_DEINITIALIZED"},
    {5, "CUDA_ERROR_PROFILER_DISABLED"},
    {6, "CUDA_ERROR_PROFILER_NOT_INITIALIZED"},
    {7, "CUDA_ERROR_PROFILER_ALREADY_STARTED"},
    {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
    {34, "CUDA_ERROR_STUB_LIBRARY"},
    {36, "CUDA_ERROR_CALL_REQUIRES_NEWER_DRIVER"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
    {100, "CUDA_ERROR_NO_DEVICE"},
    {101, "CUDA_ERROR_INVALID_DEVICE"},
    {102, "CUDA_ERROR_DEVICE_NOT_LICENSED"},
    {200, "CUDA_ERROR_INVALID_IMAGE"},
    {201, "CUDA_ERROR_INVALID_CONTEXT"},
    {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
    {205, "CUDA_ERROR_MAP_FAILED"},
    {206, "CUDA_ERROR_UNMAP_FAILED"},
    {207, "CUDA_ERROR_ARRAY_IS_MAPPED"},
    {208, "CUDA_ERROR_ALREADY_MAPPED"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    {210, "CUDA_ERROR_ALREADY_ACQUIRED"},
    {211, "CUDA_ERROR_NOT_MAPPED"},
    {212, "CUDA_ERROR_NOT_MAPPED_AS_ARRAY"},
    {213, "CUDA_ERROR_NOT_MAPPED_AS_POINTER"},
    {214, "CUDA_ERROR_ECC_UNCORRECTABLE"},
    {215, "CUDA_ERROR_UNSUPPORTED_LIMIT"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
    {217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED"},
    {218, "CUDA_ERROR_INVALID_PTX"},
    {219, "CUDA_ERROR_INVALID_GRAPHICS_CONTEXT"},
    {220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
    {221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    {223, "CUDA_ERROR_JIT_COMPILATION_DISABLED"},
    {224, "CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY"},
    {225, "CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC"},
    {226, "CUDA_ERROR_CONTAINED"},
    {300, "CUDA_ERROR_INVALID_SOURCE"},
    {301, "CUDA_ERROR_FILE_NOT_FOUND"},
    {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"},
    {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM"},
    {400, "CUDA_ERROR_INVALID_HANDLE"},
    {401, "CUDA_ERROR_ILLEGAL_STATE"},
    {402, "CUDA_ERROR_LOSSY_QUERY"},
    {500, "CUDA_ERROR_NOT_FOUND"},
    {600, "CUDA_ERROR_NOT_READY"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT"},
    {703, "CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING"},
    {704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED"},
    {705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED"},
    {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
    {710, "CUDA_ERROR_ASSERT"},
    {711, "CUDA_ERROR_TOO_MANY_PEERS"},
    {712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED"},
    {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
    {714, "CUDA_ERROR_HARDWARE_STACK_ERROR"},
    {715, "CUDA_ERROR_ILLEGAL_INSTRUCTION"},
    {716, "CUDA_ERROR_MISALIGNED_ADDRESS"},
    {717, "CUDA_ERROR_INVALID_ADDRESS_SPACE"},
    {718, "CUDA_ERROR_INVALID_PC"},
    {719, "CUDA_ERROR_LAUNCH_FAILED"},
    {720, "CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE"},
    {721, "CUDA_ERROR_TENSOR_MEMORY_LEAK"},
    {800, "CUDA_ERROR_NOT_PERMITTED"},
    {801, "CUDA_ERROR_NOT_SUPPORTED"},
    {802, "CUDA_ERROR_SYSTEM_NOT_READY"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"},
    {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"},
    {805, "CUDA_ERROR_MPS_CONNECTION_FAILED"},
    {806, "CUDA_ERROR_MPS_RPC_FAILURE"},
    {807, "CUDA_ERROR_MPS_SERVER_NOT_READY"},
    {808, "CUDA_ERROR_MPS_MAX_CLIENTS_REACHED"},
    {809, "CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED"},
    {810, "CUDA_ERROR_MPS_CLIENT_TERMINATED"},
    {811, "CUDA_ERROR_CDP_NOT_SUPPORTED"},
    {812, "CUDA_ERROR_CDP_VERSION_MISMATCH"},
    {900, "CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED"},
    {901, "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED"},
    {902, "CUDA_ERROR_STREAM_CAPTURE_MERGE"},
    {903, "CUDA_ERROR_STREAM_CAPTURE_UNMATCHED"},
    {904, "CUDA_ERROR_STREAM_CAPTURE_UNJOINED"},
    {905, "CUDA_ERROR_STREAM_CAPTURE_ISOLATION"},
    {906, "CUDA_ERROR_STREAM_CAPTURE_IMPLICIT"},
    {907, "CUDA_ERROR_CAPTURED_EVENT"},
    {908, "CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD"},
    {909, "CUDA_ERROR_TIMEOUT"},
    {910, "CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE"},
    {911, "CUDA_ERROR_EXTERNAL_DEVICE"},
    {912, "CUDA_ERROR_INVALID_CLUSTER_SIZE"},
    {913, "CUDA_ERROR_FUNCTION_NOT_LOADED"},
    {914, "CUDA_ERROR_INVALID_RESOURCE_TYPE"},
    {915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
    {916, "CUDA_ERROR_KEY_ROTATION"},
    {999, "CUDA_ERROR_UNKNOWN"},
};

// Names an NVRTC result by the library's own text, or as "nvrtcResult(n)" when the library returns
// null.
std::string nvrtc_name(const NvrtcApi& api, nvrtcResult result) {
  const char* name = api.nvrtcGetErrorString(result);
  if (name != nullptr) return name;
  return "nvrtcResult(" + std::to_string(result) + ")";
}

// Builds the error for a failing NVRTC step, as "nvrtc compile: <stage>: <result name>".
TovrikError nvrtc_error(const NvrtcApi& api, const char* stage, nvrtcResult result) {
  return TovrikError::gpu("nvrtc compile: " + std::string(stage) + ": " + nvrtc_name(api, result));
}

}  // namespace

std::span<const char* const> driver_library_names() { return DRIVER_NAMES; }

// Lists every NVRTC path in the order tried: the seven plain names, left to the loader's search;
// then each name in each toolkit directory; then each name in each wheel directory below each of
// `package_dirs`. With two package directories that makes 7 + 4 × 7 + 2 × 2 × 7 = 63 names.
std::vector<std::string> nvrtc_library_names(const std::vector<std::string>& package_dirs) {
  std::vector<std::string> names(NVRTC_NAMES.begin(), NVRTC_NAMES.end());
  for (const char* dir : NVRTC_DIRS) {
    for (const char* name : NVRTC_NAMES) names.push_back(std::string(dir) + name);
  }
  for (std::string base : package_dirs) {
    if (base.empty()) continue;
    // Empty entries are skipped. A missing trailing slash is added, so "site-packages" and
    // "site-packages/" give the same paths.
    if (base.back() != '/') base += '/';
    for (const char* dir : NVRTC_WHEEL_DIRS) {
      for (const char* name : NVRTC_NAMES) names.push_back(base + dir + name);
    }
  }
  return names;
}

// Finds the file holding this code through dladdr and returns up to three of its parent
// directories, nearest first. For "/a/b/c/d/lib.so" this gives "/a/b/c/d", "/a/b/c" and "/a/b".
// The walk stops early at a path with no slash or with only a leading one, so the root itself is
// never returned. It returns nothing when dladdr cannot name the file.
std::vector<std::string> package_dirs() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&package_dirs), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::vector<std::string> dirs;
  std::string path(info.dli_fname);
  for (int up = 0; up < 3; ++up) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    path.resize(slash);
    dirs.push_back(path);
  }
  return dirs;
}

// Text naming a loaded compiler in messages: its path, then "(NVRTC 12.4)" for major 12 and minor
// 4.
std::string NvrtcLibrary::describe() const {
  return path + " (NVRTC " + std::to_string(major) + "." + std::to_string(minor) + ")";
}

// Opens the first of `names` that dlopen accepts, resolving every symbol at once and keeping them
// out of the global namespace. When none opens, the error lists every name tried and adds the
// dlerror text of the first failure that gave one.
Result<void*> open_first(const std::vector<std::string>& names, std::string_view what) {
  std::string last_error;
  for (const auto& name : names) {
    if (void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
    const char* err = dlerror();
    // dlerror is read right after each failure because it reports only the latest failure, and
    // reading it clears it.
    if (last_error.empty() && err != nullptr) last_error = err;
  }
  std::string message = "could not load the " + std::string(what) + " (tried " + join(names) + ")";
  if (!last_error.empty()) message += ": " + last_error;
  return TovrikError::gpu(std::move(message));
}

// The library handle stays open on success, since the stored function pointers point into it. When
// a required entry point is missing, the handle is closed and the table reset, so a later call
// starts from an empty table.
Result<const DriverApi*> driver() {
  static LoadedOnce<DriverApi> once;
  return once.get([](DriverApi& api) -> std::optional<TovrikError> {
    const auto names = driver_library_names();
    auto lib = open_first({names.begin(), names.end()}, "CUDA driver library");
    if (!lib.ok()) return lib.error();
    void* h = lib.value();
    std::string missing;
    resolve(h, "cuInit", api.cuInit, missing);
    resolve(h, "cuDriverGetVersion", api.cuDriverGetVersion, missing);
    resolve(h, "cuDeviceGet", api.cuDeviceGet, missing);
    resolve(h, "cuDeviceGetAttribute", api.cuDeviceGetAttribute, missing);
    resolve(h, "cuDevicePrimaryCtxRetain", api.cuDevicePrimaryCtxRetain, missing);
    resolve(h, "cuDevicePrimaryCtxRelease_v2", api.cuDevicePrimaryCtxRelease_v2, missing);
    resolve(h, "cuCtxGetCurrent", api.cuCtxGetCurrent, missing);
    resolve(h, "cuCtxSetCurrent", api.cuCtxSetCurrent, missing);
    resolve(h, "cuModuleLoadData", api.cuModuleLoadData, missing);
    resolve(h, "cuModuleGetFunction", api.cuModuleGetFunction, missing);
    resolve(h, "cuModuleUnload", api.cuModuleUnload, missing);
    resolve(h, "cuMemAlloc_v2", api.cuMemAlloc_v2, missing);
    resolve(h, "cuMemFree_v2", api.cuMemFree_v2, missing);
    resolve(h, "cuMemcpyHtoDAsync_v2", api.cuMemcpyHtoDAsync_v2, missing);
    resolve(h, "cuMemcpyDtoHAsync_v2", api.cuMemcpyDtoHAsync_v2, missing);
    resolve(h, "cuMemsetD8Async", api.cuMemsetD8Async, missing);
    resolve(h, "cuLaunchKernel", api.cuLaunchKernel, missing);
    resolve(h, "cuStreamSynchronize", api.cuStreamSynchronize, missing);
    resolve(h, "cuStreamQuery", api.cuStreamQuery, missing);
    resolve(h, "cuGetErrorName", api.cuGetErrorName, missing);
    resolve(h, "cuGetErrorString", api.cuGetErrorString, missing);
    if (!missing.empty()) {
      dlclose(h);
      api = DriverApi{};
      return TovrikError::gpu("the CUDA driver library libcuda.so.1 lacks " + missing +
                              " (the driver is too old)");
    }
    // Both or neither: allocation and release must match.
    std::string optional_missing;
    // DeviceBuffer chooses the stream-ordered calls through ContextState::stream_ordered, which
    // open_context leaves false when cuMemAllocAsync is null.
    resolve(h, "cuMemAllocAsync", api.cuMemAllocAsync, optional_missing);
    resolve(h, "cuMemFreeAsync", api.cuMemFreeAsync, optional_missing);
    if (!optional_missing.empty()) api.cuMemAllocAsync = nullptr, api.cuMemFreeAsync = nullptr;
    // The occupancy query is optional too. When it is absent its pointer stays null, and
    // resident_blocks computes a count from the device's thread limit instead.
    std::string no_occupancy;
    resolve(h, "cuOccupancyMaxActiveBlocksPerMultiprocessor",
            api.cuOccupancyMaxActiveBlocksPerMultiprocessor, no_occupancy);
    return std::nullopt;
  });
}

namespace {

// Loads the NVRTC at `name` unless it is one already in `seen` (by handle or
// by version); nothing when it cannot be loaded or lacks an entry point.
std::unique_ptr<NvrtcLibrary> load_nvrtc(const std::string& name, std::set<void*>& handles,
                                         std::set<std::pair<int, int>>& versions,
                                         std::string& last_error) {
  // Uses the same flags as open_first. A failed open records only the first dlerror text, for the
  // message used when no compiler loads at all.
  void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* err = dlerror();
    if (last_error.empty() && err != nullptr) last_error = err;
    return nullptr;
  }
  // dlopen returns the handle it already gave when a file is loaded. A second name for the same
  // file, such as a versioned name and its link, is caught here, and its extra reference is
  // dropped.
  if (!handles.insert(h).second) {
    dlclose(h);  // the same file by another name
    return nullptr;
  }
  auto lib = std::make_unique<NvrtcLibrary>();
  lib->path = name;
  NvrtcApi& api = lib->api;
  std::string missing;
  resolve(h, "nvrtcCreateProgram", api.nvrtcCreateProgram, missing);
  resolve(h, "nvrtcCompileProgram", api.nvrtcCompileProgram, missing);
  resolve(h, "nvrtcGetProgramLogSize", api.nvrtcGetProgramLogSize, missing);
  resolve(h, "nvrtcGetProgramLog", api.nvrtcGetProgramLog, missing);
  resolve(h, "nvrtcGetPTXSize", api.nvrtcGetPTXSize, missing);
  resolve(h, "nvrtcGetPTX", api.nvrtcGetPTX, missing);
  resolve(h, "nvrtcDestroyProgram", api.nvrtcDestroyProgram, missing);
  resolve(h, "nvrtcGetErrorString", api.nvrtcGetErrorString, missing);
  resolve(h, "nvrtcVersion", api.nvrtcVersion, missing);
  // A library is kept only if every entry point resolves, it reports its version, and that version
  // is new to this search; a second copy of a version already found is dropped. The handle is
  // removed from `handles` before closing, so the set holds only handles of libraries kept open.
  if (!missing.empty() || api.nvrtcVersion(&lib->major, &lib->minor) != NVRTC_SUCCESS ||
      !versions.insert({lib->major, lib->minor}).second) {
    if (!missing.empty() && last_error.empty()) last_error = name + " lacks " + missing;
    handles.erase(h);
    dlclose(h);
    return nullptr;
  }
  // In these cases archs stays empty, which arch_for and build_module read as "cannot tell":
  // either entry point is missing, the count fails or is zero, or the fetch fails.
  std::string no_archs;
  resolve(h, "nvrtcGetNumSupportedArchs", api.nvrtcGetNumSupportedArchs, no_archs);
  resolve(h, "nvrtcGetSupportedArchs", api.nvrtcGetSupportedArchs, no_archs);
  int count = 0;
  if (no_archs.empty() && api.nvrtcGetNumSupportedArchs(&count) == NVRTC_SUCCESS && count > 0) {
    lib->archs.resize(static_cast<std::size_t>(count));
    if (api.nvrtcGetSupportedArchs(lib->archs.data()) != NVRTC_SUCCESS) lib->archs.clear();
    // Sorted ascending, as arch_for requires.
    std::sort(lib->archs.begin(), lib->archs.end());
  }
  return lib;
}

}  // namespace

// Returns every distinct NVRTC found, newest first. The list is built under a static mutex and
// kept in a vector that is never freed, so the returned pointers stay valid until exit. A search
// that finds nothing is not kept, and the next call searches again.
Result<std::vector<const NvrtcLibrary*>> nvrtc_libraries() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<NvrtcLibrary>>* found = nullptr;  // never freed
  std::lock_guard<std::mutex> lock(mutex);
  if (found == nullptr) {
    const std::vector<std::string> names = nvrtc_library_names(package_dirs());
    std::set<void*> handles;
    std::set<std::pair<int, int>> versions;
    std::string last_error;
    std::vector<std::unique_ptr<NvrtcLibrary>> libs;
    for (const auto& name : names) {
      if (auto lib = load_nvrtc(name, handles, versions, last_error)) libs.push_back(std::move(lib));
    }
    if (libs.empty()) {
      std::string message = "could not load the NVRTC library (tried " + join(names) + ")";
      if (!last_error.empty()) message += ": " + last_error;
      return TovrikError::gpu(std::move(message));
    }
    // Versions are unique here, since load_nvrtc drops repeats, so (major, minor) alone decides
    // the order: 12.4 before 12.0 before 11.8.
    std::stable_sort(libs.begin(), libs.end(), [](const auto& a, const auto& b) {
      return std::pair(a->major, a->minor) > std::pair(b->major, b->minor);
    });
    found = new std::vector<std::unique_ptr<NvrtcLibrary>>(std::move(libs));
  }
  std::vector<const NvrtcLibrary*> out;
  for (const auto& lib : *found) out.push_back(lib.get());
  return out;
}

// On success the list is never empty, so front(), the newest compiler, is always there.
Result<const NvrtcApi*> nvrtc() {
  auto libs = nvrtc_libraries();
  if (!libs.ok()) return libs.error();
  return &libs.value().front()->api;
}

// Names a driver result by the first source that works: the driver's own name, then the table
// above, then "CUresult(n)". The table serves drivers that cannot name a result, such as 34, which
// it names "CUDA_ERROR_STUB_LIBRARY".
std::string result_name(const DriverApi& api, CUresult result) {
  const char* name = nullptr;
  if (api.cuGetErrorName != nullptr && api.cuGetErrorName(result, &name) == CUDA_SUCCESS &&
      name != nullptr) {
    return name;
  }
  for (const auto& entry : RESULT_NAMES) {
    if (entry.code == result) return entry.name;
  }
  return "CUresult(" + std::to_string(result) + ")";
}

// Builds the driver error as "cuda driver: <name>: <quoted description>". A fixed placeholder is
// the description when the driver cannot describe the result.
TovrikError driver_error(const DriverApi& api, CUresult result) {
  const char* text = nullptr;
  std::string description = "<Failure when calling cuGetErrorString()>";
  if (api.cuGetErrorString != nullptr && api.cuGetErrorString(result, &text) == CUDA_SUCCESS &&
      text != nullptr) {
    description = text;
  }
  return TovrikError::gpu("cuda driver: " + result_name(api, result) + ": " + quoted(description));
}

// When `failed` is given, it receives the result of the last NVRTC call made and ends as
// NVRTC_SUCCESS on success. This lets a caller tell a rejected option (NVRTC_ERROR_INVALID_OPTION)
// from other failures.
Result<std::string> compile_ptx(const NvrtcApi& api, std::string_view source,
                                const std::vector<std::string>& options, nvrtcResult* failed) {
  nvrtcResult ignored = NVRTC_SUCCESS;
  // r refers to either the caller's slot or a local, so every step below records its result the
  // same way.
  nvrtcResult& r = failed != nullptr ? *failed : ignored;
  const std::string text(source);
  nvrtcProgram program = nullptr;
  // The source is copied into `text` because NVRTC needs a terminating NUL, which a string_view
  // does not promise. No program name, headers or include names are passed.
  r = api.nvrtcCreateProgram(&program, text.c_str(), nullptr, 0, nullptr, nullptr);
  if (r != NVRTC_SUCCESS) return nvrtc_error(api, "creating the program", r);

  // Destroys the program on every path; a failure to destroy is reported only
  // when nothing failed before.
  struct Program {
    const NvrtcApi& api;
    nvrtcProgram p;
    nvrtcResult destroy() {
      if (p == nullptr) return NVRTC_SUCCESS;
      const nvrtcResult d = api.nvrtcDestroyProgram(&p);
      p = nullptr;
      return d;
    }
    ~Program() { destroy(); }
  } prog{api, program};

  std::vector<const char*> argv;
  for (const auto& o : options) argv.push_back(o.c_str());
  r = api.nvrtcCompileProgram(prog.p, static_cast<int>(argv.size()), argv.data());
  if (r != NVRTC_SUCCESS) {
    std::size_t log_size = 0;
    // On a failed compile the log is fetched to go into the message. If fetching it fails, that
    // failure replaces the compile result, both in r and in the error.
    nvrtcResult lr = api.nvrtcGetProgramLogSize(prog.p, &log_size);
    std::string log(log_size, '\0');
    if (lr == NVRTC_SUCCESS && log_size > 0) lr = api.nvrtcGetProgramLog(prog.p, log.data());
    if (lr != NVRTC_SUCCESS) {
      r = lr;
      return nvrtc_error(api, "fetching the compiler log", lr);
    }
    while (!log.empty() && log.back() == '\0') log.pop_back();
    // Options and log are quoted, so the message shows exactly what was passed and what the
    // compiler said. The log's trailing NULs were stripped above because NVRTC's size counts the
    // terminator.
    std::string opts = "[";
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) opts += ", ";
      opts += quoted(options[i]);
    }
    opts += "]";
    return TovrikError::gpu("nvrtc compile: compiling: " + nvrtc_name(api, r) + ", options " +
                            opts + ", log " + quoted(log));
  }

  // The PTX is fetched like the log: the size first, then the text into a buffer of that size,
  // with the terminator stripped afterwards.
  std::size_t ptx_size = 0;
  r = api.nvrtcGetPTXSize(prog.p, &ptx_size);
  std::string ptx(ptx_size, '\0');
  if (r == NVRTC_SUCCESS && ptx_size > 0) r = api.nvrtcGetPTX(prog.p, ptx.data());
  if (r != NVRTC_SUCCESS) return nvrtc_error(api, "fetching the PTX", r);
  while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();

  // Destroying explicitly on success lets a failure to destroy be reported; the destructor then
  // finds p null and does nothing. On the early returns above, the destructor destroys the program
  // and drops its result, so the first failure stays the one reported.
  r = prog.destroy();
  if (r != NVRTC_SUCCESS) return nvrtc_error(api, "destroying the program", r);
  return ptx;
}

// Results that leave the context unusable for any later call, as opposed to errors of a single
// call. context_error marks the context lost for these.
bool is_sticky(CUresult result) {
  switch (result) {
    case 700:  // CUDA_ERROR_ILLEGAL_ADDRESS
    case 702:  // CUDA_ERROR_LAUNCH_TIMEOUT
    case 709:  // CUDA_ERROR_CONTEXT_IS_DESTROYED
    case 710:  // CUDA_ERROR_ASSERT
    case 714:  // CUDA_ERROR_HARDWARE_STACK_ERROR
    case 715:  // CUDA_ERROR_ILLEGAL_INSTRUCTION
    case 716:  // CUDA_ERROR_MISALIGNED_ADDRESS
    case 717:  // CUDA_ERROR_INVALID_ADDRESS_SPACE
    case 718:  // CUDA_ERROR_INVALID_PC
    case 719:  // CUDA_ERROR_LAUNCH_FAILED
      return true;
    default:
      return false;
  }
}

// Turns a driver version number into "major.minor". For 12040: 12040 / 1000 = 12 and 12040 % 1000
// / 10 = 4, giving "12.4".
std::string cuda_version_text(int version) {
  return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

// ---- owners ----------------------------------------------------------------

ContextState::~ContextState() { api->cuDevicePrimaryCtxRelease_v2(device); }

// Every driver failure on a context goes through here, so a sticky one sets the lost flag shared
// by all holders of that ContextState. The store is relaxed because the flag publishes no other
// data.
TovrikError context_error(const ContextState& ctx, CUresult result) {
  if (is_sticky(result)) ctx.lost.store(true, std::memory_order_relaxed);
  return driver_error(*ctx.api, result);
}

// Failures before the retain return directly, since nothing needs releasing yet.
Result<Context> open_context(const DriverApi& api, int ordinal) {
  CUresult r = api.cuInit(0);
  if (r != CUDA_SUCCESS) return driver_error(api, r);
  int version = 0;
  r = api.cuDriverGetVersion(&version);
  if (r != CUDA_SUCCESS) return driver_error(api, r);
  CUdevice device = 0;
  r = api.cuDeviceGet(&device, ordinal);
  if (r != CUDA_SUCCESS) return driver_error(api, r);
  int attrs[3] = {};
  const int wanted[3] = {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR,
                         CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR,
                         CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT};
  for (int i = 0; i < 3; ++i) {
    r = api.cuDeviceGetAttribute(&attrs[i], wanted[i], device);
    if (r != CUDA_SUCCESS) return driver_error(api, r);
  }
  // Stream-ordered allocation came with CUDA 11.2; older drivers do not know
  // the attribute and answer with an error, which means "no".
  int pools = 0;
  // pools is also forced to 0 when the optional entry points are absent. stream_ordered is
  // therefore true only when both the driver's functions and the device support it.
  if (api.cuMemAllocAsync == nullptr ||
      api.cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device) !=
          CUDA_SUCCESS) {
    pools = 0;
  }
  CUcontext context = nullptr;
  r = api.cuDevicePrimaryCtxRetain(&context, device);
  if (r != CUDA_SUCCESS) return driver_error(api, r);
  // From here on the retained context is released with its owner.
  auto state = std::make_shared<ContextState>();
  state->api = &api;
  state->device = device;
  state->context = context;
  state->stream_ordered = pools != 0;
  state->driver_version = version;
  // Compute capability 8.6 is kept as 8 * 10 + 6 = 86, the form that arch_for and the compute_86
  // option use.
  state->compute_capability = attrs[0] * 10 + attrs[1];
  // At least 1, even when the device reports 0.
  state->multiprocessors = std::max(attrs[2], 1);
  // If making the context current fails, state goes out of scope on return, and its destructor
  // releases the retained context.
  r = api.cuCtxSetCurrent(context);
  if (r != CUDA_SUCCESS) return context_error(*state, r);
  return Context(std::move(state));
}

// The driver's current context is per thread, and the caller may be on a thread that last used
// another context or none. bind queries first and sets only when the context differs, so repeated
// calls on one thread cost one query. A failure to query or set marks a sticky error lost like any
// other.
Status bind(const ContextState& ctx) {
  CUcontext current = nullptr;
  CUresult r = ctx.api->cuCtxGetCurrent(&current);
  if (r != CUDA_SUCCESS) return context_error(ctx, r);
  if (current == ctx.context) return std::nullopt;
  r = ctx.api->cuCtxSetCurrent(ctx.context);
  if (r != CUDA_SUCCESS) return context_error(ctx, r);
  return std::nullopt;
}

// Polls the stream without waiting. It returns true when all work queued on it has finished, false
// while work is pending, and an error otherwise.
Result<bool> stream_done(const ContextState& ctx, CUstream stream) {
  if (auto e = bind(ctx)) return std::move(*e);
  const CUresult r = ctx.api->cuStreamQuery(stream);
  if (r == CUDA_SUCCESS) return true;
  if (r == CUDA_ERROR_NOT_READY) return false;
  return context_error(ctx, r);
}

// Waits for all work queued on the stream. Errors from kernels that ran earlier on it can surface
// here.
Status synchronize(const ContextState& ctx, CUstream stream) {
  if (auto e = bind(ctx)) return e;
  const CUresult r = ctx.api->cuStreamSynchronize(stream);
  if (r != CUDA_SUCCESS) return context_error(ctx, r);
  return std::nullopt;
}

// A buffer with no context, or with a null pointer, owns nothing to free.
DeviceBuffer::~DeviceBuffer() {
  if (!ctx_ || ptr_ == 0) return;
  // Release cannot report a failure; a broken context frees nothing anyway.
  if (bind(*ctx_)) return;
  // The buffer is freed the way it was allocated. A stream-ordered allocation is released on the
  // stream it was made on, after any work already queued there.
  if (ctx_->stream_ordered) {
    ctx_->api->cuMemFreeAsync(ptr_, stream_);
  } else {
    ctx_->api->cuMemFree_v2(ptr_);
  }
}

// Allocates stream-ordered when the context supports it; that memory is then usable by work queued
// on `stream` after this call. The buffer keeps a share of the context, so the context is released
// only after the buffer.
Result<DeviceBuffer> DeviceBuffer::alloc(const Context& ctx, CUstream stream, std::size_t bytes) {
  if (auto e = bind(*ctx)) return std::move(*e);
  const DriverApi& api = *ctx->api;
  CUdeviceptr ptr = 0;
  const CUresult r = ctx->stream_ordered ? api.cuMemAllocAsync(&ptr, bytes, stream)
                                         : api.cuMemAlloc_v2(&ptr, bytes);
  if (r != CUDA_SUCCESS) return context_error(*ctx, r);
  DeviceBuffer buf;
  buf.ctx_ = ctx;
  buf.stream_ = stream;
  buf.ptr_ = ptr;
  buf.bytes_ = bytes;
  return buf;
}

// The zero fill is only queued on the stream and need not have run when this returns. If queuing
// fails, the buffer is destroyed on return and its memory freed.
Result<DeviceBuffer> DeviceBuffer::zeroed(const Context& ctx, CUstream stream, std::size_t bytes) {
  auto buf = alloc(ctx, stream, bytes);
  if (!buf.ok()) return buf;
  const CUresult r = ctx->api->cuMemsetD8Async(buf.value().ptr_, 0, bytes, stream);
  if (r != CUDA_SUCCESS) return context_error(*ctx, r);
  return buf;
}

// The copy is queued asynchronously, so work queued on `stream` after it sees the data. If queuing
// fails, the allocation is freed on return.
Result<DeviceBuffer> DeviceBuffer::upload(const Context& ctx, CUstream stream, const void* data,
                                          std::size_t bytes) {
  auto buf = alloc(ctx, stream, bytes);
  if (!buf.ok()) return buf;
  const CUresult r = ctx->api->cuMemcpyHtoDAsync_v2(buf.value().ptr_, data, bytes, stream);
  if (r != CUDA_SUCCESS) return context_error(*ctx, r);
  return buf;
}

// Copies `bytes` starting `offset` bytes into the buffer, then waits for the stream, so `out`
// holds the data on return. The wait also covers all earlier work on the stream, such as the
// kernels that wrote the buffer.
Status DeviceBuffer::download(void* out, std::size_t offset, std::size_t bytes) const {
  if (auto e = bind(*ctx_)) return e;
  const DriverApi& api = *ctx_->api;
  CUresult r = api.cuMemcpyDtoHAsync_v2(out, ptr_ + offset, bytes, stream_);
  if (r != CUDA_SUCCESS) return context_error(*ctx_, r);
  r = api.cuStreamSynchronize(stream_);
  if (r != CUDA_SUCCESS) return context_error(*ctx_, r);
  return std::nullopt;
}

// When the context cannot be bound, the unload is skipped, because a destructor has no way to
// report the failure.
ModuleState::~ModuleState() {
  if (bind(*ctx)) return;
  ctx->api->cuModuleUnload(module);
}

// `failed`, when given, receives the raw driver result whether or not the load succeeded, so
// build_module can tell refused PTX from other failures. The module keeps a share of the context.
Result<std::shared_ptr<const ModuleState>> load_module(const Context& ctx, const std::string& ptx,
                                                       CUresult* failed) {
  if (auto e = bind(*ctx)) return std::move(*e);
  CUmodule module = nullptr;
  const CUresult r = ctx->api->cuModuleLoadData(&module, ptx.c_str());
  if (failed != nullptr) *failed = r;
  if (r != CUDA_SUCCESS) return context_error(*ctx, r);
  return std::shared_ptr<const ModuleState>(new ModuleState{ctx, module});
}

namespace {

// The newest of `archs` (ascending) that a device of compute capability
// `device` runs, or 0; the device's own when the compiler cannot tell.
int arch_for(const std::vector<int>& archs, int device) {
  // The loop relies on ascending order: the last entry not above `device` wins. With archs {50,
  // 70, 80, 86, 90}, device 86 gives 86, device 87 also gives 86, and device 35 gives 0.
  if (archs.empty()) return device;
  int best = 0;
  for (int a : archs) {
    if (a <= device) best = a;
  }
  return best;
}

// Capability as "major.minor": 86 gives "8.6".
std::string capability_text(int cc) { return std::to_string(cc / 10) + "." + std::to_string(cc % 10); }

}  // namespace

// Tries the compilers in the order given, newest first as nvrtc_libraries returns them, and
// returns the first module the driver loads, with the compiler and architecture used. A compiler
// is passed over, and its reason kept, in four cases: it is newer than the driver; it supports no
// architecture the device runs; it cannot list its architectures and rejects the option; or the
// driver refuses its PTX. Any other failure ends the search at once.
Result<LoadedKernels> build_module(const Context& ctx, std::string_view source,
                                   const std::vector<const NvrtcLibrary*>& compilers) {
  const int driver = ctx->driver_version;
  const int device = ctx->compute_capability;
  std::vector<std::string> passed;  // why each compiler did not serve
  // The version test puts the compiler in the driver's form. NVRTC 12.4 is 12 * 1000 + 4 * 10 =
  // 12040, so a 12.2 driver (12020) skips it and tries an older compiler next.
  for (const NvrtcLibrary* lib : compilers) {
    // PTX of a newer toolkit than the driver's is refused by its JIT.
    if (lib->major * 1000 + lib->minor * 10 > driver) {
      passed.push_back(lib->describe() + " is newer than the driver");
      continue;
    }
    const int arch = arch_for(lib->archs, device);
    if (arch == 0) {
      // front() is the lowest entry, since archs is sorted ascending. archs is not empty here,
      // because arch_for returns 0 only for a non-empty list.
      passed.push_back(lib->describe() + " compiles for compute_" +
                       std::to_string(lib->archs.front()) + " and newer only");
      continue;
    }
    // Targets a virtual architecture (compute_NN). The driver's JIT compiles that PTX for the
    // actual device when the module loads.
    const std::vector<std::string> options = {"--gpu-architecture=compute_" + std::to_string(arch)};
    nvrtcResult compiled = NVRTC_SUCCESS;
    auto ptx = compile_ptx(lib->api, source, options, &compiled);
    if (!ptx.ok()) {
      // A compiler that cannot tell its architectures may not know this one.
      if (compiled == NVRTC_ERROR_INVALID_OPTION && lib->archs.empty()) {
        passed.push_back(lib->describe() + " does not compile for compute_" + std::to_string(arch));
        continue;
      }
      return ptx.error();
    }
    CUresult loaded = CUDA_SUCCESS;
    auto module = load_module(ctx, ptx.value(), &loaded);
    if (!module.ok()) {
      // These two results mean the driver cannot use this compiler's PTX for this device, while an
      // older compiler may still serve.
      if (loaded == CUDA_ERROR_UNSUPPORTED_PTX_VERSION || loaded == CUDA_ERROR_NO_BINARY_FOR_GPU) {
        passed.push_back(lib->describe() + ": the driver refused its PTX for compute_" +
                         std::to_string(arch) + " (" + module.error().as_gpu().message + ")");
        continue;
      }
      return module.error();
    }
    return LoadedKernels{std::move(module.value()), lib, arch};
  }
  // The message lists every compiler passed over and why, then what would make one fit.
  std::string message = "no NVRTC found makes PTX that this driver (CUDA " +
                        cuda_version_text(driver) + ") and device (compute capability " +
                        capability_text(device) + ") take: ";
  for (std::size_t i = 0; i < passed.size(); ++i) message += (i > 0 ? "; " : "") + passed[i];
  message += ". Install an NVRTC no newer than CUDA " + cuda_version_text(driver) +
             " that compiles for compute capability " + capability_text(device) +
             " (NVIDIA's pip wheels, such as nvidia-cuda-nvrtc-cu12, are found where pip puts "
             "them), or a newer NVIDIA driver";
  return TovrikError::gpu(std::move(message));
}

// Gives how many blocks of block_threads threads can be resident on one multiprocessor. The
// driver's occupancy query is used when present and the context binds. Otherwise the count comes
// from the device's thread limit: 2048 threads per multiprocessor and 256-thread blocks give 2048
// / 256 = 8. The result is never less than 1, even when both queries fail.
int resident_blocks(const Function& f, unsigned block_threads) {
  const ContextState& ctx = *f.module->ctx;
  const DriverApi& api = *ctx.api;
  int blocks = 0;
  // bind returns an empty Status on success, so !bind(ctx) means bound. The query assumes no
  // dynamic shared memory.
  if (api.cuOccupancyMaxActiveBlocksPerMultiprocessor != nullptr && !bind(ctx) &&
      api.cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f.handle,
                                                      static_cast<int>(block_threads), 0) ==
          CUDA_SUCCESS) {
    return std::max(blocks, 1);
  }
  int threads = 0;
  if (api.cuDeviceGetAttribute(&threads, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR,
                               ctx.device) == CUDA_SUCCESS) {
    blocks = threads / static_cast<int>(block_threads);
  }
  return std::max(blocks, 1);
}

// The Function keeps the module alive, and through it the context.
Result<Function> get_function(const std::shared_ptr<const ModuleState>& module, const char* name) {
  const ContextState& ctx = *module->ctx;
  if (auto e = bind(ctx)) return std::move(*e);
  CUfunction f = nullptr;
  const CUresult r = ctx.api->cuModuleGetFunction(&f, module->module, name);
  if (r != CUDA_SUCCESS) return context_error(ctx, r);
  return Function{module, f};
}

// Launches f on a one-dimensional grid of grid_x blocks of block_x threads, with no dynamic shared
// memory, queued on `stream`. `params` holds one pointer per kernel argument. It returns once the
// launch is queued, so failures during the run show up in a later synchronize, stream_done or
// download.
Status launch(const Function& f, CUstream stream, unsigned grid_x, unsigned block_x,
              void** params) {
  const ContextState& ctx = *f.module->ctx;
  if (auto e = bind(ctx)) return e;
  const CUresult r =
      ctx.api->cuLaunchKernel(f.handle, grid_x, 1, 1, block_x, 1, 1, 0, stream, params, nullptr);
  if (r != CUDA_SUCCESS) return context_error(ctx, r);
  return std::nullopt;
}

}  // namespace tovrik::gpu::cuda
