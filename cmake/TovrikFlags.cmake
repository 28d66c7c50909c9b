# Compiler and linker flags shared by every target: exact floating point,
# distribution hardening, project-relative source paths, and the optional
# AddressSanitizer + UndefinedBehaviorSanitizer build.

# Results are reproducible bit for bit only if the compiler keeps the written
# order of floating-point operations: no contraction into fused multiply-adds,
# no reassociation.
add_compile_options(-O2 -ffp-contract=off -fno-fast-math -Wall -Wextra)

# Failure reports and any other embedded source path name files relative to
# the checkout (core/src/base/pool.cpp), never the builder's directories. The last
# matching map wins, so the build tree (which may lie inside the checkout)
# comes after the source tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)

option(TOVRIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The hardening of the usual Linux distribution packages. None of these flags
# touches floating-point arithmetic. _FORTIFY_SOURCE is left out of the
# sanitizer build, whose interceptors check the same calls.
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-fcf-protection)
endif()
if(NOT TOVRIK_SANITIZE)
  # A compiler that defines its own level would warn about the redefinition.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
# Full RELRO: relocations are resolved at load time and the tables made
# read-only before any code runs.
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

if(TOVRIK_SANITIZE)
  # -O1 keeps the instrumented build quick to compile; on x86-64 the
  # optimisation level does not change floating-point results.
  add_compile_options(-O1)
  set(TOVRIK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
  add_compile_options(${TOVRIK_SANITIZE_FLAGS})
  add_link_options(${TOVRIK_SANITIZE_FLAGS})
endif()
