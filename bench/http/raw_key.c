/* The reference for the Idempotency-Key benchmark: the Redis traffic of a keyed request alone,
 * from hiredis, one connection per thread. Each iteration does what a key does: one SET NX GET
 * with a lease (a round trip), then one SET of an answer written without waiting, its reply
 * read before the connection's next command. No HTTP, no handler: what a key costs at least.
 *
 *   raw_key HOST PORT PASSWORD THREADS SECONDS PREFIX
 *
 * Keys are PREFIX:<thread>:<n>; give each run a prefix of its own. Prints "iterations=N
 * seconds=S rate=R cpu_us=C" (C: the process's CPU time per iteration, in microseconds). */
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "raw_clock.h"

static const char *host, *password, *prefix;
static int port;
static double seconds;

struct worker {
  pthread_t thread;
  long index;
  long iterations;
  int failed;
};

/* The reply of the command written last; 0 when the connection failed or Redis refused it. */
static int replied(redisContext* c) {
  void* raw = NULL;
  if (redisGetReply(c, &raw) != REDIS_OK || raw == NULL) return 0;
  redisReply* r = raw;
  int ok = r->type != REDIS_REPLY_ERROR;
  if (!ok) fprintf(stderr, "redis: %s\n", r->str);
  freeReplyObject(r);
  return ok;
}

static void* run(void* arg) {
  struct worker* w = arg;
  redisContext* c = redisConnect(host, port);
  if (c == NULL || c->err) {
    fprintf(stderr, "connect: %s\n", c ? c->errstr : "out of memory");
    w->failed = 1;
    return NULL;
  }
  redisAppendCommand(c, "AUTH %s", password);
  if (!replied(c)) {
    w->failed = 1;
    return NULL;
  }
  /* A reservation and an answer of the sizes the service writes for setRegion. */
  char reservation[66], answer[160], key[96];
  memset(reservation, 'f', sizeof reservation - 1);
  reservation[0] = 'P';
  reservation[sizeof reservation - 1] = 0;
  memset(answer, 'a', sizeof answer - 1);
  answer[sizeof answer - 1] = 0;
  int owed = 0, ok = 1;
  const double end = now() + seconds;
  while (ok && now() < end) {
    if (owed && !replied(c)) break;
    snprintf(key, sizeof key, "%s:%ld:%ld", prefix, w->index, w->iterations);
    redisReply* r = redisCommand(c, "SET %s %s NX GET PX 120000", key, reservation);
    if (r == NULL) break;
    freeReplyObject(r);
    redisAppendCommand(c, "SET %s %s PX 86400000", key, answer);
    for (int done = 0; ok && !done;) ok = redisBufferWrite(c, &done) == REDIS_OK;
    if (!ok) break;
    owed = 1;
    w->iterations++;
  }
  if (now() < end) {
    fprintf(stderr, "redis: %s\n", c->errstr);
    w->failed = 1;
  }
  redisFree(c);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s HOST PORT PASSWORD THREADS SECONDS PREFIX\n", argv[0]);
    return 2;
  }
  host = argv[1];
  port = atoi(argv[2]);
  password = argv[3];
  long threads = atol(argv[4]);
  seconds = atof(argv[5]);
  prefix = argv[6];
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  double start = now();
  for (long i = 0; i < threads; ++i) {
    workers[i].index = i;
    pthread_create(&workers[i].thread, NULL, run, &workers[i]);
  }
  long iterations = 0;
  int failed = 0;
  for (long i = 0; i < threads; ++i) {
    pthread_join(workers[i].thread, NULL);
    iterations += workers[i].iterations;
    failed |= workers[i].failed;
  }
  double took = now() - start;
  double cpu = cpu_seconds();
  printf("iterations=%ld seconds=%.2f rate=%.0f cpu_us=%.1f\n", iterations, took, iterations / took,
         iterations > 0 ? cpu * 1e6 / iterations : 0.0);
  free(workers);
  return failed ? 1 : 0;
}
