// A tier for the utility's drivers: files on PRIM migrated by the agent's
// own migration step (chunks and metadata at quarnsim, stubs on SEC), the
// tier marker, and the real MariaDB's "QuarnCore" tables filled from what
// quarnsim recorded of those uploads; the utility's key file, log and
// configuration in the sandbox.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture/mariadb.h"
#include "fixture/quarncore.h"
#include "fixture/zookeeper.h"
#include "foundation/stdlog.h"
#include "migrate_fixture.h"
#include "storage/db/filedb.h"
#include "util/config/cipher.h"
#include "util/config/config.h"
#include "util/datastore/datastore.h"
#include "util/engine/affected.h"

namespace utiltest {

inline constexpr const char* kKey = "0123456789abcdefghijklmnopqrstu!";
inline constexpr const char* kUtilLog = "/var/opt/halvern/log/quarnagent/quarnutil.log";

class TierTest : public recalltest::MigratedRecallTest {
 protected:
  void SetUp() override {
    MigratedRecallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = testfix::MariaDB::Shared(&why_);
    if (db_ == nullptr) {
      if (testfix::InCI()) GTEST_FAIL() << "no test MariaDB server: " << why_;
      GTEST_SKIP() << "no test MariaDB server: " << why_;
    }
    password_ = "util-pw";
    user_ = db_->NewUser(password_);
    ASSERT_FALSE(user_.empty());
    ::unsetenv(quarnutil::kKeyFileEnv);
    ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/quarnagent/quarnutil.key", kKey, 0600));
    ASSERT_EQ(::mkdir((prim_.mount_point() + "/._YOLVAR").c_str(), 0755), 0);
    std::ofstream(prim_.mount_point() + "/._YOLVAR/.vol.quarn") << "PRIM SEC\n";
    log_fd_ = ::open(box_.Path(kUtilLog).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    stdlog::SetOutput(log_fd_);
    Fresh();
  }
  void TearDown() override {
    stdlog::SetOutput(2);
    if (log_fd_ >= 0) ::close(log_fd_);
    quarnutil::Instance().ShutDown();
    MigratedRecallTest::TearDown();
  }

  // Between two runs: an empty report and count.
  static void Fresh() {
    db::FileDB().Reset();
    quarnutil::affectedCount() = 0;
  }

  // Migrates each file (path below PRIM -> content) in 1 KiB chunks, then
  // fills the database from quarnsim's records.
  void MigrateTree(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) {
      const std::string stub = MigrateAt(rel, data, 1);
      ASSERT_TRUE(recalltest::Exists(stub)) << rel;
    }
    FillDatabase();
  }
  void FillDatabase() {
    testfix::QuarnCoreTier tier;
    tier.fdn = box_.ServerFdn();
    tier.primary = "PRIM";
    tier.secondary = "SEC";
    ASSERT_TRUE(testfix::FillQuarnCore(*db_, sim_, tier));
  }

  quarnutil::Config MakeConfig(bool restoreLost = true) {
    quarnutil::Config c;
    c.VolumeName = "PRIM";
    c.FDN = box_.ServerFdn();
    c.Database.Type = "mysql";
    c.Database.Host = db_->Address();
    c.Database.User = user_;
    c.Database.DBTimeout = 10;
    auto [enc, err] = quarnutil::encrypt(password_);
    EXPECT_FALSE(err) << err.Error();
    c.Database.Password = enc;
    c.Options.RestoreLostFiles = restoreLost ? "yes" : "";
    c.Options.LoadAvg = 100000;  // the machine's load does not slow the tests
    c.Options.Workers = 3;
    return c;
  }

  // The report: folder id -> folder path on SEC.
  static std::map<std::string, std::string> Report() {
    std::map<std::string, std::string> out;
    if (auto m = db::FileDB().GetVolumeMap()) out.insert(m->begin(), m->end());
    return out;
  }

  // The id the database gives the folder `rel` of PRIM ("" for the root).
  std::string FolderId(const std::string& rel) {
    auto rows = db_->Server().Query(
        "SELECT fileid FROM QuarnCore.core_metadata_journal WHERE isfile = 0 AND " +
        (rel.empty() ? std::string("parentid = 'root'")
                     : "name = " + testfix::SqlText(rel.substr(rel.rfind('/') + 1)) + " AND parentid = " +
                           testfix::SqlText(FolderId(rel.find('/') == std::string::npos
                                                          ? ""
                                                          : rel.substr(0, rel.rfind('/'))))));
    return rows.size() == 1 ? rows[0][0] : "";
  }

  std::string Sec(const std::string& rel) const { return sec_.mount_point() + (rel.empty() ? "" : "/" + rel); }
  std::string Prim(const std::string& rel) const { return prim_.mount_point() + (rel.empty() ? "" : "/" + rel); }

  // The utility's log so far.
  std::string UtilLog() const { return box_.ReadFile(kUtilLog).value_or(""); }

  testfix::MariaDB* db_ = nullptr;
  std::string why_, user_, password_;
  int log_fd_ = -1;
};

}  // namespace utiltest
