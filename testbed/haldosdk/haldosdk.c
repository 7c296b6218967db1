/* Stand-in for the cluster service's SDK library "libhaldosdk.so".
 *
 * Its pools and volumes come from the environment variable HALDO_SIM_POOLS:
 * "pool1=vol1,vol2;pool2=vol3" (empty or unset: no pools). HALDO_SIM_FAIL
 * names an entry point that fails with result 0x22 ("NumPools", "WherePools").
 * Records follow the layout the agent reads: pool 1832 bytes (name at 1676,
 * volume count at 1804, volume array at 1824), volume 644 bytes (name at 516).
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define POOL_SIZE 1832
#define POOL_NAME 1676
#define POOL_NVOL 1804
#define POOL_VOLS 1824
#define VOL_SIZE 644
#define VOL_NAME 516
#define NAME_MAX_LEN 128

static int failing(const char* what) {
  const char* f = getenv("HALDO_SIM_FAIL");
  return f != NULL && strcmp(f, what) == 0;
}

/* Calls fn(pool name, its volume list) for each pool; returns the count. */
static int walk(void (*fn)(int idx, const char* pool, size_t plen, const char* vols, size_t vlen, void* ctx), void* ctx) {
  const char* spec = getenv("HALDO_SIM_POOLS");
  int n = 0;
  if (spec == NULL || *spec == '\0') return 0;
  const char* p = spec;
  while (*p) {
    const char* end = strchr(p, ';');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', len);
    size_t plen = eq ? (size_t)(eq - p) : len;
    const char* vols = eq ? eq + 1 : p + len;
    size_t vlen = eq ? len - plen - 1 : 0;
    if (fn) fn(n, p, plen, vols, vlen, ctx);
    n++;
    p += len;
    if (*p == ';') p++;
  }
  return n;
}

static void put_name(unsigned char* dst, const char* src, size_t len) {
  if (len > NAME_MAX_LEN - 1) len = NAME_MAX_LEN - 1;
  memcpy(dst, src, len);
  dst[len] = 0;
}

static uint32_t count_vols(const char* vols, size_t vlen) {
  uint32_t n = 0;
  if (vlen == 0) return 0;
  for (size_t i = 0; i < vlen; i++)
    if (vols[i] == ',') n++;
  return n + 1;
}

struct fill_ctx {
  unsigned char* pools;
  int max;
};

static void fill_pool(int idx, const char* pool, size_t plen, const char* vols, size_t vlen, void* c) {
  struct fill_ctx* ctx = (struct fill_ctx*)c;
  if (idx >= ctx->max) return;
  unsigned char* rec = ctx->pools + (size_t)idx * POOL_SIZE;
  put_name(rec + POOL_NAME, pool, plen);
  uint32_t nvol = count_vols(vols, vlen);
  memcpy(rec + POOL_NVOL, &nvol, sizeof nvol);
}

int HALDO_NumPools(void* handle, int32_t* count) {
  (void)handle;
  if (failing("NumPools")) return 0x22;
  *count = walk(NULL, NULL);
  return 0;
}

int HALDO_WherePools(void* handle, int32_t* count, void* pools) {
  (void)handle;
  if (failing("WherePools")) return 0x22;
  struct fill_ctx ctx = {(unsigned char*)pools, *count};
  int n = walk(fill_pool, &ctx);
  /* HALDO_SIM_OVERCOUNT reports more pools than were asked for, as a
   * misbehaving library might. */
  *count = getenv("HALDO_SIM_OVERCOUNT") ? n + 5 : (n < ctx.max ? n : ctx.max);
  return 0;
}

struct vol_ctx {
  unsigned char* pool;
  const char* want;
};

static void fill_vols(int idx, const char* pool, size_t plen, const char* vols, size_t vlen, void* c) {
  struct vol_ctx* ctx = (struct vol_ctx*)c;
  (void)idx;
  if (strlen(ctx->want) != plen || strncmp(ctx->want, pool, plen) != 0) return;
  unsigned char* arr;
  memcpy(&arr, ctx->pool + POOL_VOLS, sizeof arr);
  uint32_t n = 0;
  const char* p = vols;
  const char* end = vols + vlen;
  while (vlen > 0 && p <= end) {
    const char* comma = memchr(p, ',', (size_t)(end - p));
    size_t len = comma ? (size_t)(comma - p) : (size_t)(end - p);
    put_name(arr + (size_t)n * VOL_SIZE + VOL_NAME, p, len);
    n++;
    if (!comma) break;
    p = comma + 1;
  }
}

int HALDO_WhatVolumes(void* handle, void* pool) {
  (void)handle;
  unsigned char* rec = (unsigned char*)pool;
  char name[NAME_MAX_LEN];
  memcpy(name, rec + POOL_NAME, NAME_MAX_LEN);
  name[NAME_MAX_LEN - 1] = 0;
  struct vol_ctx ctx = {rec, name};
  walk(fill_vols, &ctx);
  return 0;
}
