// The command line of quarnutil: as a real process (arguments, checks, the
// texts on each stream, the statuses), and the run flow in-process with
// stand-in drivers (the "Done" lines, the verify report and the recover
// hint, the log lines).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/sandbox.h"
#include "storage/db/filedb.h"
#include "util.h"  // agenttest::RunToEnd
#include "util/cli/cli.h"
#include "util/config/cipher.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in one go. A file that cannot be opened gives an empty string rather than
// an error, so a caller that looks for absent text should first know that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kKey = "0123456789abcdefghijklmnopqrstu!";
// VOL1 comes back in the expected texts, log lines and report names below. The encryption test
// searches for the plain password exactly as it is spelled here, with no space after the colon.
const char* kGoodConfig = R"({"VolumeName":"VOL1","FDN":"CN=srv","Database":{"Type":"mysql","Password":"x"}})";

// gtest builds a new fixture object for each test, so each test has its own sandbox and may delete
// or damage these files freely. Cases looped over inside one test share that sandbox.
class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(quarnutil::kKeyFileEnv);
    // The real program's diagnostics listener on a free port, so binaries
    // running side by side never meet on 6611.
    ::setenv(quarnutil::kDiagPortEnv, "0", 1);
    ASSERT_TRUE(box_.Init());
    // The mode matters as much as the content: ActionsRefuseToRunWithoutAPrivateKey shows that the
    // same key with mode 0644 is refused.
    ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/quarnagent/quarnutil.key", kKey, 0600));
    ASSERT_TRUE(box_.WriteFile("/cfg/good.json", kGoodConfig));
    // The text stops right after the colon, so a parser runs out of input instead of meeting a
    // wrong character. That is why the encryption case expects "unexpected end of JSON input".
    ASSERT_TRUE(box_.WriteFile("/cfg/bad.json", "{\"VolumeName\": "));
    ASSERT_TRUE(box_.WriteFile("/cfg/plain-file", "x"));
    ASSERT_TRUE(box_.MakeDir("/data/dir"));
  }
  std::string P(const std::string& abs) const { return box_.Path(abs); }
  // A log without readable content counts as empty, so comparing the log before and after a run
  // also works while the file has not been created yet.
  std::string Log() const { return box_.ReadFile(quarnutil::kLogFile).value_or(""); }

  testfix::Sandbox box_;
};

// --- the real program ---

std::string Binary() { return std::string(std::getenv("QUARN_BUILD_DIR")) + "/bin/quarnutil"; }

// One run of the real program. Leaving out the last member of an entry keeps logs false, which is
// the stricter setting.
struct ProcCase {
  const char* what;
  std::vector<std::string> args;  // "@/x" is the sandbox's path of /x
  int status;
  // An empty string is an exact expectation too: the stream must stay silent. The star form serves
  // texts whose other parts are not pinned down here.
  std::string out;  // exact; "*" followed by text: contains
  std::string err;
  // False makes the loop compare the log before and after the run. True skips that comparison.
  bool logs = false;  // whether the utility's log file gets lines
};

// Builds the option listing that follows a usage or flag error, in the fixed order -c, -d, -f,
// -quarncheck. OptionList(true, false, false, true) gives -c and a -d entry without the ".
// {Required}" ending, as --verify-cbvsig prints it; dir_optional has no effect when dir is false.
std::string OptionList(bool dir, bool file, bool check, bool dir_optional = false) {
  std::string s = "  -c string\n    \tSpecify the configuration file. {Required}\n";
  if (dir)
    s += std::string("  -d string\n    \tSpecify the Absolute path for the Directory") +
         (dir_optional ? "" : ". {Required}") + "\n";
  if (file) s += "  -f string\n    \tSpecify the Absolute path for the Metadata Log file. {Required}\n";
  if (check) s += "  -quarncheck\n    \tTo do the acitivity only for cbvsig\n";
  return s;
}

