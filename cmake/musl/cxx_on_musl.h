/* Forced into every C++ unit of a musl build (cmake/musl.cmake). libstdc++'s
   headers on Debian are configured for glibc; the library uses only their
   header-only parts, which need these few of glibc's names and no glibc-only
   function. */
#pragma once
#include <features.h>
#define __GLIBC_PREREQ(major, minor) 0
#include <locale.h>
typedef locale_t __locale_t;
#include <bits/c++config.h>
/* Functions of glibc 2.30 and later that musl does not have. */
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
