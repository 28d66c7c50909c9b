// The GPU binding layer without a device: the kernel source through the
// machine's real NVRTC, the compile-error rendering, library discovery and
// the rendering of driver errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gpu/cuda.hpp"
#include "tovrik/gpu.hpp"

namespace {

using namespace tovrik::gpu;

const cuda::NvrtcApi* nvrtc_or_null(std::string& why) {
  auto api = cuda::nvrtc();
  if (!api.ok()) {
    why = "NVRTC is not installed here: " + api.error().display();
    return nullptr;
  }
  return api.value();
}

// The parameter types of `.entry name(...)` in PTX text, in order.
std::vector<std::string> entry_params(const std::string& ptx, const std::string& name) {
  const std::string head = ".entry " + name + "(";
  const auto begin = ptx.find(head);
  if (begin == std::string::npos) return {};
  const auto end = ptx.find(')', begin);
  std::vector<std::string> types;
  for (auto pos = ptx.find(".param ", begin); pos != std::string::npos && pos < end;
       pos = ptx.find(".param ", pos + 1)) {
    const auto type_begin = pos + 7;
    types.push_back(ptx.substr(type_begin, ptx.find(' ', type_begin) - type_begin));
  }
  return types;
}

TEST(GpuNvrtc, KernelSourceCompilesToBothEntryPointsWithTheirTwelveParameters) {
  std::string why;
  const cuda::NvrtcApi* api = nvrtc_or_null(why);
  if (api == nullptr) GTEST_SKIP() << why;
  auto ptx = cuda::compile_ptx(*api, std::string_view(KERNEL_SOURCE, KERNEL_SOURCE_LEN), {});
  ASSERT_TRUE(ptx.ok()) << ptx.error().display();

  // Pointers, the three 32-bit counts, five reals, the 64-bit seed and the
  // 32-bit walker offset: the layout the backend's parameter array follows.
  const std::vector<std::string> f64 = {".u64", ".u64", ".u32", ".u32", ".u32", ".f64", ".f64",
                                        ".f64", ".f64", ".f64", ".u64", ".u32"};
  std::vector<std::string> f32 = f64;
  for (auto& t : f32) {
    if (t == ".f64") t = ".f32";
  }
  EXPECT_EQ(entry_params(ptx.value(), "bd_walk"), f64);
  EXPECT_EQ(entry_params(ptx.value(), "bd_walk_f32"), f32);
  EXPECT_EQ(KERNEL_SOURCE[KERNEL_SOURCE_LEN], '\0');
  EXPECT_EQ(std::string_view(KERNEL_SOURCE).find("#include"), std::string_view::npos);
}

// The most threads a block of `.entry name` may have, by its .maxntid
// directive ("1024, 1, 1" or "1024"): the product of its dimensions, or 0
// when the entry has none.
long max_threads(const std::string& ptx, const std::string& name) {
  const auto begin = ptx.find(".entry " + name + "(");
  if (begin == std::string::npos) return 0;
  const auto body = ptx.find('{', begin);
  const auto at = ptx.find("\n.maxntid ", begin);
  if (at == std::string::npos || at > body) return 0;
  long threads = 1;
  const char* p = ptx.c_str() + at + 10;
  for (char* end = nullptr;; p = end + 1) {
    threads *= std::strtol(p, &end, 10);
    if (*end != ',') break;
  }
  return threads;
}

// The toolkit's PTX assembler, or "" where there is none.
std::string find_ptxas() {
  std::vector<std::string> dirs;
  if (const char* home = std::getenv("CUDA_HOME")) dirs.push_back(std::string(home) + "/bin");
  dirs.push_back("/usr/local/cuda/bin");
  for (const auto& d : dirs) {
    if (std::filesystem::exists(d + "/ptxas")) return d + "/ptxas";
  }
  return "";
}

// The registers per thread of each entry of `ptx` assembled by `ptxas`
// without optimisation (the most a JIT might take) for sm_<arch>: name ->
// count, empty when ptxas failed (its output in `log`).
std::map<std::string, int> registers_unoptimised(const std::string& ptxas, const std::string& ptx,
                                                 int arch, std::string& log) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("tovrik_kernels_" + std::to_string(::getpid()) + "_" + std::to_string(arch) + ".ptx");
  std::ofstream(file) << ptx;
  const std::string command = ptxas + " -O0 -v -arch=sm_" + std::to_string(arch) + " " +
                              file.string() + " -o /dev/null 2>&1";
  std::map<std::string, int> used;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[512];
    std::string entry;
    while (std::fgets(line, sizeof line, out) != nullptr) {
      log += line;
      const std::string l = line;
      const auto e = l.find("entry function '");
      if (e != std::string::npos) entry = l.substr(e + 16, l.find('\'', e + 16) - e - 16);
      const auto u = l.find("Used ");
      if (u != std::string::npos && !entry.empty()) used[entry] = std::atoi(l.c_str() + u + 5);
    }
    if (::pclose(out) != 0) used.clear();
  }
  std::filesystem::remove(file);
  return used;
}

