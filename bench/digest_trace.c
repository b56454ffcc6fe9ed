// Preloaded around the OpenSSL digest entry points the engine calls: sums the
// bytes and calls of every digest by call stack and writes them out at exit,
// to find what the run hashes and from where. Not part of the module.
//
//   cc -O2 -shared -fPIC -o /tmp/digest_trace.so bench/digest_trace.c -ldl
//   LD_PRELOAD=/tmp/digest_trace.so DIGEST_TRACE_OUT=/tmp/trace python3 run.py
//   python3 bench/digest_trace_report.py /tmp/trace.<pid> [depth]
//
// Each output line: bytes calls method then the stack, innermost first, as
// file+0xoffset (return addresses, resolved offline with addr2line).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kDepth = 14, kSlots = 1 << 14 };

typedef struct {
  void* frames[kDepth];
  int depth;
  int method;  // OpenSSL NID of the digest, or -1
  unsigned long long bytes, calls;
} Entry;

static Entry table[kSlots];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int inside;

static int (*real_update)(void*, const void*, size_t);
static unsigned char* (*real_sha256)(const unsigned char*, size_t, unsigned char*);
static unsigned char* (*real_sha1)(const unsigned char*, size_t, unsigned char*);
static int (*real_digest)(const void*, size_t, unsigned char*, unsigned int*, const void*, void*);
static const void* (*ctx_md)(const void*);
static int (*md_type)(const void*);

// The module loads libcrypto into a scope of its own, out of RTLD_NEXT's
// reach, so the real functions are taken from the library by name.
static void* next(const char* name) {
  static void* crypto;
  if (crypto == NULL) crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  void* found = crypto != NULL ? dlsym(crypto, name) : NULL;
  if (found == NULL) {
    fprintf(stderr, "digest_trace: %s not found\n", name);
    abort();
  }
  return found;
}

static void record(size_t bytes, int method) {
  void* frames[kDepth + 2];
  int depth = backtrace(frames, kDepth + 2) - 2;  // without record and the wrapper
  if (depth < 0) depth = 0;
  uint64_t h = 1469598103934665603ull ^ (uint64_t)method;
  for (int i = 0; i < depth; ++i) h = (h ^ (uint64_t)(uintptr_t)frames[i + 2]) * 1099511628211ull;
  pthread_mutex_lock(&lock);
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Entry* e = &table[(h + probe) & (kSlots - 1)];
    if (e->calls == 0) {
      memcpy(e->frames, frames + 2, sizeof(void*) * depth);
      e->depth = depth;
      e->method = method;
    } else if (e->depth != depth || e->method != method ||
               memcmp(e->frames, frames + 2, sizeof(void*) * depth) != 0) {
      continue;
    }
    e->bytes += bytes;
    e->calls += 1;
    break;
  }
  pthread_mutex_unlock(&lock);
}

int EVP_DigestUpdate(void* ctx, const void* data, size_t count) {
  if (real_update == NULL) real_update = next("EVP_DigestUpdate");
  if (!inside) {
    inside = 1;
    if (ctx_md == NULL) ctx_md = next("EVP_MD_CTX_get0_md");
    if (md_type == NULL) md_type = next("EVP_MD_get_type");
    const void* md = ctx_md(ctx);
    record(count, md != NULL ? md_type(md) : -1);
    inside = 0;
  }
  return real_update(ctx, data, count);
}

unsigned char* SHA256(const unsigned char* data, size_t count, unsigned char* out) {
  if (real_sha256 == NULL) real_sha256 = next("SHA256");
  if (inside) return real_sha256(data, count, out);
  record(count, 672);  // NID_sha256
  inside = 1;
  unsigned char* r = real_sha256(data, count, out);
  inside = 0;
  return r;
}

unsigned char* SHA1(const unsigned char* data, size_t count, unsigned char* out) {
  if (real_sha1 == NULL) real_sha1 = next("SHA1");
  if (inside) return real_sha1(data, count, out);
  record(count, 64);  // NID_sha1
  inside = 1;
  unsigned char* r = real_sha1(data, count, out);
  inside = 0;
  return r;
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const void* type, void* impl) {
  if (real_digest == NULL) real_digest = next("EVP_Digest");
  if (inside) return real_digest(data, count, md, size, type, impl);
  if (md_type == NULL) md_type = next("EVP_MD_get_type");
  record(count, type != NULL ? md_type(type) : -1);
  inside = 1;
  int r = real_digest(data, count, md, size, type, impl);
  inside = 0;
  return r;
}

__attribute__((destructor)) static void dump(void) {
  const char* base = getenv("DIGEST_TRACE_OUT");
  if (base == NULL) return;
  int any = 0;
  for (size_t i = 0; i < kSlots; ++i) any |= table[i].calls != 0;
  if (!any) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.%d", base, (int)getpid());
  FILE* out = fopen(path, "w");
  if (out == NULL) return;
  for (size_t i = 0; i < kSlots; ++i) {
    const Entry* e = &table[i];
    if (e->calls == 0) continue;
    fprintf(out, "%llu %llu %d", e->bytes, e->calls, e->method);
    for (int f = 0; f < e->depth; ++f) {
      Dl_info info;
      if (dladdr(e->frames[f], &info) != 0 && info.dli_fname != NULL) {
        fprintf(out, " %s+0x%lx", info.dli_fname,
                (unsigned long)((uintptr_t)e->frames[f] - (uintptr_t)info.dli_fbase));
      } else {
        fprintf(out, " ?+0x%lx", (unsigned long)(uintptr_t)e->frames[f]);
      }
    }
    fputc('\n', out);
  }
  fclose(out);
}
