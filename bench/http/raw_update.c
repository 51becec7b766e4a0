/* The reference for the signed setRegion benchmark: the same UPDATE straight from the MariaDB
 * C client, one connection per thread, each statement prepared once and executed in a loop,
 * each execution changing its row (the region alternates between two rounds' values).
 *
 *   raw_update HOST PORT USER PASSWORD DB THREADS SECONDS FIRST_ID CLUBS_PER_THREAD REGION_BASE
 *
 * The regions written are REGION_BASE and REGION_BASE + 1; give each run a base of its own.
 * Prints "statements=N changed=M seconds=S rate=R cpu_us=C" (C: the client's CPU time per
 * statement, in microseconds). */
#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "raw_clock.h"

static const char *host, *user, *password, *dbname;
static unsigned port;
static double seconds;
static long first_id, clubs, region_base;

struct worker {
  pthread_t thread;
  long index;
  long statements;
  long changed;
  int failed;
};

static void* run(void* arg) {
  struct worker* w = arg;
  MYSQL* conn = mysql_init(NULL);
  if (!mysql_real_connect(conn, host, user, password, dbname, port, NULL, 0)) {
    fprintf(stderr, "connect: %s\n", mysql_error(conn));
    w->failed = 1;
    return NULL;
  }
  const char* sql = "UPDATE `club_friends` SET `region` = ? WHERE `id` = ? ";
  MYSQL_STMT* stmt = mysql_stmt_init(conn);
  if (mysql_stmt_prepare(stmt, sql, strlen(sql)) != 0) {
    fprintf(stderr, "prepare: %s\n", mysql_stmt_error(stmt));
    w->failed = 1;
    return NULL;
  }
  char region[32];
  unsigned long region_len = 0;
  long long id = 0;
  MYSQL_BIND bind[2];
  memset(bind, 0, sizeof bind);
  bind[0].buffer_type = MYSQL_TYPE_STRING;
  bind[0].buffer = region;
  bind[0].length = &region_len;
  bind[1].buffer_type = MYSQL_TYPE_LONGLONG;
  bind[1].buffer = &id;
  const double end = now() + seconds;
  for (long round = 0; now() < end; ++round) {
    for (long c = 0; c < clubs && now() < end; ++c) {
      id = first_id + w->index * clubs + c;
      region_len = (unsigned long)snprintf(region, sizeof region, "%ld", region_base + round % 2);
      mysql_stmt_bind_param(stmt, bind);
      if (mysql_stmt_execute(stmt) != 0) {
        fprintf(stderr, "execute: %s\n", mysql_stmt_error(stmt));
        w->failed = 1;
        return NULL;
      }
      w->statements++;
      w->changed += (long)mysql_stmt_affected_rows(stmt);
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(conn);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 11) {
    fprintf(stderr, "usage: %s HOST PORT USER PASSWORD DB THREADS SECONDS FIRST_ID CLUBS BASE\n",
            argv[0]);
    return 2;
  }
  host = argv[1];
  port = (unsigned)atoi(argv[2]);
  user = argv[3];
  password = argv[4];
  dbname = argv[5];
  long threads = atol(argv[6]);
  seconds = atof(argv[7]);
  first_id = atol(argv[8]);
  clubs = atol(argv[9]);
  region_base = atol(argv[10]);
  mysql_library_init(0, NULL, NULL);
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  double start = now();
  for (long i = 0; i < threads; ++i) {
    workers[i].index = i;
    pthread_create(&workers[i].thread, NULL, run, &workers[i]);
  }
  long statements = 0, changed = 0;
  int failed = 0;
  for (long i = 0; i < threads; ++i) {
    pthread_join(workers[i].thread, NULL);
    statements += workers[i].statements;
    changed += workers[i].changed;
    failed |= workers[i].failed;
  }
  double took = now() - start;
  double cpu = cpu_seconds();
  printf("statements=%ld changed=%ld seconds=%.2f rate=%.0f cpu_us=%.1f\n", statements, changed,
         took, statements / took, statements > 0 ? cpu * 1e6 / statements : 0.0);
  free(workers);
  mysql_library_end();
  return failed ? 1 : 0;
}
