/*
 * Runs one quarnutil invocation: Run passes the diagnostics address to its hook, then answers
 * version and help requests itself or hands the remaining arguments to a Flow. Encrypting the
 * configuration has a short path of its own that opens no log file; the other actions share
 * Flow::Action, where a row of kActions supplies the options and the texts. That method keeps a
 * fixed order: parse the options, open the log, check the options, read the configuration, load
 * the key, run the driver, then report and log completion. The option steps return -1 to go on or
 * an exit status to stop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "foundation/goflag.h"
#include "foundation/gofmt.h"
#include "foundation/stdlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"
#include "storage/db/filedb.h"
#include "util/cli/cli.h"
#include "util/config/cipher.h"

namespace quarnutil {
namespace {

// kEncryptConfig has no row in kActions, so Find does not yield it; Run sends that action to
// Flow::Encrypt.
enum class Action {
  kRecoverVolume,
  kVerifyVolume,
  kRecoverDirectory,
  kVerifyDirectory,
  kRecoverFiles,
  kEncryptConfig,
  kRecoverPrimary,
  kVerifyCbvsig,
};

// What differs between the actions that run a driver.
struct ActionText {
  // The number of %v in `start` and `completion` must agree with what Flow::Action passes: volume,
  // directory and time for the two directory actions, volume and time for the others. `done` and
  // `done_logged` each take the count.
  Action action;
  const char* name;         // the first argument
  bool dir, file, check;    // options besides -c: -d, -f, -quarncheck
  const char* start;        // start line (log)
  const char* done;         // "Done" line (standard output)
  const char* done_logged;  // its sentence as logged
  const char* completion;   // completion line (log)
};

constexpr ActionText kActions[] = {
    {Action::kRecoverVolume, "--recover-volume", false, false, true,
     "\nStarting recover-volume operation on volume %v @ %v",
     "\n\nDone. '%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
     "\nCompleted recover-volume operation on volume %v @ %v"},
    {Action::kVerifyVolume, "--verify-volume", false, false, true,
     "\nStarted verify-volume operation on volume %v @ %v",
     "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
     "'%v' file(s) are corrupted or missing metadata information.",
     "\nCompleted verify-volume operation on volume %v @ %v"},
    {Action::kRecoverDirectory, "--recover-directory", true, false, true,
     "\nStarted recover-directory operation on the volume %v, Directory Path %v @ %v",
     "\n\nDone.\n'%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
     "\nCompleted recover-directory operation on the volume %v, Directory Path %v @ %v"},
    {Action::kVerifyDirectory, "--verify-directory", true, false, true,
     "\nStarted verify-directory operation on the volume %v, Directory Path %v @ %v",
     "\n\nDone.\n'%v' file(s) are corrupted or missing metadata information.\n",
     "'%v' file(s) are corrupted or missing metadata information.",
     "\nCompleted verify-directory operation on the volume %v, Directory Path %v @ %v"},
    {Action::kRecoverFiles, "--recover-files", false, true, true,
     "\nStarted recover-files operation on the volume %v @ %v",
     "\n\nDone.\n'%v' file(s) metadata information recovered.\n", "'%v' file(s) metadata information recovered.",
     "Completed recover-files operation on the volume %v @ %v"},
    {Action::kRecoverPrimary, "--recover-primary", false, false, false,
     "\nStarted recover-primary operation on the volume %v @ %v",
     "\n\nDone.\n'%v' directories metadata information recovered in primary.\n",
     "'%v' directories metadata information recovered in primary.",
     "Completed recover-primary operation on the volume %v @ %v"},
    {Action::kVerifyCbvsig, "--verify-cbvsig", true, false, false, "\nStarted verify cbvsig on the volume %v @ %v",
     "\n\nDone.\n'%v' files without cbvsig in CBV.\n", "'%v' files without cbvsig in CBV.",
     "Completed verify-cbvsig operation on the volume %v @ %v"},
};

// The match is exact. The pointer leads into kActions, which lives as long as the process; null
// means that no driver action has this name.
const ActionText* Find(const std::string& arg) {
  for (const ActionText& a : kActions)
    if (arg == a.name) return &a;
  return nullptr;
}

// The options of one action.
struct Options {
  std::string config, dir, file;
  bool check = false;
};

// The flag set stores its results through pointers into `o`, so `o` must stay in place until
// parsing is done. dir_optional changes only the help text, and {Required} is only text too:
// CheckOptions and Encrypt test for the values.
goflag::FlagSet OptionSet(const std::string& name, bool dir, bool file, bool check, bool dir_optional,
                          Options& o) {
  goflag::FlagSet fs(name);
  fs.String("c", &o.config, "", "Specify the configuration file. {Required}");
  if (dir)
    fs.String("d", &o.dir, "",
              dir_optional ? "Specify the Absolute path for the Directory"
                           : "Specify the Absolute path for the Directory. {Required}");
  if (file) fs.String("f", &o.file, "", "Specify the Absolute path for the Metadata Log file. {Required}");
  if (check) fs.Bool("quarncheck", &o.check, false, "To do the acitivity only for cbvsig");
  return fs;
}

enum class PathKind { kMissing, kDirectory, kOther, kError };

// What `path` is; kError with the error when it cannot be examined.
PathKind Examine(const std::string& path, errs::error* err) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory. Only ENOENT means
  // missing; a path that runs through a regular file fails with ENOTDIR and comes back as kError.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
  if (errno == ENOENT) return PathKind::kMissing;
  *err = platform::PathError("stat", path, errno);
  return PathKind::kError;
}

std::chrono::steady_clock::time_point ProcessStart() {
  // The first call fixes the instant and later calls return the same one; GoTimeNow counts its
  // "m=+" part from it.
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Makes that first call during static initialization. Without it the count would begin at the
// first time value printed.
[[maybe_unused]] const auto g_start_taken = ProcessStart();

std::string DiagnosticsAddress() {
  int port = kDefaultDiagPort;
  // An empty variable has to count as unset: strtol would return 0 with `end` at the terminator,
  // and port 0 would be accepted.
  if (const char* env = std::getenv(kDiagPortEnv); env && *env) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // The whole text must be a number from 0 to 65535: "7000" is taken, while "7000x" and "70000"
    // leave the default 6611.
    if (*end == '\0' && v >= 0 && v <= 65535) port = static_cast<int>(v);
  }
  return "127.0.0.1:" + std::to_string(port);
}

// One run of an action that reads the configuration; writes to the streams
// given and to the utility's log.
class Flow {
 public:
  Flow(const Hooks& hooks, std::FILE* out, std::FILE* err) : hooks_(hooks), out_(out), err_(err) {}

  int Encrypt(const std::vector<std::string>& rest) {
    Options o;
    goflag::FlagSet fs = OptionSet("encrypt-config", false, false, false, false, o);
    if (int status = ParseOptions(fs, rest); status >= 0) return status;
    const std::string usage = "Usage: quarnutil --encrypt-config -c <config_file>";
    if (o.config.empty()) return RefuseWithUsage(usage, fs);
    // Only a file known to be absent is refused here. If the check itself fails, the path still
    // goes to EncryptConfigurationFile, whose result becomes the exit status.
    if (auto [present, xerr] = exists(o.config); !present && !xerr) {
      std::fprintf(err_, "Config file not found.\n");
      return RefuseWithUsage(usage, fs);
    }
    std::fflush(out_);
    std::fflush(err_);
    const int result = EncryptConfigurationFile(o.config);
    if (result == 0) std::fprintf(out_, "Datasource credentials encrypted successfully.\n");
    return result;
  }

  // The method has the same name as the enum, yet Action::kVerifyCbvsig still finds the enum,
  // because the lookup of a name before :: ignores functions.
  int Action(const ActionText& a, const std::vector<std::string>& rest) {
    Options o;
    const bool cbvsig = a.action == Action::kVerifyCbvsig;
    // Dropping the two dashes names the flag set: "--verify-cbvsig" gives "verify-cbvsig".
    goflag::FlagSet fs = OptionSet(std::string(a.name).substr(2), a.dir, a.file, a.check, cbvsig, o);
    if (int status = ParseOptions(fs, rest); status >= 0) return status;

    // 1. The log file.
    const std::string log_path = platform::Path(kLogFile);
    // The log is opened before the options are checked, so a log that cannot be opened ends the
    // run with 1 even when -c is missing too. O_CREAT makes the file but not its folder, and
    // O_APPEND keeps the lines of earlier runs.
    const int fd = ::open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::fprintf(err_, "Failed to open log file. %s\n", platform::PathError("open", log_path, errno).Error().c_str());
      return 1;
    }
    stdlog::SetOutput(fd);  // open until the process ends

    // 2. The options.
    if (int status = CheckOptions(a, o, fs); status >= 0) return status;

    // 3. The configuration.
    auto [config, cerr] = ParseQuarnUtilsConfigFile(o.config);
    if (cerr) {
      std::fprintf(err_, "QuarnUtils configuration is invalid.\n");
      return 1;
    }
    // CheckOptions leaves -d alone for this action because it is optional. Only a missing path is
    // refused here; a plain file or a path that cannot be examined goes on to the driver.
    if (cbvsig && !o.dir.empty()) {
      errs::error xerr;
      if (Examine(o.dir, &xerr) == PathKind::kMissing) {
        std::fprintf(err_, "Directory path not found. %s\n", o.dir.c_str());
        return 1;
      }
    }
    // The password cipher's key must be in place before anything runs.
    if (auto [key, kerr] = LoadKey(false); kerr) {
      std::fprintf(err_, "%s\n", kerr.Error().c_str());
      return 1;
    }

    // 4-5. Start line and the terminal's first lines.
    const bool with_dir = a.action == Action::kRecoverDirectory || a.action == Action::kVerifyDirectory;
    // The format strings differ in their number of %v. --verify-cbvsig also takes -d, but its
    // texts name only the volume, so it belongs to the second branch.
    if (with_dir) {
      stdlog::Printf(a.start, config.VolumeName, o.dir, GoTimeNow());
    } else {
      stdlog::Printf(a.start, config.VolumeName, GoTimeNow());
    }
    // On the terminal only --recover-directory names the directory; --verify-directory shows the
    // volume alone, though its log line has both.
    if (a.action == Action::kRecoverDirectory) {
      std::fputs(gofmt::Sprintf("Scanning volume '%v' at directory '%v'", config.VolumeName, o.dir).c_str(), out_);
    } else {
      std::fputs(gofmt::Sprintf("Scanning volume '%v'", config.VolumeName).c_str(), out_);
    }
    std::fputs(gofmt::Sprintf("\nLog file location '%v'", log_path).c_str(), out_);
    // Shows these lines before the driver starts, where they could otherwise sit in the stream's
    // buffer while it works.
    std::fflush(out_);

    // 6. The driver.
    const int result = RunDriver(a, config, o);

    // 7-8. "Done", the report (before "Done" for --verify-cbvsig).
    const bool verify = a.action == Action::kVerifyVolume || a.action == Action::kVerifyDirectory || cbvsig;
    // The report is saved whatever the driver returned. A failed save ends the run here with 1,
    // before the "Done" and completion lines.
    if (cbvsig && !SaveReport(a, config, o)) return 1;
    if (result == 0) {
      // Read once, so the terminal and the log show the same number.
      const uint64_t count = affectedCount().load();
      std::fputs(gofmt::Sprintf(a.done, count).c_str(), out_);
      stdlog::Printf(a.done_logged, count);
    }
    // For the other two verify actions the report follows "Done". A failed save turns even a
    // driver's 0 into exit status 1 and leaves out the completion line.
    if (verify && !cbvsig && !SaveReport(a, config, o)) return 1;

    // 9. Completion line.
    if (with_dir) {
      stdlog::Printf(a.completion, config.VolumeName, o.dir, GoTimeNow());
    } else {
      stdlog::Printf(a.completion, config.VolumeName, GoTimeNow());
    }
    if (!cbvsig) stdlog::Print("");
    return result;
  }

 private:
  // -1: go on; else the exit status (2: the parser refused, or -h).
  int ParseOptions(goflag::FlagSet& fs, const std::vector<std::string>& rest) {
    std::string diag;
    const goflag::Outcome outcome = fs.Parse(rest, diag);
    // The parser's text goes to the error stream for -h as well, unlike the top-level --help,
    // which prints to the output stream.
    std::fputs(diag.c_str(), err_);
    return outcome == goflag::Outcome::kOk ? -1 : 2;
  }

  int RefuseWithUsage(const std::string& usage, const goflag::FlagSet& fs) {
    std::fprintf(err_, "%s\n%s", usage.c_str(), fs.PrintDefaults().c_str());
    return 1;
  }
  int Refuse(const std::string& message) {
    std::fprintf(err_, "%s\n", message.c_str());
    return 1;
  }

  // The checks of the options, in the order of each action; -1: passed.
  int CheckOptions(const ActionText& a, const Options& o, const goflag::FlagSet& fs) {
    auto config_missing = [&] {
      auto [present, xerr] = exists(o.config);
      return !present && !xerr;  // other failures to examine it are left to the reading
    };
    // A directory option: missing, not a directory, or not examinable.
    auto check_dir = [&]() -> int {
      errs::error xerr;
      switch (Examine(o.dir, &xerr)) {
        case PathKind::kMissing:
          return Refuse("Directory not found.");
        case PathKind::kOther:
          return Refuse("The Directory path provided is not a directory.");
        // Unlike the configuration file, a directory that cannot be examined is refused here, with
        // the system's error as the message.
        case PathKind::kError:
          return Refuse(xerr.Error());
        case PathKind::kDirectory:
          break;
      }
      return -1;
    };
    switch (a.action) {
      case Action::kRecoverVolume:
      case Action::kVerifyVolume: {
        const std::string usage = std::string("Usage: quarnutil ") + a.name + " -c <config_file> -quarncheck=<true/false>";
        if (o.config.empty()) return RefuseWithUsage(usage, fs);
        if (config_missing()) return Refuse("Config file not found.");
        return -1;
      }
      case Action::kRecoverDirectory: {
        const std::string usage =
            "Usage: quarnutil --recover-directory -c <config_file> -d <directory> -quarncheck=<true/false>";
        // Both options are demanded before the configuration file is looked up, while
        // --verify-directory takes them in turn. With an absent file in -c and no -d, this action
        // prints the usage and that one prints "Config file not found.".
        if (o.config.empty() || o.dir.empty()) return RefuseWithUsage(usage, fs);
        if (config_missing()) return Refuse("Config file not found.");
        return check_dir();
      }
      case Action::kVerifyDirectory: {
        const std::string usage =
            "Usage: quarnutil --verify-directory -c <config_file> -d <directory> -quarncheck=<true/false>";
        if (o.config.empty()) return RefuseWithUsage(usage, fs);
        if (config_missing()) return Refuse("Config file not found.");
        if (o.dir.empty()) return RefuseWithUsage(usage, fs);
        return check_dir();
      }
      case Action::kRecoverFiles: {
        if (o.config.empty())
          return RefuseWithUsage(
              "quarnutil --recover-files -c <config_file> -f <verify-logs-file> -quarncheck=<true/false>", fs);
        if (config_missing()) return Refuse("Config file not found.");
        if (o.file.empty()) return RefuseWithUsage("quarnutil --recover-files -c <config_file> -f <verify-logs-file>", fs);
        errs::error xerr;
        const PathKind kind = Examine(o.file, &xerr);
        // Only a missing path or a directory is refused. Anything else, a path that could not be
        // examined included, is left to the driver, so xerr is not read.
        if (kind == PathKind::kMissing) return Refuse("Metadata file not found.");
        if (kind == PathKind::kDirectory) return Refuse("The File Path provided is not a regular file.");
        return -1;
      }
      case Action::kRecoverPrimary:
        if (o.config.empty()) return RefuseWithUsage("quarnutil --recover-primary -c <config_file>", fs);
        if (config_missing()) return Refuse("Config file not found.");
        return -1;
      case Action::kVerifyCbvsig:
        if (o.config.empty()) return RefuseWithUsage("quarnutil --verify-cbvsig -c <config_file>", fs);
        if (config_missing()) return Refuse("Config file not found.");
        return -1;
      case Action::kEncryptConfig:
        break;
    }
    return -1;
  }

  int RunDriver(const ActionText& a, Config& config, const Options& o) {
    const Drivers& d = hooks_.drivers;
    // Each driver is tested before the call because calling an empty std::function throws
    // std::bad_function_call. The 1 returned here also keeps the "Done" line from being printed.
    auto missing = [&] {
      stdlog::Printf("The %s action is not available in this build of quarnutil", std::string(a.name));
      return 1;
    };
    switch (a.action) {
      case Action::kRecoverVolume:
        return d.GenerateQuarnSecondary ? d.GenerateQuarnSecondary(config, o.check) : missing();
      case Action::kVerifyVolume:
        return d.VerifyQuarnSecondary ? d.VerifyQuarnSecondary(config, o.check) : missing();
      case Action::kRecoverDirectory:
        return d.GenerateQuarnSecondaryDirectory ? d.GenerateQuarnSecondaryDirectory(config, o.dir, o.check)
                                                 : missing();
      case Action::kVerifyDirectory:
        return d.VerifyQuarnSecondaryDirectory ? d.VerifyQuarnSecondaryDirectory(config, o.dir, o.check) : missing();
      case Action::kRecoverFiles:
        return d.RestoreFiles ? d.RestoreFiles(config, o.file, o.check) : missing();
      case Action::kRecoverPrimary:
        return d.VerifyPrimaryVol ? d.VerifyPrimaryVol(config) : missing();
      case Action::kVerifyCbvsig:
        return d.FileWalkAttrib ? d.FileWalkAttrib(config, o.dir) : missing();
      case Action::kEncryptConfig:
        break;
    }
    return 1;
  }

  // Saves the report when it holds an entry and prints the recover hint;
  // false after "Failed to write metadata log file.".
  bool SaveReport(const ActionText& a, const Config& config, const Options& o) {
    db::FileDb& store = db::FileDB();
    // Nothing to report counts as success: no file is written and no hint is printed.
    if (!store.HasValues()) return true;
    const bool cbvsig = a.action == Action::kVerifyCbvsig;
    const std::string dir = platform::Path(cbvsig ? kCbvsigReportDir : kReportDir);
    std::string name, saved;
    errs::error err = db::VerifyReportName(config.VolumeName, std::time(nullptr), &name);
    if (!err) {
      std::error_code ec;
      // `ec` is not examined; the save that follows decides the outcome. It joins dir and name
      // without a separator, which is why the report folder constants end in '/'.
      std::filesystem::create_directories(dir, ec);  // the report folder of --verify-cbvsig may be new
      err = store.SaveNew(dir + name, &saved);
    }
    if (err) {
      stdlog::PrintValues("Failed to write metadata log file: ", err);
      std::fprintf(err_, "Failed to write metadata log file.\n");
      return false;
    }
    std::string hint;
    // --verify-cbvsig has no -quarncheck option, so o.check stays false for it and its hint needs
    // its own branch to carry the flag. For the other verify actions the hint repeats the mode of
    // this run.
    if (cbvsig) {
      hint = "\n\nRun following command to recover:\n./quarnutil --recover-files -c %v -f %v -quarncheck";
    } else if (o.check) {
      hint = "\n\nRun following command to recover:\nquarnutil --recover-files -c %v -f %v -quarncheck";
    } else {
      hint = "\n\nRun following command to recover:\nquarnutil --recover-files -c %v -f %v";
    }
    std::fputs(gofmt::Sprintf(hint, o.config, saved).c_str(), err_);
    return true;
  }

  // Held by reference, so the Hooks must outlive the Flow; in Run both last until the call
  // returns.
  const Hooks& hooks_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

std::string GoTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  // Trailing zeros are trimmed: 120000000 ns is printed as ".120000000" and ends as ".12". Testing
  // for 0 first means the trimming loop finds a nonzero digit to stop at; a whole second gets no
  // fraction.
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &local);
  out += zone;
  // The steady clock does not follow changes of the wall clock. 12345678 ns since ProcessStart
  // gives 0 seconds and the padded remainder, "m=+0.012345678".
  const auto mono = std::chrono::steady_clock::now() - ProcessStart();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  char m[48];
  std::snprintf(m, sizeof m, " m=+%lld.%09lld", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000));
  return out + m;
}

int Run(const std::vector<std::string>& args, const Hooks& hooks, std::FILE* out, std::FILE* err) {
  // The diagnostics listener first: it serves for the whole run.
  if (hooks.startDiagnostics) {
    const std::string addr = DiagnosticsAddress();
    // No action has opened the log file yet, so this error goes wherever stdlog writes until then.
    // It does not change the exit status.
    if (errs::error derr = hooks.startDiagnostics(addr)) stdlog::PrintValues(derr);
  }
  // Stays 1 when there are no arguments or the action is unknown. Both print the same usage text
  // as --help, which sets 0.
  int status = 1;
  if (args.empty()) {
    std::fputs(UsageText().c_str(), out);
  } else if (args[0] == "-v" || args[0] == "--version") {
    std::fprintf(out, "%s\n", kVersionLine);
    status = 0;
  } else if (args[0] == "-h" || args[0] == "--help") {
    std::fputs(UsageText().c_str(), out);
    status = 0;
  } else {
    // Taking begin() + 1 is valid because the first branch has already handled an empty list.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    Flow flow(hooks, out, err);
    if (args[0] == "--encrypt-config" || args[0] == "-e") {
      status = flow.Encrypt(rest);
    } else if (const ActionText* a = Find(args[0])) {
      status = flow.Action(*a, rest);
    } else {
      std::fputs(UsageText().c_str(), out);
    }
  }
  std::fflush(out);
  std::fflush(err);
  return status;
}

}  // namespace quarnutil
