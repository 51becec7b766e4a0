/* The reference: one libmariadb connection per thread, the statement prepared once, executed in
 * a loop until the time is up. Usage: db_bench_raw THREADS SECONDS (server from CLUB_MYSQL_*).
 * Prints "<updates> <seconds>". */
#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Gives the baseline for the same single-row update without a pool: each thread connects, prepares
   and binds once, then only executes. Main fills the host and port before creating threads, and
   sets the shared deadline between the two barriers, so connection setup stays outside the timed
   part. */
static const char* kQuery = "UPDATE bench SET n = n + 1 WHERE id = ?";
static char host[256];
static unsigned port;
static double deadline;
static pthread_barrier_t ready, go;

/* Monotonic, so clock adjustments cannot shift the deadline; 12 s and 500000000 ns give 12.5. */
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct worker {
  long long id;
  long long count;
};

static void* run(void* arg) {
  struct worker* w = arg;
  MYSQL* m = mysql_init(NULL);
  /* Forces TCP, because the client library would otherwise use a Unix socket for the host
     "localhost". */
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, host, getenv("CLUB_MYSQL_USER"), getenv("CLUB_MYSQL_PASSWORD"),
                          getenv("BENCH_DB"), port, NULL, 0)) {
    fprintf(stderr, "connect: %s\n", mysql_error(m));
    exit(1);
  }
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, kQuery, strlen(kQuery))) {
    fprintf(stderr, "prepare: %s\n", mysql_stmt_error(s));
    exit(1);
  }
  MYSQL_BIND b;
  memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  /* Bound by address, so one bind serves every execute and the worker struct must outlive the
     statement. */
  b.buffer = &w->id;
  mysql_stmt_bind_param(s, &b);
  pthread_barrier_wait(&ready);
  pthread_barrier_wait(&go);
  while (now() < deadline) {
    if (mysql_stmt_execute(s)) {
      fprintf(stderr, "execute: %s\n", mysql_stmt_error(s));
      exit(1);
    }
    w->count++;
  }
  mysql_stmt_close(s);
  mysql_close(m);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: db_bench_raw THREADS SECONDS\n");
    return 2;
  }
  const int threads = atoi(argv[1]);
  const double seconds = atof(argv[2]);
  const char* addr = getenv("CLUB_MYSQL_ADDR");
  const char* colon = addr ? strrchr(addr, ':') : NULL;
  if (!colon) return 2;
  snprintf(host, sizeof host, "%.*s", (int)(colon - addr), addr);
  port = (unsigned)atoi(colon + 1);
  /* Called before any thread exists, because library initialisation is not thread-safe. */
  mysql_library_init(0, NULL, NULL);
  pthread_barrier_init(&ready, NULL, (unsigned)threads + 1);
  pthread_barrier_init(&go, NULL, (unsigned)threads + 1);
  pthread_t* t = calloc((size_t)threads, sizeof *t);
  struct worker* w = calloc((size_t)threads, sizeof *w);
  for (int i = 0; i < threads; ++i) {
    w[i].id = i + 1;
    pthread_create(&t[i], NULL, run, &w[i]);
  }
  pthread_barrier_wait(&ready); /* every thread has connected and prepared */
  const double begin = now();
  deadline = begin + seconds;
  pthread_barrier_wait(&go);
  long long total = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(t[i], NULL);
    total += w[i].count;
  }
  printf("%lld %.3f\n", total, now() - begin);
  return 0;
}