// Runs the built binary once per table entry and checks its status, stdout, stderr and log. The
// entries run in order in one sandbox, so a log line written by one is still there for the next.
TEST_F(CliTest, TheProgramAnswersEachCommandLine) {
  // The general usage text comes from the linked code, so a change there needs no edit here. The
  // per-action texts are spelled out in the table and must be changed by hand.
  const std::string usage = quarnutil::UsageText();
  const std::string vol_list = OptionList(false, false, true);
  const std::string dir_list = OptionList(true, false, true);
  const std::string files_list = OptionList(false, true, true);
  // The statuses follow a pattern. Flag parsing that stops, even for -h after an action, ends with
  // 2 and prints the listing on stderr. A missing option, a bad path or a bad configuration ends
  // with 1. An absent or unknown action also ends with 1, but its usage goes to stdout.
  const std::vector<ProcCase> cases = {
      {"no argument", {}, 1, usage, ""},
      {"version", {"--version"}, 0, "quarnutil version 1.0\n", ""},
      {"short version", {"-v"}, 0, "quarnutil version 1.0\n", ""},
      {"help", {"-h"}, 0, usage, ""},
      {"long help", {"--help"}, 0, usage, ""},
      {"unknown action", {"--verify"}, 1, usage, ""},
      {"action names keep their case", {"--Verify-Volume"}, 1, usage, ""},
      {"unknown option", {"--verify-volume", "-x"}, 2, "",
       "flag provided but not defined: -x\nUsage of verify-volume:\n" + vol_list},
      {"option without its value", {"--recover-files", "-f"}, 2, "",
       "flag needs an argument: -f\nUsage of recover-files:\n" + files_list},
      {"bad flag value", {"--verify-directory", "-quarncheck=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for -quarncheck: parse error\nUsage of verify-directory:\n" + dir_list},
      {"-h after an action", {"--recover-volume", "-h"}, 2, "", "Usage of recover-volume:\n" + vol_list},
      {"-help after an action", {"--recover-primary", "--help"}, 2, "",
       "Usage of recover-primary:\n" + OptionList(false, false, false)},
      {"no -c", {"--recover-volume"}, 1, "",
       "Usage: quarnutil --recover-volume -c <config_file> -quarncheck=<true/false>\n" + vol_list, false},
      {"missing configuration", {"--recover-volume", "-c", "@/cfg/none.json"}, 1, "", "Config file not found.\n"},
      {"invalid configuration", {"--verify-volume", "--c=@/cfg/bad.json"}, 1, "",
       "QuarnUtils configuration is invalid.\n", true},
      {"configuration is a folder", {"--verify-volume", "-c", "@/data/dir"}, 1, "",
       "QuarnUtils configuration is invalid.\n", true},
      {"recover-directory without -d", {"--recover-directory", "-c", "@/cfg/good.json"}, 1, "",
       "Usage: quarnutil --recover-directory -c <config_file> -d <directory> -quarncheck=<true/false>\n" + dir_list},
      {"recover-directory, -d missing", {"--recover-directory", "-c", "@/cfg/good.json", "-d", "@/data/none"}, 1, "",
       "Directory not found.\n"},
      {"recover-directory, -d a file", {"--recover-directory", "-c", "@/cfg/good.json", "-d", "@/cfg/plain-file"}, 1,
       "", "The Directory path provided is not a directory.\n"},
      {"verify-directory: -c is checked before -d", {"--verify-directory", "-c", "@/cfg/none.json"}, 1, "",
       "Config file not found.\n"},
      {"verify-directory without -d", {"--verify-directory", "-c", "@/cfg/good.json"}, 1, "",
       "Usage: quarnutil --verify-directory -c <config_file> -d <directory> -quarncheck=<true/false>\n" + dir_list},
      {"verify-directory, -d a file", {"--verify-directory", "-c=@/cfg/good.json", "-d=@/cfg/plain-file"}, 1, "",
       "The Directory path provided is not a directory.\n"},
      {"recover-files without -c", {"--recover-files"}, 1, "",
       "quarnutil --recover-files -c <config_file> -f <verify-logs-file> -quarncheck=<true/false>\n" + files_list},
      {"recover-files without -f", {"--recover-files", "-c", "@/cfg/good.json"}, 1, "",
       "quarnutil --recover-files -c <config_file> -f <verify-logs-file>\n" + files_list},
      {"recover-files, -f missing", {"--recover-files", "-c", "@/cfg/good.json", "-f", "@/data/none"}, 1, "",
       "Metadata file not found.\n"},
      {"recover-files, -f a folder", {"--recover-files", "-c", "@/cfg/good.json", "-f", "@/data/dir"}, 1, "",
       "The File Path provided is not a regular file.\n"},
      {"recover-primary without -c", {"--recover-primary"}, 1, "",
       "quarnutil --recover-primary -c <config_file>\n" + OptionList(false, false, false)},
      {"verify-cbvsig without -c", {"--verify-cbvsig"}, 1, "",
       "quarnutil --verify-cbvsig -c <config_file>\n" + OptionList(true, false, false, true)},
      {"verify-cbvsig, -d missing", {"--verify-cbvsig", "-c", "@/cfg/good.json", "-d", "@/data/none"}, 1, "",
       "Directory path not found. @/data/none\n"},
      {"encrypt without -c", {"-e"}, 1, "",
       "Usage: quarnutil --encrypt-config -c <config_file>\n" + OptionList(false, false, false)},
      {"encrypt, missing file", {"--encrypt-config", "-c", "@/cfg/none.json"}, 1, "",
       "Config file not found.\nUsage: quarnutil --encrypt-config -c <config_file>\n" +
           OptionList(false, false, false)},
      {"encrypt, invalid file", {"--encrypt-config", "-c", "@/cfg/bad.json"}, 1, "",
       "*Failed to parse the configuration file. unexpected end of JSON input\n"},
      {"a run without its driver", {"--recover-volume", "-c", "@/cfg/good.json", "-quarncheck"}, 1,
       "Scanning volume 'VOL1'\nLog file location '@/var/opt/halvern/log/quarnagent/quarnutil.log'", "", true},
      {"arguments after the options are ignored", {"--recover-primary", "-c", "@/cfg/good.json", "extra", "-x"}, 1,
       "*Scanning volume 'VOL1'", "", true},
  };
  // Puts the sandbox root in place of each "@" that stands before a slash, so "--c=@/cfg/bad.json"
  // becomes "--c=", the root, then "/cfg/bad.json". It is applied to arguments and expected texts
  // alike, because the program prints the paths it was given.
  auto subst = [&](std::string s) {
    // Each round searches from the start again and ends at the first "@" that has no slash after
    // it. A root that itself contained "@/" would keep the loop going forever.
    for (size_t at; (at = s.find('@')) != std::string::npos && at + 1 < s.size() && s[at + 1] == '/';)
      s = s.substr(0, at) + box_.Root() + s.substr(at + 1);
    return s;
  };
  for (const ProcCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{Binary()};
    for (const auto& a : c.args) argv.push_back(subst(a));
    // Taken anew for each case, because earlier cases may already have added lines.
    const std::string log_before = Log();
    const agenttest::RunResult r = agenttest::RunToEnd(argv);
    EXPECT_EQ(r.status, c.status);
    // Both streams go through the same comparison, so the star form works for stdout and stderr
    // alike.
    for (auto [want, got] : {std::pair{subst(c.out), r.out}, std::pair{subst(c.err), r.err}}) {
      // The empty check comes first so that want[0] is read only when there is a character. An
      // empty expectation then falls through to the exact comparison.
      if (!want.empty() && want[0] == '*') {
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
    if (!c.logs) EXPECT_EQ(Log(), log_before) << "a refusal writes nothing to the log";
  }
}

TEST_F(CliTest, TheProgramStartsItsDiagnosticsListenerOnLoopback) {
  // A port already taken on loopback: the program tries to listen there,
  // says why it could not, and runs on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero initialisation leaves the port at 0, so bind lets the kernel choose a free one. The
  // getsockname call below reads the chosen port back into the same structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The socket stays open and listening until the program has ended, which keeps the port taken
  // for the whole run.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::setenv(quarnutil::kDiagPortEnv, std::to_string(ntohs(sa.sin_port)).c_str(), 1);
  // --version needs no configuration or key, so the busy port is the only trouble the program
  // meets. Status 0 and the normal stdout text show that it went on.
  const agenttest::RunResult r = agenttest::RunToEnd({Binary(), "--version"});
  ::close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quarnutil version 1.0\n");
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(ntohs(sa.sin_port))), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST_F(CliTest, EncryptConfigWritesNothingToTheLogAndMakesTheKey) {
  // With the key gone, the run has to create one. The mode check further down proves both that it
  // exists and that only its owner can read and write it.
  ASSERT_EQ(::unlink(P("/etc/opt/halvern/quarnagent/quarnutil.key").c_str()), 0);
  // The file is requested with 0644, which differs from the 0640 expected after the run.
  ASSERT_TRUE(box_.WriteFile("/cfg/enc.json", kGoodConfig, 0644));
  const agenttest::RunResult r = agenttest::RunToEnd({Binary(), "-e", "-c", P("/cfg/enc.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Datasource credentials encrypted successfully.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(P(quarnutil::kLogFile)));
  struct stat st {};
  ASSERT_EQ(::stat(P("/cfg/enc.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions together with the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(P("/etc/opt/halvern/quarnagent/quarnutil.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(P("/cfg/enc.json")).find("\"Password\":\"x\""), std::string::npos);
}

// Covers a key that others can read and a key that is absent. Both must stop the action before the
// "Scanning volume" line, hence the empty stdout.
TEST_F(CliTest, ActionsRefuseToRunWithoutAPrivateKey) {
  const std::string key = P("/etc/opt/halvern/quarnagent/quarnutil.key");
  // Mode 0 stands for "no file" and is not passed to chmod. It has to come last, since the 0644
  // round needs the key that this round deletes.
  for (mode_t mode : {mode_t{0644}, mode_t{0}}) {
    SCOPED_TRACE(mode);
    if (mode) {
      ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    } else {
      ASSERT_EQ(::unlink(key.c_str()), 0);
    }
    const agenttest::RunResult r = agenttest::RunToEnd({Binary(), "--verify-volume", "-c", P("/cfg/good.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("encryption key file " + key), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, ALogFileThatCannotBeOpenedEndsTheRun) {
  // The configuration and key stay valid, so the missing log folder is the only reason left for
  // the run to fail.
  fs::remove_all(P("/var/opt/halvern/log/quarnagent"));
  const agenttest::RunResult r = agenttest::RunToEnd({Binary(), "--verify-volume", "-c", P("/cfg/good.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to open log file. open " + P(quarnutil::kLogFile) + ": no such file or directory\n");
}

// --- the run flow with stand-in drivers ---

class FlowTest : public CliTest {
 protected:
  // The base set-up does not touch the report store and the count. Both live outside the fixture
  // object and would otherwise carry over from an earlier test in the same process.
  void SetUp() override {
    CliTest::SetUp();
    Fresh();
  }
  // Between two runs of one test: an empty report and count.
  void Fresh() {
    // Only state in memory is cleared. The log and the saved reports stay in the sandbox, so later
    // checks in a test must allow for what earlier runs wrote.
    db::FileDB().Reset();
    quarnutil::affectedCount() = 0;
  }
  // Runs with out and err as one stream (`both`, to see their order) and
  // apart.
  int Run(const std::vector<std::string>& args, const quarnutil::Hooks& hooks) {
    // open_memstream allocates these buffers and updates the pointer and length on flush or close.
    // They must therefore be read only after fclose, and the caller has to free them.
    char *obuf = nullptr, *ebuf = nullptr, *bbuf = nullptr;
    size_t olen = 0, elen = 0, blen = 0;
    std::FILE* o = open_memstream(&obuf, &olen);
    std::FILE* e = open_memstream(&ebuf, &elen);
    const int status = quarnutil::Run(args, hooks, o, e);
    std::fclose(o);
    std::fclose(e);
    out_ = std::string(obuf, olen);
    err_ = std::string(ebuf, elen);
    std::free(obuf);
    std::free(ebuf);
    (void)bbuf;
    (void)blen;
    return status;
  }
  // Gives the full paths of the files whose names start with "verify-". A folder that does not
  // exist yet counts as having no reports, whereas directory_iterator would throw on it.
  std::vector<std::string> Reports(const char* dir) const {
    std::vector<std::string> out;
    if (!fs::exists(P(dir))) return out;
    for (const auto& e : fs::directory_iterator(P(dir)))
      if (e.path().filename().string().rfind("verify-", 0) == 0) out.push_back(e.path().string());
    // Directory iteration has no defined order. Sorting makes index 0 and back() mean the same
    // thing each time the same files are listed.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Hold the output of the latest Run call only; each call overwrites them.
  std::string out_, err_;
};

// A stand-in driver that reports `n` folders.
int Report(int n, int result) {
  // Fills the report store and the count in step, as two separate pieces of state. Report(2, 0)
  // adds folder-0 and folder-1 and raises the count by two. Numbering restarts at 0 on each call,
  // so a second call without a reset repeats the same keys.
  for (int i = 0; i < n; ++i) {
    db::FileDB().Add("folder-" + std::to_string(i), "/cbv/dir" + std::to_string(i) + "/");
    ++quarnutil::affectedCount();
  }
  return result;
}

TEST_F(FlowTest, VerifyVolumeSavesTheReportAndPrintsTheHint) {
  quarnutil::Hooks hooks;
  hooks.drivers.VerifyQuarnSecondary = [](quarnutil::Config& c, bool check) {
    EXPECT_EQ(c.VolumeName, "VOL1");
    // The command line has no -quarncheck, so the driver must receive false.
    EXPECT_FALSE(check);
    return Report(2, 0);
  };
  const std::string cfg = P("/cfg/good.json");
  ASSERT_EQ(Run({"--verify-volume", "-c", cfg}, hooks), 0);
  EXPECT_EQ(out_, "Scanning volume 'VOL1'\nLog file location '" + P(quarnutil::kLogFile) +
                      "'\n\nDone.\n'2' file(s) are corrupted or missing metadata information.\n");
  const auto reports = Reports(quarnutil::kReportDir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(reports[0]).filename().string(),
                               std::regex(R"(verify-VOL1-report-20\d\d[A-Z][a-z]+\d{1,2}-\d{3,6}\.log)")))
      << reports[0];
  // The whole of stderr is compared, so the hint must repeat the -c path as given, name the report
  // just saved, and end without a newline.
  EXPECT_EQ(err_, "\n\nRun following command to recover:\nquarnutil --recover-files -c " + cfg + " -f " +
                      reports[0]);
  // A separate store is used for reading back, so its contents can only come from the saved file
  // and not from what the driver left in memory.
  db::FileDb back;
  ASSERT_FALSE(back.Load(reports[0]));
  EXPECT_EQ(*back.GetVolumeMap(), (db::DirectoryMap{{"folder-0", "/cbv/dir0/"}, {"folder-1", "/cbv/dir1/"}}));

  // The log: start line with Go's time form, the sentence, the completion
  // line, an empty line; each headed by the date and time.
  const std::string log = Log();
  const std::string head = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The fraction is optional because Go leaves out trailing zeros and drops the fraction when it
  // is zero. The "m=" part is Go's monotonic clock reading.
  const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9})";
  // regex_match has to cover the complete log, so one extra or missing line fails the test.
  // Messages that begin with a newline leave their date header alone on the line above.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(head + "\nStarted verify-volume operation on volume VOL1 @ " + when +
                      "\n" + head + "'2' file\\(s\\) are corrupted or missing metadata information.\n" + head +
                      "\nCompleted verify-volume operation on volume VOL1 @ " + when + "\n" + head + "\n")))
      << log;

  // A second report in the same second never replaces the first.
  db::FileDB().Reset();
  ASSERT_EQ(Run({"--verify-volume", "-c", cfg}, hooks), 0);
  const auto again = Reports(quarnutil::kReportDir);
  // Two files must now exist, which means the second run picked another name. Loading the first
  // path again shows that it is still a usable report.
  EXPECT_GE(again.size(), 2u);
  ASSERT_FALSE(back.Load(reports[0]));
}

// Checks three outcomes together: whether a report is saved, how the recover hint ends, and
// whether "Done." appears. A report needs at least one reported folder; "Done." depends on the
// driver's result instead.
TEST_F(FlowTest, HintAndReportFollowTheAction) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int reported;
    int driver_result;
    const char* dir;       // where the report goes
    // Compared with the end of stderr only. "-f @report" is replaced by a real path after the run,
    // because the report's name is not known beforehand.
    std::string hint_end;  // "" when no hint
    bool done;
  } cases[] = {
      {"nothing found", {"--verify-volume", "-c", "@cfg"}, 0, 0, quarnutil::kReportDir, "", true},
      {"directory with -quarncheck", {"--verify-directory", "-c", "@cfg", "-d", "@dir", "-quarncheck"}, 1, 0,
       quarnutil::kReportDir, " -quarncheck", true},
      {"driver failed: report, no Done", {"--verify-volume", "-c", "@cfg"}, 1, 1, quarnutil::kReportDir, "-f @report",
       false},
      {"cbvsig report in its own folder", {"--verify-cbvsig", "-c", "@cfg"}, 3, 0, quarnutil::kCbvsigReportDir,
       " -quarncheck", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    // Removing the folder means the cbvsig case starts without one, so the run has to create it
    // before it can save its report.
    fs::remove_all(P(quarnutil::kCbvsigReportDir));
    quarnutil::Hooks hooks;
    auto fake = [&] { return Report(c.reported, c.driver_result); };
    hooks.drivers.VerifyQuarnSecondary = [&](quarnutil::Config&, bool) { return fake(); };
    hooks.drivers.VerifyQuarnSecondaryDirectory = [&](quarnutil::Config&, const std::string& d, bool check) {
      EXPECT_EQ(d, P("/data/dir"));
      // The flag is given without a value on the command line, and that must reach the driver as
      // true.
      EXPECT_TRUE(check);
      return fake();
    };
    hooks.drivers.FileWalkAttrib = [&](quarnutil::Config&, const std::string& d) {
      // Without -d the driver still gets a directory argument, as an empty string.
      EXPECT_EQ(d, "");
      return fake();
    };
    std::vector<std::string> args;
    // Here "@cfg" and "@dir" replace a whole argument, unlike the "@/" prefix in the table for the
    // real program.
    for (const auto& a : c.args) args.push_back(a == "@cfg" ? P("/cfg/good.json") : a == "@dir" ? P("/data/dir") : a);
    // The other cases share one report folder, so only the growth in the number of files tells
    // what this run did.
    const std::vector<std::string> before = Reports(c.dir);
    EXPECT_EQ(Run(args, hooks), c.driver_result);
    const std::vector<std::string> after = Reports(c.dir);
    EXPECT_EQ(after.size(), before.size() + (c.reported ? 1 : 0));
    EXPECT_EQ(out_.find("Done.") != std::string::npos, c.done) << out_;
    if (c.hint_end.empty()) {
      EXPECT_EQ(err_, "");
    } else {
      ASSERT_FALSE(after.empty());
      std::string end = c.hint_end;
      if (end == "-f @report") end = "-f " + after.back();
      // Taking the smaller size keeps the start position from going below zero when stderr is
      // shorter than the expected ending. With 5 characters against 12 the start is 0 and the
      // comparison simply fails.
      EXPECT_EQ(err_.substr(err_.size() - std::min(err_.size(), end.size())), end) << err_;
      const bool cbvsig = args[0] == "--verify-cbvsig";
      // The leading newline tells the two forms apart: in "./quarnutil" a slash stands before the
      // name, so the plain form cannot match inside it.
      EXPECT_EQ(err_.find(cbvsig ? "\n./quarnutil --recover-files" : "\nquarnutil --recover-files") !=
                    std::string::npos,
                true)
          << err_;
    }
  }
}

TEST_F(FlowTest, VerifyCbvsigPrintsTheHintBeforeDone) {
  quarnutil::Hooks hooks;
  hooks.drivers.FileWalkAttrib = [](quarnutil::Config&, const std::string&) { return Report(2, 0); };
  char* buf = nullptr;
  size_t len = 0;
  // One stream serves as both stdout and stderr. With two buffers the order between the hint and
  // the completion text would be lost.
  std::FILE* both = open_memstream(&buf, &len);
  EXPECT_EQ(quarnutil::Run({"--verify-cbvsig", "-c", P("/cfg/good.json")}, hooks, both, both), 0);
  std::fclose(both);
  const std::string text(buf, len);
  std::free(buf);
  const size_t hint = text.find("./quarnutil --recover-files");
  const size_t done = text.find("'2' files without cbvsig in CBV.");
  ASSERT_NE(hint, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_LT(hint, done);
  // The completion line is the last: no empty line after it.
  const std::string log = Log();
  // The search starts before the final newline and so finds the one that precedes the last line.
  // In "a\nb\n" it starts at index 2 and stops at 1. A trailing empty line would leave nothing
  // after that point for the next check to find.
  const size_t last = log.rfind('\n', log.size() - 2);
  EXPECT_NE(log.find("Completed verify-cbvsig operation on the volume VOL1 @ ", last), std::string::npos) << log;
}

TEST_F(FlowTest, AReportThatCannotBeWrittenEndsTheRun) {
  // The report folder is a file.
  fs::remove_all(P(quarnutil::kCbvsigReportDir));
  ASSERT_TRUE(box_.WriteFile("/var/opt/halvern/log/quarn", "not a folder"));
  quarnutil::Hooks hooks;
  // One folder is reported because a run that finds nothing saves no report. The driver itself
  // succeeds, so status 1 comes from the failed write.
  hooks.drivers.FileWalkAttrib = [](quarnutil::Config&, const std::string&) { return Report(1, 0); };
  EXPECT_EQ(Run({"--verify-cbvsig", "-c", P("/cfg/good.json")}, hooks), 1);
  // An exact match also shows that no recover hint is printed, as there would be no report for it
  // to name.
  EXPECT_EQ(err_, "Failed to write metadata log file.\n");
  EXPECT_EQ(out_.find("Done"), std::string::npos);
  EXPECT_EQ(Log().find("Completed"), std::string::npos);
}

// Runs three repair actions in one sandbox, each with its own wording after "Done.". The log keeps
// growing through all of them, so its checks search for the action's name.
TEST_F(FlowTest, DoneLinesAndDirectoryTexts) {
  quarnutil::Hooks hooks;
  hooks.drivers.GenerateQuarnSecondaryDirectory = [](quarnutil::Config&, const std::string&, bool) {
    return Report(4, 0);
  };
  hooks.drivers.VerifyPrimaryVol = [](quarnutil::Config&) { return Report(1, 0); };
  hooks.drivers.RestoreFiles = [](quarnutil::Config&, const std::string& f, bool check) {
    EXPECT_FALSE(check);
    // An empty path turns into a failing status, so the run below succeeds only if the -f value
    // reaches the driver. Report(0, 0) adds nothing and leads to the '0' line.
    return f.empty() ? 1 : Report(0, 0);
  };
  ASSERT_EQ(Run({"--recover-directory", "-c", P("/cfg/good.json"), "-d", P("/data/dir")}, hooks), 0);
  EXPECT_EQ(out_, "Scanning volume 'VOL1' at directory '" + P("/data/dir") + "'\nLog file location '" +
                      P(quarnutil::kLogFile) + "'\n\nDone.\n'4' file(s) metadata information recovered.\n");
  EXPECT_NE(Log().find("\nStarted recover-directory operation on the volume VOL1, Directory Path " + P("/data/dir") +
                       " @ "),
            std::string::npos);
  EXPECT_TRUE(Reports(quarnutil::kReportDir).empty());  // a repair writes no report
  EXPECT_EQ(err_, "");

  // Without this the four entries from the directory run would still be in the store and the
  // count.
  Fresh();
  ASSERT_EQ(Run({"--recover-primary", "-c", P("/cfg/good.json")}, hooks), 0);
  EXPECT_NE(out_.find("\n\nDone.\n'1' directories metadata information recovered in primary.\n"), std::string::npos);

  Fresh();
  ASSERT_TRUE(box_.WriteFile("/data/report.log", "x"));
  ASSERT_EQ(Run({"--recover-files", "-c", P("/cfg/good.json"), "-f", P("/data/report.log")}, hooks), 0);
  EXPECT_NE(out_.find("\n\nDone.\n'0' file(s) metadata information recovered.\n"), std::string::npos);
  EXPECT_NE(Log().find("Completed recover-files operation on the volume VOL1 @ "), std::string::npos);
}

TEST_F(FlowTest, TheDiagnosticsListenerStartsFirstOnLoopback) {
  std::vector<std::string> addrs;
  quarnutil::Hooks hooks;
  // Replaces the real listener: it records the address it is asked for and always reports failure,
  // so no port is opened in the test process.
  hooks.startDiagnostics = [&](const std::string& addr) -> errs::error {
    addrs.push_back(addr);
    return errs::New("listen tcp " + addr + ": bind: address already in use");
  };
  ::unsetenv(quarnutil::kDiagPortEnv);
  EXPECT_EQ(Run({"--version"}, hooks), 0);  // its failure does not stop the run
  EXPECT_EQ(out_, "quarnutil version 1.0\n");
  ::setenv(quarnutil::kDiagPortEnv, "0", 1);
  // With no arguments the run ends with status 1, yet the listener has already been asked for by
  // then, as the second recorded address shows.
  EXPECT_EQ(Run({}, hooks), 1);
  ::unsetenv(quarnutil::kDiagPortEnv);
  EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.1:6611", "127.0.0.1:0"}));
}

}  // namespace
