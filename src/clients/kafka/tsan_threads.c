// ThreadSanitizer build only (with the suppression at the end). librdkafka runs on C11 threads
// (thrd_create, mtx_lock, cnd_wait,
// ...), which ThreadSanitizer does not intercept: a thread started that way has no sanitizer
// state and crashes in its first malloc, and its locks are invisible. These definitions take
// precedence over glibc's for the whole process and route every call through pthreads, which
// the sanitizer does intercept. kafka.cpp and sim/kafka reference club_kafka_tsan_threads so
// that the linker keeps this object.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

void club_kafka_tsan_threads(void) {}

static int Result(int err) {
  switch (err) {
    case 0:
      return thrd_success;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    case ENOMEM:
      return thrd_nomem;
    default:
      return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

static void* Trampoline(void* p) {
  struct Start start = *(struct Start*)p;
  free(p);
  return (void*)(intptr_t)start.func(start.arg);
}

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  struct Start* start = malloc(sizeof *start);
  if (start == NULL) return thrd_nomem;
  start->func = func;
  start->arg = arg;
  int err = pthread_create((pthread_t*)thr, NULL, Trampoline, start);
  if (err != 0) free(start);
  return Result(err);
}

int thrd_join(thrd_t thr, int* res) {
  void* value = NULL;
  int err = pthread_join((pthread_t)thr, &value);
  if (err == 0 && res != NULL) *res = (int)(intptr_t)value;
  return Result(err);
}

int thrd_detach(thrd_t thr) { return Result(pthread_detach((pthread_t)thr)); }

int mtx_init(mtx_t* mtx, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init((pthread_mutex_t*)mtx, &attr);
  pthread_mutexattr_destroy(&attr);
  return Result(err);
}

int mtx_lock(mtx_t* mtx) { return Result(pthread_mutex_lock((pthread_mutex_t*)mtx)); }
int mtx_trylock(mtx_t* mtx) { return Result(pthread_mutex_trylock((pthread_mutex_t*)mtx)); }
int mtx_unlock(mtx_t* mtx) { return Result(pthread_mutex_unlock((pthread_mutex_t*)mtx)); }
void mtx_destroy(mtx_t* mtx) { pthread_mutex_destroy((pthread_mutex_t*)mtx); }

int cnd_init(cnd_t* cnd) { return Result(pthread_cond_init((pthread_cond_t*)cnd, NULL)); }
int cnd_signal(cnd_t* cnd) { return Result(pthread_cond_signal((pthread_cond_t*)cnd)); }
int cnd_broadcast(cnd_t* cnd) { return Result(pthread_cond_broadcast((pthread_cond_t*)cnd)); }
int cnd_wait(cnd_t* cnd, mtx_t* mtx) {
  return Result(pthread_cond_wait((pthread_cond_t*)cnd, (pthread_mutex_t*)mtx));
}
int cnd_timedwait(cnd_t* restrict cnd, mtx_t* restrict mtx, const struct timespec* restrict ts) {
  return Result(pthread_cond_timedwait((pthread_cond_t*)cnd, (pthread_mutex_t*)mtx, ts));
}
void cnd_destroy(cnd_t* cnd) { pthread_cond_destroy((pthread_cond_t*)cnd); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once((pthread_once_t*)flag, func); }

// librdkafka's own synchronisation (atomic reference counts, its locks before they came
// through here) is not instrumented, so its internal hand-offs look like races; ours are not
// in it. Reports with a frame in the library are dropped.
const char* __tsan_default_suppressions(void) { return "race:librdkafka.so\n"; }
