/* The clocks of the raw reference clients: the monotonic time, and the process's CPU time. */
#ifndef BENCH_HTTP_RAW_CLOCK_H
#define BENCH_HTTP_RAW_CLOCK_H

#include <sys/resource.h>
#include <time.h>

static inline double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* User and system CPU time of the whole process so far, in seconds. */
static inline double cpu_seconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

#endif