// A launch of BLOCK_THREADS threads per block fails on the device for lack
// of registers unless each kernel keeps to 65536 / BLOCK_THREADS of them;
// the kernels declare that bound, which holds the compilers to it, for every
// architecture each NVRTC here compiles for (as the backend compiles them).
TEST(GpuNvrtc, BothKernelsAreBoundToAFullBlockOnEveryArchitecture) {
  auto libs = cuda::nvrtc_libraries();
  if (!libs.ok() || libs.value().empty()) GTEST_SKIP() << "NVRTC is not installed here";
  const std::string ptxas = find_ptxas();
  const int max_registers = 65536 / static_cast<int>(BLOCK_THREADS);
  std::size_t compiled = 0;
  for (const cuda::NvrtcLibrary* lib : libs.value()) {
    for (int arch : lib->archs) {
      SCOPED_TRACE(lib->describe() + ", compute_" + std::to_string(arch));
      auto ptx = cuda::compile_ptx(lib->api, std::string_view(KERNEL_SOURCE, KERNEL_SOURCE_LEN),
                                   {"--gpu-architecture=compute_" + std::to_string(arch)});
      ASSERT_TRUE(ptx.ok()) << ptx.error().display();
      ++compiled;
      for (const char* kernel : {"bd_walk", "bd_walk_f32"}) {
        EXPECT_EQ(max_threads(ptx.value(), kernel), static_cast<long>(BLOCK_THREADS)) << kernel;
      }
      if (ptxas.empty()) continue;
      std::string log;
      const auto used = registers_unoptimised(ptxas, ptx.value(), arch, log);
      ASSERT_EQ(used.size(), 2u) << log;
      for (const auto& [kernel, registers] : used) EXPECT_LE(registers, max_registers) << kernel;
    }
  }
  if (compiled == 0) GTEST_SKIP() << "no NVRTC here names the architectures it compiles for";
}

TEST(GpuNvrtc, CompileErrorsNameTheStageTheResultTheOptionsAndTheLog) {
  std::string why;
  const cuda::NvrtcApi* api = nvrtc_or_null(why);
  if (api == nullptr) GTEST_SKIP() << why;
  struct Case {
    const char* source;
    std::vector<std::string> options;
    std::string prefix;
    const char* in_log;
  } cases[] = {
      {"extern \"C\" __global__ void k() { undeclared_thing(); }", {},
       "nvrtc compile: compiling: NVRTC_ERROR_COMPILATION, options [], log \"", "undeclared_thing"},
      {"extern \"C\" __global__ void k() {}", {"--no-such-option"},
       "nvrtc compile: compiling: NVRTC_ERROR_INVALID_OPTION, options [\"--no-such-option\"], log \"",
       ""},
  };
  for (const auto& c : cases) {
    auto r = cuda::compile_ptx(*api, c.source, c.options);
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().as_gpu().message;
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    EXPECT_EQ(m.back(), '"') << m;
    EXPECT_NE(m.find(c.in_log), std::string::npos) << m;
  }
}

