/* A preloaded shim for bench/direct_run_bench.py --statements: counts, per
 * SQL text, the steps SQLite took, the time they took and the rows they
 * changed, and writes the table to $STATEMENT_CENSUS_OUT when the process
 * ends (one line per statement: steps, seconds, rows changed, SQL).
 *
 * The rows-changed column is what shows a row written again: a table whose
 * statements change more rows than the run leaves in it rewrites some. The
 * engine's SQLite is reached through the library's own handle, since a
 * Python extension's libraries are loaded local to it and RTLD_NEXT would
 * not find them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

enum { kSlots = 8192, kDone = 101 };

static int (*real_step)(sqlite3_stmt*);
static const char* (*real_sql)(sqlite3_stmt*);
static sqlite3* (*real_db_handle)(sqlite3_stmt*);
static int (*real_changes)(sqlite3*);
static pthread_once_t loaded = PTHREAD_ONCE_INIT;
static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;

static struct {
  char* sql;
  long steps;
  long changed;
  double seconds;
} slots[kSlots];

static void load(void) {
  void* library = dlopen("libsqlite3.so.0", RTLD_NOW);
  if (library == NULL) abort();
  real_step = (int (*)(sqlite3_stmt*))dlsym(library, "sqlite3_step");
  real_sql = (const char* (*)(sqlite3_stmt*))dlsym(library, "sqlite3_sql");
  real_db_handle = (sqlite3 * (*)(sqlite3_stmt*)) dlsym(library, "sqlite3_db_handle");
  real_changes = (int (*)(sqlite3*))dlsym(library, "sqlite3_changes");
  if (!real_step || !real_sql || !real_db_handle || !real_changes) abort();
}

static unsigned long text_hash(const char* text) {
  unsigned long hash = 5381;
  while (*text) hash = hash * 33 + (unsigned char)*text++;
  return hash;
}

static double seconds_between(const struct timespec* from, const struct timespec* to) {
  return (double)(to->tv_sec - from->tv_sec) + (double)(to->tv_nsec - from->tv_nsec) / 1e9;
}

int sqlite3_step(sqlite3_stmt* statement) {
  pthread_once(&loaded, load);
  struct timespec started, ended;
  clock_gettime(CLOCK_MONOTONIC, &started);
  const int code = real_step(statement);
  clock_gettime(CLOCK_MONOTONIC, &ended);
  const char* sql = real_sql(statement);
  if (sql == NULL) sql = "?";
  const long changed = code == kDone ? real_changes(real_db_handle(statement)) : 0;
  pthread_mutex_lock(&guard);
  unsigned long slot = text_hash(sql) % kSlots;
  for (unsigned long probes = 0; probes < kSlots; ++probes, slot = (slot + 1) % kSlots) {
    if (slots[slot].sql == NULL) slots[slot].sql = strdup(sql);
    if (slots[slot].sql != NULL && strcmp(slots[slot].sql, sql) == 0) {
      slots[slot].steps += 1;
      slots[slot].changed += changed;
      slots[slot].seconds += seconds_between(&started, &ended);
      break;
    }
  }
  pthread_mutex_unlock(&guard);
  return code;
}

__attribute__((destructor)) static void write_census(void) {
  const char* path = getenv("STATEMENT_CENSUS_OUT");
  if (path == NULL) return;
  FILE* out = fopen(path, "w");
  if (out == NULL) return;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots[slot].sql == NULL) continue;
    fprintf(out, "%ld\t%.6f\t%ld\t", slots[slot].steps, slots[slot].seconds, slots[slot].changed);
    for (const char* c = slots[slot].sql; *c; ++c) fputc(*c == '\n' || *c == '\t' ? ' ' : *c, out);
    fputc('\n', out);
  }
  fclose(out);
}
