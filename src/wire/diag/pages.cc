/*
 * Builds the diagnostics pages and the table that maps their paths to handlers. MakePages binds
 * each path to a function that fills an HttpReply, mostly from /proc, the allocator or the CPU
 * profiler. Only the profile page changes the shared State: it claims the `profiling` flag under
 * the mutex, then waits on the condition variable until its time is up or `stopping` is set. The
 * query helpers at the end decode its `seconds` parameter.
 */
#include "wire/diag/pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/conc/scope_guard.h"
#include "platform/syserr.h"
#include "wire/rpc/http.h"

// The sanitizers' allocators report through these (absent without one).
extern "C" {
// A weak function that nothing defines has a null address, so Malloc tests this one before it
// calls any of the four.
size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t __sanitizer_get_heap_size() __attribute__((weak));
size_t __sanitizer_get_free_bytes() __attribute__((weak));
size_t __sanitizer_get_unmapped_bytes() __attribute__((weak));
}

namespace diag {
namespace {

constexpr const char* kPrefix = "/debug/pprof/";
constexpr long kDefaultProfileSeconds = 30;

// A file that cannot be opened gives an empty string, not an error; Threads relies on this for
// threads that end while it reads. Reading to the end of the stream also suits /proc files, whose
// reported size is 0.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Text(rpc::HttpReply* r, int status, std::string body) {
  r->status = status;
  r->content_type = "text/plain; charset=utf-8";
  r->body = std::move(body);
}

// One row of the index: `href` is appended to kPrefix and may carry a query, `name` is the link's
// text. The rows only feed the index, so a new page needs a handler in MakePages as well.
struct PageInfo {
  const char* name;
  const char* href;
  const char* what;
};
constexpr PageInfo kPages[] = {
    {"cmdline", "cmdline", "The command line of this process, arguments separated by NUL bytes."},
    {"profile", "profile?seconds=30",
     "CPU profile of the whole process. Add ?seconds=N (default 30, at most 3600); read it with "
     "`go tool pprof BINARY FILE` or `google-pprof --text BINARY FILE`."},
    {"malloc", "malloc", "Statistics of the memory allocator and the process's memory use."},
    {"threads", "threads", "Every thread of the process: id, state, CPU time, wait channel and name."},
};

void Index(const Listener::State& st, rpc::HttpReply* r) {
  // The program name comes from the caller and is escaped before it enters the HTML; `name` and
  // `href` below are constants and go in as they are.
  const std::string title = rpc::HtmlEscape(st.program) + " " + kPrefix;
  std::string b = "<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n" + title + "<br>\n<p>Process " +
                  std::to_string(::getpid()) + ".</p>\n<table>\n";
  for (const PageInfo& p : kPages) {
    b += "<tr><td><a href=\"" + std::string(kPrefix) + p.href + "\">" + p.name + "</a></td><td>" + rpc::HtmlEscape(p.what) +
         "</td></tr>\n";
  }
  b += "</table>\n</body>\n</html>\n";
  r->content_type = "text/html; charset=utf-8";
  r->body = std::move(b);
}

void Cmdline(rpc::HttpReply* r) {
  std::string c = ReadWhole("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. Dropping the last one leaves NULs as separators
  // only: "a\0b\0" becomes "a\0b".
  if (!c.empty() && c.back() == '\0') c.pop_back();
  Text(r, 200, std::move(c));
}

// strconv.ParseInt(s, 10, 64) as far as a duration needs it: an optional
// sign and decimal digits; false for anything else or an overflow.
bool ParseSeconds(const std::string& s, long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading blanks and stops at the first foreign character, so both are checked
  // here: " 5" and "30s" fail, while "-5" parses and is left to the caller to judge.
  if (*end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  *out = static_cast<long>(v);
  return true;
}

void Profile(Listener::State& st, const rpc::HttpRequest& req, rpc::HttpReply* r) {
  long seconds = 0;
  // A missing, malformed, zero or negative value falls back to 30 s, but one that is too long,
  // such as 4000, is answered with 400 instead of being cut down.
  if (!ParseSeconds(QueryValue(req.target, "seconds"), &seconds) || seconds <= 0) seconds = kDefaultProfileSeconds;
  if (seconds > kMaxProfileSeconds) {
    Text(r, 400, "profile duration of " + std::to_string(seconds) + " s exceeds " +
                     std::to_string(kMaxProfileSeconds) + " s\n");
    return;
  }
  {
    // The flag is tested and claimed under one lock, so two requests arriving together cannot both
    // go on.
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.stopping) {
      Text(r, 503, "the diagnostics listener is stopping\n");
      return;
    }
    if (st.profiling) {
      Text(r, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
      return;
    }
    st.profiling = true;
  }
  // Frees the claim on every return below. Guards run in reverse order, so the temporary files are
  // gone before another profile can begin.
  conc::ScopeGuard done([&] {
    std::lock_guard<std::mutex> lock(st.mu);
    st.profiling = false;
  });

  // The profiler writes into a file by name: a private folder keeps it ours.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-cpuprofile.XXXXXX";
  // mkdtemp overwrites the six X's in place, hence the writable buffer, and creates the folder
  // with access for its owner only.
  if (::mkdtemp(dir.data()) == nullptr) {
    Text(r, 500, "Could not enable CPU profiling: " + platform::Errno(errno).Error() + "\n");
    return;
  }
  const std::string file = dir + "/cpu.prof";
  // The file goes first because rmdir removes only an empty folder. This runs after the reply's
  // body has been read from it.
  conc::ScopeGuard clean([&] {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  });
  if (!ProfilerStart(file.c_str())) {
    Text(r, 500, "Could not enable CPU profiling: the profiler did not start (already running?)\n");
    return;
  }
  {
    std::unique_lock<std::mutex> lock(st.mu);
    // Waiting releases the mutex, so other requests can still see the flag and Stop can set
    // `stopping`. The predicate is tested before the first wait too, so an earlier stop is not
    // missed; a profile cut short is still returned.
    st.cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return st.stopping; });
  }
  // Stopping flushes the samples to the file, so it must come before the read.
  ProfilerStop();
  r->content_type = "application/octet-stream";
  r->body = ReadWhole(file);
}

void Line(std::string& out, const char* name, unsigned long long value, const char* what) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-24s %16llu  %s\n", name, value, what);
  out += buf;
}