TEST(GpuLibraries, AMissingLibraryIsAnErrorNamingEveryFileTried) {
  auto r = cuda::open_first({"libtovrik-absent.so.7", "/nonexistent/libtovrik-absent.so"},
                            "CUDA driver library");
  ASSERT_FALSE(r.ok());
  const std::string m = r.error().display();
  EXPECT_EQ(m.rfind("gpu backend: could not load the CUDA driver library (tried "
                    "libtovrik-absent.so.7, /nonexistent/libtovrik-absent.so): ",
                    0),
            0u)
      << m;
}

TEST(GpuLibraries, NvrtcIsSearchedByVersionedNamesThenThePlainNameThenToolkitDirectories) {
  const auto names = cuda::nvrtc_library_names({"/site/packages", "/other/"});
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "libnvrtc.so.13");
  EXPECT_EQ(names[1], "libnvrtc.so.12");
  std::size_t plain = 0;
  while (plain < names.size() && names[plain] != "libnvrtc.so") ++plain;
  ASSERT_LT(plain, names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Bare names (found through the library path) come before any directory.
    EXPECT_EQ(names[i].find('/') == std::string::npos, i <= plain) << names[i];
  }
  const auto driver = cuda::driver_library_names();
  ASSERT_EQ(driver.size(), 1u);
  EXPECT_STREQ(driver[0], "libcuda.so.1");
}

TEST(GpuLibraries, NvrtcIsAlsoSearchedWhereNvidiasPipWheelsPutIt) {
  const auto names = cuda::nvrtc_library_names({"/site/packages", "/other/"});
  const auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const auto toolkit = at("/usr/local/cuda/lib64/libnvrtc.so.12");
  // CUDA 13 wheels, then the CUDA 11 and 12 ones, below each directory given.
  for (const char* wheel : {"/site/packages/nvidia/cu13/lib/libnvrtc.so.13",
                            "/site/packages/nvidia/cuda_nvrtc/lib/libnvrtc.so.12",
                            "/site/packages/nvidia/cuda_nvrtc/lib/libnvrtc.so.11.2",
                            "/other/nvidia/cuda_nvrtc/lib/libnvrtc.so.12"}) {
    ASSERT_LT(at(wheel), static_cast<std::ptrdiff_t>(names.size())) << wheel;
    EXPECT_GT(at(wheel), toolkit) << wheel;
  }
  // The directories searched are those around the code itself (here the test
  // program, into which the engine is linked).
  const auto dirs = cuda::package_dirs();
  ASSERT_FALSE(dirs.empty());
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(std::filesystem::canonical(dirs[0]).string(), self.substr(0, self.rfind('/')));
}

// ---- driver error rendering -------------------------------------------------------

int g_name_result, g_string_result;
cuda::CUresult fake_name(cuda::CUresult r, const char** out) {
  *out = r == 719 ? "CUDA_ERROR_LAUNCH_FAILED" : nullptr;
  return g_name_result;
}
cuda::CUresult fake_string(cuda::CUresult, const char** out) {
  *out = "unspecified launch \"failure\"";
  return g_string_result;
}

TEST(GpuDriverErrors, RenderingNamesTheResultAndQuotesTheDescription) {
  cuda::DriverApi api{};
  api.cuGetErrorName = &fake_name;
  api.cuGetErrorString = &fake_string;
  struct Case {
    int code, name_result, string_result;
    const char* message;
  } cases[] = {
      {719, 0, 0, "cuda driver: CUDA_ERROR_LAUNCH_FAILED: \"unspecified launch \\\"failure\\\"\""},
      // A driver that cannot name or describe its results (the toolkit's stub).
      {34, 1, 1, "cuda driver: CUDA_ERROR_STUB_LIBRARY: \"<Failure when calling cuGetErrorString()>\""},
      {12345, 1, 0, "cuda driver: CUresult(12345): \"unspecified launch \\\"failure\\\"\""},
  };
  for (const auto& c : cases) {
    g_name_result = c.name_result;
    g_string_result = c.string_result;
    EXPECT_EQ(cuda::driver_error(api, c.code).as_gpu().message, c.message);
  }
}

}  // namespace
