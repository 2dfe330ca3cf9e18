// Included first by every file of the portable release build (VORBEL_PORTABLE=ON): keeps the
// plugin and the program within the symbol versions of glibc 2.17, whatever the glibc of the
// build root offers. scripts/release.sh checks the result with objdump -T.
#pragma once

#ifdef __cplusplus
#include <bits/c++config.h>
// GCC 10's <condition_variable> and <mutex> wait for steady-clock deadlines with
// pthread_cond_clockwait and pthread_mutex_clocklock (glibc 2.30). Without these macros they
// use pthread_cond_timedwait and pthread_mutex_timedlock with the deadline converted to the
// system clock: the same waits, except that a jump of the wall clock shifts a pending one.
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif

#if defined(__i386__)
// glibc 2.28 gave fcntl a new version on 32-bit x86 (for 64-bit record locks). The commands
// used here (F_GETFL, F_SETFL, F_GETFD, F_SETFD) behave the same under the original one.
__asm__(".symver fcntl,fcntl@GLIBC_2.0");
#endif

#if defined(__i386__)
// getrandom came with glibc 2.25; the system call is older (Linux 3.17). Calls go to it
// directly, with the same results and errors (ENOSYS on older kernels, as the wrapper gives).
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>
static inline ssize_t vorbel_getrandom(void* lpBuffer, size_t nLength, unsigned int nFlags) {
    return syscall(SYS_getrandom, lpBuffer, nLength, nFlags);
}
#define getrandom vorbel_getrandom
#endif
