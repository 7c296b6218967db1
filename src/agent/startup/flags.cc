#include "agent/startup/flags.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "foundation/gofmt.h"

namespace agent {
namespace {

enum class Kind { kInt, kString, kBool };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* usage;
  const char* def;  // default as Go prints it
  std::function<void(engine::AgentFlags&, int64_t)> setInt;
  std::function<void(engine::AgentFlags&, const std::string&)> setString;
  std::function<void(engine::AgentFlags&, bool)> setBool;
};

// In name order, as the usage lists them.
const std::vector<FlagDef>& Defs() {
  using F = engine::AgentFlags;
  static const std::vector<FlagDef> defs = {
      {"capabilities", Kind::kString, "The capabilites for the agent", "differentialScan,migration,dryRun", {},
       [](F& f, const std::string& v) { f.capabilities = v; }, {}},
      {"chunksize", Kind::kInt, "Size of one chunk (unit of upload to VORN (in kilobytes))", "4096",
       [](F& f, int64_t v) { f.chunksize = v; }, {}, {}},
      {"maxprocs", Kind::kInt, "The number of cpu cores to run", "0", [](F& f, int64_t v) { f.maxprocs = v; }, {}, {}},
      {"nchunk", Kind::kInt, "The number of chunk workers to start", "100", [](F& f, int64_t v) { f.nchunk = v; }, {},
       {}},
      {"nfile", Kind::kInt, "The number of file workers to start", "50", [](F& f, int64_t v) { f.nfile = v; }, {}, {}},
      {"njob", Kind::kInt, "The number of job workers to start", "10", [](F& f, int64_t v) { f.njob = v; }, {}, {}},
      {"nmirlfile", Kind::kInt, "The number of mirl file workers to start", "25",
       [](F& f, int64_t v) { f.nmirlfile = v; }, {}, {}},
      {"nmirljob", Kind::kInt, "The number of mirl job workers to start", "5",
       [](F& f, int64_t v) { f.nmirljob = v; }, {}, {}},
      {"nttl", Kind::kInt, "The number of ttl workers to start", "2", [](F& f, int64_t v) { f.nttl = v; }, {}, {}},
      {"two-pass-migration", Kind::kBool, "Two pass migration", "false", {}, {},
       [](F& f, bool v) { f.two_pass_migration = v; }},
  };
  return defs;
}

const FlagDef* Find(std::string_view name) {
  for (const auto& d : Defs())
    if (name == d.name) return &d;
  return nullptr;
}

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseInt(s, 0, 64).
NumErr ParseInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumErr::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  bool underscores = false;
  uint64_t v = 0;
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  for (char c : s) {
    int d;
    const char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower >= 'a' && lower <= 'z') {
      d = lower - 'a' + 10;
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (v >= cutoff) return NumErr::kRange;
    const uint64_t next = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (next < v * static_cast<uint64_t>(base)) return NumErr::kRange;
    v = next;
  }
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  constexpr uint64_t kMin = uint64_t{1} << 63;
  if ((!neg && v >= kMin) || (neg && v > kMin)) return NumErr::kRange;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return NumErr::kNone;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : Defs()) {
    std::string line = std::string("  -") + d.name;
    if (d.kind == Kind::kInt) line += " int";
    if (d.kind == Kind::kString) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d.usage;
    const std::string_view def = d.def;
    if (d.kind == Kind::kString && !def.empty()) line += gofmt::Sprintf(" (default %q)", std::string(def));
    if (d.kind == Kind::kInt && def != "0") line += " (default " + std::string(def) + ")";
    if (d.kind == Kind::kBool && def != "false") line += " (default " + std::string(def) + ")";
    out += line + "\n";
  }
  return out;
}

FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program, engine::AgentFlags& flags,
                       std::string& diag, std::vector<std::string>* rest) {
  auto fail = [&](const std::string& msg) {
    diag += msg + "\n" + Usage(program);
    return FlagOutcome::kBad;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* d = Find(name);
    if (d == nullptr) {
      if (name == "help" || name == "h") {
        diag += Usage(program);
        return FlagOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (d->kind == Kind::kBool) {
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(gofmt::Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
        d->setBool(flags, *b);
      } else {
        d->setBool(flags, true);
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (d->kind == Kind::kString) {
      d->setString(flags, *value);
      continue;
    }
    int64_t n = 0;
    if (const NumErr e = ParseInt(*value, n); e != NumErr::kNone)
      return fail(gofmt::Sprintf("invalid value %q for flag -%s: %s", *value, name,
                                 std::string(e == NumErr::kRange ? "value out of range" : "parse error")));
    d->setInt(flags, n);
  }
  if (rest) rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagOutcome::kOk;
}

}  // namespace agent
