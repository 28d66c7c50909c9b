/* Binds glibc functions whose newest symbol versions are younger than glibc
 * 2.28 to their oldest versions, so that a module built on a current system
 * loads on any glibc from 2.28 on.  Force-included (-include) into every
 * translation unit of a portable build.  Only functions whose old version
 * gives the same bits as the new one for every argument are pinned here (exp,
 * and the dynamic-loading functions, which are the same code); log is
 * redirected in compat.cpp instead. */
#if defined(__linux__) && defined(__x86_64__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
/* glibc 2.34 moved the dynamic-loading functions from libdl into libc; the old
 * versions resolve to libdl.so.2, which a portable module lists as needed. */
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");
__asm__(".symver dlclose,dlclose@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#endif