void Malloc(rpc::HttpReply* r) {
  std::string b;
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    b += "# allocator: the sanitizer's (a sanitizer build)\n";
    Line(b, "allocated", __sanitizer_get_current_allocated_bytes(), "bytes in use by the program");
    Line(b, "heap_size", __sanitizer_get_heap_size(), "bytes the allocator holds from the system");
    Line(b, "free", __sanitizer_get_free_bytes(), "bytes held but not in use");
    Line(b, "unmapped", __sanitizer_get_unmapped_bytes(), "bytes given back to the system");
  } else {
    const struct mallinfo2 m = ::mallinfo2();
    b += "# allocator: glibc malloc (mallinfo2, all arenas)\n";
    Line(b, "arena", m.arena, "bytes from the system in heaps (not mmap)");
    Line(b, "ordblks", m.ordblks, "free chunks");
    Line(b, "smblks", m.smblks, "free fastbin chunks");
    Line(b, "hblks", m.hblks, "chunks in their own mmap");
    Line(b, "hblkhd", m.hblkhd, "bytes in their own mmap");
    Line(b, "fsmblks", m.fsmblks, "bytes in free fastbin chunks");
    Line(b, "uordblks", m.uordblks, "bytes in use by the program (heaps)");
    Line(b, "fordblks", m.fordblks, "bytes free in heaps");
    Line(b, "keepcost", m.keepcost, "bytes at the top of the heap that could be trimmed");
  }
  b += "\n# process (/proc/self/status)\n";
  std::istringstream status(ReadWhole("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 matches only at the start of the line: "VmRSS:" is kept, "Name:" is
    // not.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads:", 0) == 0) b += line + "\n";
  }
  if (__sanitizer_get_current_allocated_bytes == nullptr) {
    b += "\n# malloc_info (per arena)\n";
    char* buf = nullptr;
    size_t len = 0;
    if (FILE* f = ::open_memstream(&buf, &len)) {
      ::malloc_info(0, f);
      // Closing the stream flushes it and settles `buf` and `len`, so they are read only
      // afterwards; the buffer is then ours to free.
      std::fclose(f);
      b.append(buf, len);
      std::free(buf);
    }
  }
  Text(r, 200, std::move(b));
}

