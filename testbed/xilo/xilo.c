/* Stand-in for the Xilo identity library "libxilo.so.0": turns the owner
 * identifiers of a Trelm volume (directory GUIDs and Active Directory SIDs)
 * into names and texts.
 *
 * Texts: a GUID (16 bytes) as its bytes in memory order, grouped 4-2-2-1-1-6
 * ("03000000-0000-0000-00-00-000000000000"); a SID (68 bytes: revision,
 * sub-authority count, 6-byte big-endian authority, 15 little-endian 32-bit
 * sub-authorities) as "S-<revision>-<authority>-<sub>-...".
 *
 * Names come from XILO_SIM_NAMES: "<text>=<name>;<text>=<name>" (a name may
 * hold any byte but ';'). An identifier without an entry gets -9001 (GUID)
 * or -9002 (SID). "*<n>" as a name stands for n bytes of 'x', for callers
 * that must grow their buffer.
 * XILO_SIM_FAIL makes calls fail: "<code>" every call, "<fn>:<code>" only
 * the function named without its prefix ("GUIDToTelvDN", "ADSIDToName",
 * "GUIDToString", "SIDToString").
 * XILO_SIM_LOG names a file to which each call appends "<fn> <size>\n", the
 * size of the caller's buffer.
 *
 * The name functions get only the address of the caller's buffer pointer;
 * they learn the buffer's size from the allocator (the caller allocates it
 * with malloc) and answer -9009 when the name and its NUL do not fit.
 */
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define XILO_OK 0
#define XILO_NOT_FOUND_GUID (-9001)
#define XILO_NOT_FOUND_SID (-9002)
#define XILO_SMALL_BUFFER (-9009)
#define XILO_BAD_PARAM (-9014)
#define TEXT_BUFFER 190

static void log_call(const char* fn, size_t size) {
  const char* path = getenv("XILO_SIM_LOG");
  if (path == NULL || *path == '\0') return;
  char line[128];
  int n = snprintf(line, sizeof line, "%s %zu\n", fn, size);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

/* The forced failure for `fn`, or 0. */
static int forced(const char* fn) {
  const char* f = getenv("XILO_SIM_FAIL");
  if (f == NULL || *f == '\0') return 0;
  const char* colon = strchr(f, ':');
  if (colon == NULL) return atoi(f);
  if ((size_t)(colon - f) == strlen(fn) && strncmp(f, fn, (size_t)(colon - f)) == 0) return atoi(colon + 1);
  return 0;
}

static void guid_text(const unsigned char* g, char* out) {
  static const char hex[] = "0123456789abcdef";
  static const int dash_after[] = {3, 5, 7, 8, 9};
  size_t o = 0;
  int d = 0;
  for (int i = 0; i < 16; i++) {
    out[o++] = hex[g[i] >> 4];
    out[o++] = hex[g[i] & 0xf];
    if (d < 5 && i == dash_after[d]) {
      out[o++] = '-';
      d++;
    }
  }
  out[o] = '\0';
}

static void sid_text(const unsigned char* s, char* out, size_t size) {
  uint64_t authority = 0;
  for (int i = 0; i < 6; i++) authority = (authority << 8) | s[2 + i];
  int count = s[1] > 15 ? 15 : s[1];
  size_t o = (size_t)snprintf(out, size, "S-%u-%llu", s[0], (unsigned long long)authority);
  for (int i = 0; i < count && o < size; i++) {
    const unsigned char* p = s + 8 + 4 * i;
    uint32_t sub = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    o += (size_t)snprintf(out + o, size - o, "-%u", sub);
  }
}

/* The name listed for `text`: its start and length; 0 when none. A name of
 * the form "*<n>" gives n bytes of 'x' through *fill. */
static int lookup(const char* text, const char** name, size_t* len, size_t* fill) {
  const char* spec = getenv("XILO_SIM_NAMES");
  size_t tlen = strlen(text);
  *fill = 0;
  if (spec == NULL) return 0;
  const char* p = spec;
  while (*p) {
    const char* end = strchr(p, ';');
    size_t elen = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', elen);
    if (eq != NULL && (size_t)(eq - p) == tlen && strncmp(p, text, tlen) == 0) {
      *name = eq + 1;
      *len = elen - tlen - 1;
      if (*len > 1 && (*name)[0] == '*') *fill = (size_t)strtoul(*name + 1, NULL, 10);
      return 1;
    }
    p += elen;
    if (*p == ';') p++;
  }
  return 0;
}

static int32_t to_name(const char* fn, const char* text, char** buf, int32_t not_found) {
  if (buf == NULL || *buf == NULL) return XILO_BAD_PARAM;
  size_t cap = malloc_usable_size(*buf);
  log_call(fn, cap);
  int f = forced(fn);
  if (f != 0) return f;
  const char* name = NULL;
  size_t len = 0, fill = 0;
  if (!lookup(text, &name, &len, &fill)) return not_found;
  size_t need = (fill ? fill : len) + 1;
  if (need > cap) return XILO_SMALL_BUFFER;
  if (fill) {
    memset(*buf, 'x', fill);
  } else {
    memcpy(*buf, name, len);
  }
  (*buf)[need - 1] = '\0';
  return XILO_OK;
}

int32_t LIBXILO_GUIDToTelvDN(const void* guid, char** dn) {
  if (guid == NULL) return XILO_BAD_PARAM;
  char text[64];
  guid_text((const unsigned char*)guid, text);
  return to_name("GUIDToTelvDN", text, dn, XILO_NOT_FOUND_GUID);
}

int32_t LIBXILO_ADSIDToName(const void* sid, char** name) {
  if (sid == NULL) return XILO_BAD_PARAM;
  char text[TEXT_BUFFER];
  sid_text((const unsigned char*)sid, text, sizeof text);
  return to_name("ADSIDToName", text, name, XILO_NOT_FOUND_SID);
}

int32_t LIBXILO_GUIDToString(const void* guid, char* out) {
  if (guid == NULL || out == NULL) return XILO_BAD_PARAM;
  log_call("GUIDToString", TEXT_BUFFER);
  int f = forced("GUIDToString");
  if (f != 0) return f;
  guid_text((const unsigned char*)guid, out);
  return XILO_OK;
}

int32_t LIBXILO_SIDToString(const void* sid, char* out) {
  if (sid == NULL || out == NULL) return XILO_BAD_PARAM;
  log_call("SIDToString", TEXT_BUFFER);
  int f = forced("SIDToString");
  if (f != 0) return f;
  sid_text((const unsigned char*)sid, out, TEXT_BUFFER);
  return XILO_OK;
}