const char* StateWord(char s) {
  switch (s) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "?";
  }
}

void Threads(const Listener::State& st, rpc::HttpReply* r) {
  std::vector<long> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      // Drops "." and "..", which are not wholly numeric.
      if (end != e->d_name && *end == '\0') tids.push_back(tid);
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  // Clock ticks per second, the unit of the CPU times in stat: at 100 per second, 250 ticks show
  // as 2.50 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string b = "threads: " + std::to_string(tids.size()) + " (process " + std::to_string(::getpid()) + ", " +
                  st.program + ")\n\n";
  char line[512];
  std::snprintf(line, sizeof line, "%8s  %-16s %10s %10s  %-24s %s\n", "TID", "STATE", "USER s", "SYS s",
                "WAIT CHANNEL", "NAME");
  b += line;
  // Threads may end after the listing and are then skipped, so the count in the heading can exceed
  // the rows.
  for (long tid : tids) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string stat = ReadWhole(task + "/stat");
    // "tid (name) S f4 f5 ...": the name may hold spaces and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;  // ended meanwhile
    // From "7 (a (b)) S 1" this takes "a (b)".
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // f[0] is the third field of stat, the state, so f[11] and f[12] are fields 14 and 15, the
    // user and system time. A shorter line cannot supply them.
    if (f.size() < 13) continue;
    const char state = f[0].empty() ? '?' : f[0][0];
    const double user = std::strtod(f[11].c_str(), nullptr) / tick;
    const double sys = std::strtod(f[12].c_str(), nullptr) / tick;
    std::string wchan = ReadWhole(task + "/wchan");
    if (wchan.empty() || wchan == "0") wchan = "-";
    const std::string stateText = std::string(1, state) + " (" + StateWord(state) + ")";
    std::snprintf(line, sizeof line, "%8ld  %-16s %10.2f %10.2f  %-24s %s\n", tid, stateText.c_str(), user, sys,
                  wchan.c_str(), name.c_str());
    b += line;
  }
  Text(r, 200, std::move(b));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form-encoded piece: "a%20b+c" gives "a b c". A "%" without two hex digits after it is
// copied as it stands, so bad input never fails.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Returns the decoded value of the first pair whose key matches. An absent key, a key without "="
// and an empty value all give "", which callers cannot tell apart.
std::string QueryValue(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Pairs are split before decoding, so an encoded "%26" or "%3D" stays part of its key or
    // value.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (FormDecode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
  }
  return "";
}

// Handlers that need the State hold their own shared pointer to it, which keeps it alive as long
// as the table, even after the Listener is gone.
std::shared_ptr<const rpc::PageTable> MakePages(std::shared_ptr<Listener::State> state) {
  auto pages = std::make_shared<rpc::PageTable>();
  const std::string p = kPrefix;
  auto index = [state](const rpc::HttpRequest&, rpc::HttpReply* r) { Index(*state, r); };
  (*pages)[p] = index;
  (*pages)[p.substr(0, p.size() - 1)] = index;  // "/debug/pprof"
  (*pages)[p + "cmdline"] = [](const rpc::HttpRequest&, rpc::HttpReply* r) { Cmdline(r); };
  (*pages)[p + "profile"] = [state](const rpc::HttpRequest& req, rpc::HttpReply* r) { Profile(*state, req, r); };
  (*pages)[p + "malloc"] = [](const rpc::HttpRequest&, rpc::HttpReply* r) { Malloc(r); };
  (*pages)[p + "threads"] = [state](const rpc::HttpRequest&, rpc::HttpReply* r) { Threads(*state, r); };
  return pages;
}

}  // namespace diag
