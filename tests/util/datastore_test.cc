// The metadata-database client against a real MariaDB server: the paging,
// the monitor filter, the single queries, the time-out, TLS with the test
// PKI, and the ODBC path through MariaDB's ODBC driver where the SQL Server
// dialect and MariaDB's agree.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture/mariadb.h"
#include "fixture/sandbox.h"
#include "util/datastore/datastore.h"

namespace {

using quarnutil::Config;
using quarnutil::sqlDb;

// A row of core_metadata_journal as SQL values (test data only).
std::string RowSql(const std::string& fileid, const std::string& name, int isfile, const std::string& parent,
                   const std::string& metadata = "{}", const std::string& source = "", const std::string& time = "") {
  // Everything textual goes through SqlText, which is what lets a test store a name such as x' OR
  // '1'='1 without breaking the INSERT.
  const auto lit = testfix::SqlText;
  // The values follow the column order of kInsert, so the two must change together. The text
  // "NULL" as metadata becomes an SQL NULL, and an empty source does too; an empty time becomes
  // NOW(6). RowSql("d1", "dir", 0, "P") therefore gives a folder with metadata {}, no SOURCE and
  // the current time.
  return "(" + lit(fileid) + "," + lit(name) + "," + (metadata == "NULL" ? "NULL" : lit(metadata)) + "," +
         std::to_string(isfile) + "," + lit(parent) + "," + (source.empty() ? "NULL" : lit(source)) + "," +
         (time.empty() ? "NOW(6)" : lit(time)) + ")";
}

// Ends after VALUES, so a caller appends one RowSql tuple or several joined by commas.
constexpr const char* kInsert =
    "INSERT INTO QuarnCore.core_metadata_journal (fileid, name, metadata, isfile, parentid, SOURCE, time) VALUES ";

// Runs each test against one shared MariaDB server: SetUp clears the tables and makes a new user,
// the test inserts rows through the server's own connection, and store_ is the client being
// tested. Rows thus reach the tables without passing through the code under test, and a test must
// insert its own data because nothing carries over from the one before.
class DatastoreTest : public testing::Test {
 protected:
  // Without a server the test fails in CI but is only skipped elsewhere, so a missing server
  // cannot go unnoticed in CI.
  void SetUp() override {
    db_ = testfix::MariaDB::Shared(&why_);
    if (db_ == nullptr) {
      if (testfix::InCI()) GTEST_FAIL() << "no test MariaDB server: " << why_;
      GTEST_SKIP() << "no test MariaDB server: " << why_;
    }
    ASSERT_TRUE(db_->Clear());
    // The password holds the characters that end or group values in an ODBC connection string (; =
    // { }) as well as both SQL quotes, so each login made with it also tests the quoting.
    password_ = "pw;with=odd}chars{'\"";
    user_ = db_->NewUser(password_);
    ASSERT_FALSE(user_.empty());
  }
  // GoogleTest calls TearDown even when SetUp skipped or failed, so ShutDown also runs on a store
  // that was never initialised.
  void TearDown() override { store_.ShutDown(); }

  // Reads user_ and password_ at the time of the call; a test that changes password_ first gets a
  // configuration with the changed one.
  Config MySQLConfig() const {
    Config c;
    c.Database.Type = "mysql";
    c.Database.Host = db_->Address();
    c.Database.User = user_;
    c.Database.Password = password_;
    // Thirty seconds a query: a loaded machine's slow answer is not taken
    // for a fault (the time-out test sets its own).
    c.Database.DBTimeout = 30;
    return c;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on without its rows.
  // The message shows the first 200 characters of the statement, since the big folder's INSERT has
  // 2,500 tuples.
  void Exec(const std::string& sql) { ASSERT_EQ(db_->Server().Exec(sql), "") << sql.substr(0, 200); }

  // The MariaDB ODBC driver's connection string for the same user.
  std::string MariaDBOdbc() const {
    // Only the user and password need OdbcQuote, as the other values hold no closing brace. It
    // wraps a value in braces and doubles each closing brace inside, so odd}chars{ comes out as
    // {odd}}chars{}.
    return "DRIVER={MariaDB Unicode};SERVER={127.0.0.1};PORT={" + std::to_string(db_->Port()) + "};UID=" +
           quarnutil::OdbcQuote(user_) + ";PWD=" + quarnutil::OdbcQuote(password_) +
           ";DATABASE={QuarnCore};CHARSET={utf8mb4};";
  }

  std::string why_;
  // Borrowed from MariaDB::Shared; the fixture does not free it.
  testfix::MariaDB* db_ = nullptr;
  std::string user_, password_;
  sqlDb store_;
};

// The page sizes of one folder read from offset 0 in steps of 1000 until a
// page comes back empty.
template <class F>
std::vector<size_t> PageSizes(F page, std::vector<std::string>* ids = nullptr) {
  std::vector<size_t> sizes;
  // The bound of 10000 ends the loop after ten pages of 1000 even if the client never reports the
  // end, so a paging fault shows as wrong sizes and not as a hang.
  for (int64_t off = 0; off < 10000; off += quarnutil::kPageRows) {
    auto [more, rows, err] = page(off);
    EXPECT_FALSE(err) << err.Error();
    sizes.push_back(rows.size());
    if (ids)
      for (const auto& r : rows) ids->push_back(r.FileID);
    // A short page still says there is more; only an empty one ends the folder. For 2,500 rows the
    // offsets 0, 1000, 2000 and 3000 give 1000, 1000, 500 and 0 rows, and the flag turns false at
    // the last.
    EXPECT_EQ(more, !rows.empty());
    if (!more || err) break;
  }
  return sizes;
}

// Fills "P" with 2,500 children (every fifth a folder) in an order unlike
// their ids.
void FillBigFolder(DatastoreTest* t, std::function<void(const std::string&)> exec) {
  // This free function cannot reach the fixture's protected Exec, so callers hand it over in a
  // lambda.
  std::string sql = kInsert;
  for (int i = 0; i < 2500; ++i) {
    char id[32];
    // 7919 shares no factor with 2500, so the products modulo 2500 hit each number from 0 to 2499
    // once: i = 0, 1, 2 give id-00000, id-00419, id-00838. The five padded digits make text order
    // equal number order, which the sorting checks rely on.
    std::snprintf(id, sizeof id, "id-%05d", (i * 7919) % 2500);
    // Each i divisible by 5 is a folder, which makes 500 folders and 2,000 files.
    sql += (i ? "," : "") + RowSql(id, "n" + std::to_string(i), i % 5 == 0 ? 0 : 1, "P");
  }
  exec(sql);
}

TEST_F(DatastoreTest, PagesAFolderOf2500ChildrenInFileidOrder) {
  FillBigFolder(this, [&](const std::string& s) { Exec(s); });
  ASSERT_FALSE(store_.Init(MySQLConfig()));
  std::vector<std::string> ids;
  EXPECT_EQ(PageSizes([&](int64_t o) { return store_.GetAllByParentId("P", o); }, &ids),
            (std::vector<size_t>{1000, 1000, 500, 0}));
  ASSERT_EQ(ids.size(), 2500u);
  // Sorted order across the page borders, together with 2,500 distinct ids, shows that no row was
  // repeated or lost between two pages.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 2500u);
  // 2,000 files fill exactly two pages, so only the empty third page tells the caller that the
  // folder is finished.
  EXPECT_EQ(PageSizes([&](int64_t o) { return store_.GetAllChildFilesByParentId("P", o); }),
            (std::vector<size_t>{1000, 1000, 0}));
  EXPECT_EQ(PageSizes([&](int64_t o) { return store_.GetAllChildFoldersByParentId("P", o); }),
            (std::vector<size_t>{500, 0}));
}

TEST_F(DatastoreTest, RowsCarryNameKindAndDecodedAttributes) {
  // The attribute values are Base64 text inside the JSON: AQID decodes to the bytes 1, 2, 3.
  Exec(std::string(kInsert) + RowSql("f1", "a.txt", 1, "P", R"({".cbvsig":"AQID","yolvar.metadata2":""})") + "," +
       RowSql("d1", "dir", 0, "P"));
  ASSERT_FALSE(store_.Init(MySQLConfig()));
  auto [more, rows, err] = store_.GetAllByParentId("P", 0);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(rows.size(), 2u);
  // d1 was inserted second but comes first, because the page is ordered by fileid.
  EXPECT_EQ(rows[0].FileID, "d1");
  EXPECT_EQ(rows[0].IsFile, 0);
  EXPECT_EQ(rows[1].Name, "a.txt");
  EXPECT_EQ(rows[1].IsFile, 1);
  EXPECT_EQ(rows[1].Metadata.at(".cbvsig"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(rows[1].Metadata.at("yolvar.metadata2").empty());
}

// The good rows a and c stand on either side of the bad row b. The page must return a, stop at b
// with an error and never reach c. The flag is false here as it is at the normal end of a folder,
// so a caller has to look at the error to tell the two apart.
TEST_F(DatastoreTest, ABadRowEndsThePageWithTheRowsBeforeIt) {
  struct Case {
    const char* what;
    std::string bad_metadata;
    const char* error;
  } cases[] = {
      {"metadata not JSON", "{not json", "invalid character"},
      {"metadata NULL", "NULL", "converting NULL to string is unsupported"},
      {"value not Base64", R"({"a":"!!"})", "illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the ids a, b and c, so rows of the previous case would mix into the page if
    // they stayed.
    ASSERT_TRUE(db_->Clear());
    Exec(std::string(kInsert) + RowSql("a", "a", 1, "P") + "," + RowSql("b", "b", 1, "P", c.bad_metadata) + "," +
         RowSql("c", "c", 1, "P"));
    // Init is called again on a store that is already open, without a ShutDown between; it has to
    // allow that.
    ASSERT_FALSE(store_.Init(MySQLConfig()));
    auto [more, rows, err] = store_.GetAllByParentId("P", 0);
    EXPECT_FALSE(more);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(c.error), std::string::npos) << err.Error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FileID, "a");
  }
}

// A NULL fileid in file_status_monitor must not empty the pages (it would
// with NOT IN); the folders page is not filtered.
TEST_F(DatastoreTest, MonitoredFilesAreLeftOutEvenBesideANullRow) {
  Exec(std::string(kInsert) + RowSql("f1", "a", 1, "P") + "," + RowSql("f2", "b", 1, "P") + "," +
       RowSql("f3", "c", 1, "P") + "," + RowSql("d1", "d", 0, "P") + "," + RowSql("d2", "e", 0, "P"));
  // In SQL, 'f1' NOT IN ('f2', NULL) is NULL and not true, so such a filter would drop f1 and f3
  // as well.
  Exec("INSERT INTO QuarnCore.file_status_monitor (fileid) VALUES ('f2'), (NULL), ('d2')");
  ASSERT_FALSE(store_.Init(MySQLConfig()));
  auto ids = [](const std::vector<quarnutil::MetadataInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.FileID);
    return out;
  };
  auto [m1, children, e1] = store_.GetAllByParentId("P", 0);
  ASSERT_FALSE(e1) << e1.Error();
  // d2 is monitored and therefore missing here, although the folders page below still lists it.
  EXPECT_EQ(ids(children), (std::vector<std::string>{"d1", "f1", "f3"}));
  auto [m2, files, e2] = store_.GetAllChildFilesByParentId("P", 0);
  ASSERT_FALSE(e2) << e2.Error();
  EXPECT_EQ(ids(files), (std::vector<std::string>{"f1", "f3"}));
  auto [m3, folders, e3] = store_.GetAllChildFoldersByParentId("P", 0);
  ASSERT_FALSE(e3) << e3.Error();
  EXPECT_EQ(ids(folders), (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(DatastoreTest, FindFileidTakesTheNewestRowOfThatKindAndName) {
  const std::string tricky = "x' OR '1'='1";
  // The newest file row is neither the first nor the last inserted, so insertion order cannot give
  // the right answer by chance. The folder of the same name is newer still, which shows that the
  // kind is compared before the newest row is taken.
  Exec(std::string(kInsert) + RowSql("old", "dup", 1, "P", "{}", "", "2024-01-01 00:00:00") + "," +
       RowSql("new", "dup", 1, "P", "{}", "", "2025-01-01 00:00:00") + "," +
       RowSql("mid", "dup", 1, "P", "{}", "", "2024-06-01 00:00:00") + "," +
       RowSql("dir", "dup", 0, "P", "{}", "", "2026-01-01 00:00:00") + "," + RowSql("quoted", tricky, 1, "P"));
  ASSERT_FALSE(store_.Init(MySQLConfig()));
  struct Case {
    std::string parent, name;
    int kind;
    std::string want;
  } cases[] = {
      {"P", "dup", 1, "new"},   {"P", "dup", 0, "dir"}, {"P", "missing", 1, ""},
      {"Q", "dup", 1, ""},      {"P", tricky, 1, "quoted"},
      {"P", "zzz' OR '1'='1", 1, ""},  // a name is a value, never SQL
  };
  // A name that is not found gives an empty id and no error, unlike the volume queries, which
  // report kErrNoRows.
  for (const Case& c : cases) {
    auto [id, err] = store_.FindFileid(c.parent, c.name, c.kind);
    EXPECT_FALSE(err) << c.name << ": " << err.Error();
    EXPECT_EQ(id, c.want) << c.parent << "/" << c.name << " kind " << c.kind;
  }
}

TEST_F(DatastoreTest, AgentAndVolumeQueries) {
  Exec("INSERT INTO QuarnCore.policy_agents (id, fdn) VALUES ('a1', 'CN=srv,O=x'), ('a2', 'CN=other'), "
       "('a3', 'CN=srv,O=x')");
  // VOL2 is the primary volume of two tiers, t2 and t3. The lookup by that name must fail with an
  // error, even though only t2 has a row in the journal.
  Exec("INSERT INTO QuarnCore.policy_tiers (id, agentid, primaryvolume, secondaryvolume) VALUES "
       "('t1', 'a1', 'VOL1', 'CBV1'), ('t2', 'a2', 'VOL2', 'CBV2'), ('t3', 'a3', 'VOL2', 'CBV3')");
  // root1 is still called old-name while its tier says VOL1, so finding it by VOL1 proves that the
  // lookup goes through the tier and not the stored name. The child row has the same SOURCE and
  // name and differs in its id and parent; it must be neither found nor renamed.
  Exec(std::string(kInsert) + RowSql("root1", "old-name", 0, "root", "{}", "t1") + "," +
       RowSql("root2", "VOL2", 0, "root", "{}", "t2") + "," + RowSql("child", "old-name", 0, "root1", "{}", "t1"));
  ASSERT_FALSE(store_.Init(MySQLConfig()));

  auto [agent, aerr] = store_.GetAgentID("CN=srv,O=x");
  ASSERT_FALSE(aerr) << aerr.Error();
  EXPECT_TRUE(agent == "a1" || agent == "a3");  // the last of two rows read
  EXPECT_EQ(store_.GetAgentID("CN=nobody").first, "");

  // The queries run while this array is being built, before the loop starts. The array must stay
  // ahead of FixVolName, so that the lookups see the stale name.
  struct Case {
    const char* what;
    std::pair<std::string, errs::error> got;
    std::string want;  // "" with error text `err`
    const char* err;
  } cases[] = {
      {"by agent", store_.GetVolumeIdByAgentID("a1", "VOL1"), "root1", nullptr},
      {"by agent, other volume", store_.GetVolumeIdByAgentID("a1", "VOL2"), "", quarnutil::kErrNoRows},
      {"by name", store_.GetVolumeIdByName("VOL1"), "root1", nullptr},
      {"by name, two tiers", store_.GetVolumeIdByName("VOL2"), "", "more than 1 row"},
      {"by name, none", store_.GetVolumeIdByName("nope"), "", quarnutil::kErrNoRows},
      {"cbv", store_.GetCbvVolumeNameByAgentAndNameInfo("CN=other", "VOL2"), "CBV2", nullptr},
      {"cbv none", store_.GetCbvVolumeNameByAgentAndNameInfo("CN=other", "VOL1"), "", quarnutil::kErrNoRows},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, c.want) << c.what;
    if (c.err) {
      ASSERT_TRUE(c.got.second) << c.what;
      EXPECT_NE(c.got.second.Error().find(c.err), std::string::npos) << c.what << ": " << c.got.second.Error();
    } else {
      EXPECT_FALSE(c.got.second) << c.what << ": " << c.got.second.Error();
    }
  }

  // Renames the root row alone: root1 takes the name VOL1, and the child with the same SOURCE
  // keeps old-name.
  ASSERT_FALSE(store_.FixVolName("root1", "VOL1"));
  EXPECT_EQ(db_->Server().Query("SELECT fileid, name FROM QuarnCore.core_metadata_journal ORDER BY fileid"),
            (std::vector<std::vector<std::string>>{{"child", "old-name"}, {"root1", "VOL1"}, {"root2", "VOL2"}}));
  EXPECT_FALSE(store_.FixVolName("root1", "VOL1"));  // nothing left to change
}

TEST_F(DatastoreTest, TimeOutIsOneSecondForZeroAndCutsAQueryTheServerHolds) {
  Exec(std::string(kInsert) + RowSql("f1", "a", 1, "P"));
  Config zero = MySQLConfig();
  zero.Database.DBTimeout = 0;
  ASSERT_FALSE(store_.Init(zero));
  EXPECT_EQ(store_.QueryTimeout(), std::chrono::seconds(1));

  // A session of its own holds the table: every read of it waits.
  MYSQL* holder = mysql_init(nullptr);
  // Connects as root over the server's Unix socket, outside the store's pool, so the lock belongs
  // to a session that the store cannot touch.
  ASSERT_TRUE(mysql_real_connect(holder, "localhost", "root", nullptr, nullptr, 0,
                                 db_->Server().Socket().c_str(), 0))
      << mysql_error(holder);
  ASSERT_EQ(mysql_query(holder, "LOCK TABLES QuarnCore.core_metadata_journal WRITE"), 0) << mysql_error(holder);

  const auto start = std::chrono::steady_clock::now();
  auto [more, rows, err] = store_.GetAllByParentId("P", 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), quarnutil::kErrDeadline);
  // The lower bound shows that the query really waited and did not fail at once; it sits a little
  // under one second to leave room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));  // not held until the lock goes
  // A second query on the same store must run into the same deadline, so one time-out does not
  // leave the store in a different state.
  auto [id, ferr] = store_.FindFileid("P", "a", 1);
  EXPECT_EQ(ferr.Error(), quarnutil::kErrDeadline);

  // The lock has to go before the next query, which would otherwise time out as well.
  mysql_query(holder, "UNLOCK TABLES");
  mysql_close(holder);
  // The pool recovers: a cut connection is never reused.
  auto [more2, rows2, err2] = store_.GetAllByParentId("P", 0);
  EXPECT_FALSE(err2) << err2.Error();
  EXPECT_EQ(rows2.size(), 1u);

  Config five = MySQLConfig();
  five.Database.DBTimeout = 5;
  ASSERT_FALSE(store_.Init(five));
  EXPECT_EQ(store_.QueryTimeout(), std::chrono::seconds(5));
}

TEST_F(DatastoreTest, LoginIsRefusedWithAWrongPassword) {
  Config c = MySQLConfig();
  c.Database.Password = password_ + "x";
  // The login is tried during Init, so a wrong password shows here and not at the first query.
  errs::error err = store_.Init(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Access denied"), std::string::npos) << err.Error();
}

TEST_F(DatastoreTest, SecureConnectionChecksTheServerAndShowsTheClientCertificate) {
  const std::string certs = testfix::CertsDir();
  // The server lets this user in only with a client certificate, so a successful login proves that
  // the certificate was sent.
  const std::string x509_user = db_->NewUser("tls-secret", /*require_x509=*/true);
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The file exists and can be read but holds no certificate, so this case differs from a missing
  // file.
  ASSERT_TRUE(box.WriteFile("/tmp/empty-ca.pem", "no certificate here\n"));
  auto secure = [&](const std::string& host) {
    Config c = MySQLConfig();
    c.Database.Host = host;
    c.Database.User = x509_user;
    c.Database.Password = "tls-secret";
    c.Database.Secure = "yes";
    c.Database.ClientCaPath = certs + "/ca/ca.pem";
    c.Database.ClientCertPath = certs + "/servercert.pem";
    c.Database.ClientKeyPath = certs + "/serverkey.pem";
    return c;
  };
  const std::string port = std::to_string(db_->Port());
  struct Case {
    const char* what;
    Config config;
    const char* error;  // nullptr: Init succeeds and a query runs
  } cases[] = {
      {"trusted CA, name 127.0.0.1", secure("127.0.0.1:" + port), nullptr},
      {"name not in the certificate", secure("localhost:" + port), "certificate"},
      {"CA file without a certificate",
       [&] {
         Config c = secure("127.0.0.1:" + port);
         c.Database.ClientCaPath = box.Path("/tmp/empty-ca.pem");
         return c;
       }(),
       "no certificate found"},
      {"a CA nobody trusts",
       [&] {
         Config c = secure("127.0.0.1:" + port);
         c.Database.ClientCaPath = certs + "/rogue/ca.pem";
         return c;
       }(),
       ""},
      {"client key missing",
       [&] {
         Config c = secure("127.0.0.1:" + port);
         c.Database.ClientKeyPath = box.Path("/tmp/none.pem");
         return c;
       }(),
       "client key"},
      {"without TLS the certificate user is refused",
       [&] {
         Config c = secure("127.0.0.1:" + port);
         c.Database.Secure = "Yes";  // only "yes" turns TLS on
         return c;
       }(),
       "Access denied"},
  };
  for (const Case& c : cases) {
    errs::error err = store_.Init(c.config);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << c.what << ": " << err.Error();
      // The user exists only with a client certificate over TLS.
      EXPECT_FALSE(std::get<2>(store_.GetAllByParentId("P", 0))) << c.what;
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err.Error().find(c.error), std::string::npos) << c.what << ": " << err.Error();
    }
    // Closes the store so that the next case has to make its own connection and cannot pass on one
    // opened by this case.
    store_.ShutDown();
  }
}

TEST_F(DatastoreTest, ManyWorkersShareThePool) {
  FillBigFolder(this, [&](const std::string& s) { Exec(s); });
  // Sixteen workers on a loaded test machine can wait past the one-second
  // default for a query; this test is about sharing the pool, not time-outs.
  Config c = MySQLConfig();
  c.Database.DBTimeout = 30;
  ASSERT_FALSE(store_.Init(c));
  std::atomic<int> failures{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 16; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run. The other
    // captures are references, which stay valid because the threads are joined before the test
    // ends.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        // The offset cycles through 0, 1000 and 2000, so neighbouring workers read different pages
        // at once. Of the 2,500 rows, the page at 2000 holds the last 500.
        auto [more, rows, err] = store_.GetAllByParentId("P", ((w + i) % 3) * 1000);
        if (err || rows.size() != (((w + i) % 3) == 2 ? 500u : 1000u)) ++failures;
        // The names run from n0 to n159. Those with a number divisible by 5 are folders and are
        // not found as files, which is no error, so only the error is checked.
        auto [id, ferr] = store_.FindFileid("P", "n" + std::to_string(w * 10 + i), 1);
        if (ferr) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all workers are done before the counter is read.
  workers.clear();
  EXPECT_EQ(failures.load(), 0);
}

// --- the SQL Server path ---

TEST(SqlServerDialect, ConnectionStringQuotesEveryValue) {
  quarnutil::DatabaseConfig d;
  d.Host = "db.example:1433";
  // Unquoted, the semicolon in the user name would start a second DATABASE entry.
  d.User = "quarn;DATABASE=master";
  // Each closing brace is doubled and the opening one is left alone: p}w;x={y} becomes
  // {p}}w;x={y}}}, where the last brace closes the value.
  d.Password = "p}w;x={y}";
  EXPECT_EQ(quarnutil::SqlServerConnectionString(d),
            "DRIVER={FreeTDS};SERVER={db.example};PORT={1433};UID={quarn;DATABASE=master};PWD={p}}w;x={y}}};"
            "DATABASE={QuarnCore};ClientCharset={UTF-8};");
  // A host without a colon gives no PORT entry at all.
  d.Host = "dbhost";
  d.Secure = "yes";
  EXPECT_EQ(quarnutil::SqlServerConnectionString(d),
            "DRIVER={FreeTDS};SERVER={dbhost};UID={quarn;DATABASE=master};PWD={p}}w;x={y}}};"
            "DATABASE={QuarnCore};ClientCharset={UTF-8};Encryption={require};");
  d.Host = "a:1:2";  // only the first colon separates the port
  EXPECT_NE(quarnutil::SqlServerConnectionString(d).find("SERVER={a};PORT={1:2};"), std::string::npos);
}

TEST(SqlServerDialect, QueryTextsBindEveryValue) {
  using quarnutil::Stmt;
  for (auto type : {quarnutil::MySQL, quarnutil::SQLServer}) {
    // Walks the enumeration from 0 up to kCount, so a statement added before kCount is checked
    // without a change here.
    for (int i = 0; i < static_cast<int>(Stmt::kCount); ++i) {
      const std::string sql = quarnutil::QueryText(type, static_cast<Stmt>(i));
      EXPECT_EQ(sql.find('\''), std::string::npos) << sql;  // no literal: every value a parameter
      EXPECT_EQ(sql.find("NOT IN"), std::string::npos) << sql;
    }
  }
  auto ends_with = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  // Paging by offset needs a fixed order, or rows could move between pages. The 1000 in the texts
  // must stay equal to kPageRows, the step by which callers move the offset.
  for (Stmt st : {Stmt::kFilesPage, Stmt::kFoldersPage, Stmt::kChildrenPage}) {
    EXPECT_TRUE(ends_with(quarnutil::QueryText(quarnutil::SQLServer, st),
                          " ORDER BY c.fileid OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY"));
    EXPECT_TRUE(ends_with(quarnutil::QueryText(quarnutil::MySQL, st), " ORDER BY c.fileid LIMIT 1000 OFFSET ?"));
  }
  // rfind with position 0 can match only at the start, so this tests the beginning of the text.
  EXPECT_EQ(std::string(quarnutil::QueryText(quarnutil::SQLServer, Stmt::kFindFileid)).rfind("SELECT TOP 1 fileid", 0),
            0u);
  EXPECT_NE(std::string(quarnutil::QueryText(quarnutil::MySQL, Stmt::kFindFileid)).find("ORDER BY time DESC LIMIT 1"),
            std::string::npos);
  // The folders page is left out of this list because it does not filter monitored entries.
  for (Stmt st : {Stmt::kFilesPage, Stmt::kChildrenPage})
    for (auto type : {quarnutil::MySQL, quarnutil::SQLServer})
      EXPECT_NE(std::string(quarnutil::QueryText(type, st)).find("NOT EXISTS"), std::string::npos);
}

TEST_F(DatastoreTest, TypeOtherThanLowerCaseMysqlSelectsSqlServer) {
  Config c = MySQLConfig();
  c.Database.Type = "MySQL";
  errs::error err = store_.Init(c);  // FreeTDS cannot log into MariaDB
  EXPECT_TRUE(err);
  // The type is recorded even though Init failed.
  EXPECT_EQ(store_.dbType(), quarnutil::SQLServer);
}

// The ODBC plumbing end to end: the SQL Server statements run through
// unixODBC and MariaDB's ODBC driver, where the two dialects agree (the
// pages with OFFSET ... FETCH, the single queries, the update); TOP is SQL
// Server's alone.
TEST_F(DatastoreTest, OdbcPathRunsTheSqlServerStatementsOnMariaDB) {
  FillBigFolder(this, [&](const std::string& s) { Exec(s); });
  // Both rows lie in Q, but f-x is monitored in the next statement, so the page must hold only the
  // row with non-ASCII text, which also tests the character set on the way through ODBC.
  Exec(std::string(kInsert) + RowSql("f-ü", "naïve name", 1, "Q") + "," + RowSql("f-x", "x", 1, "Q"));
  Exec("INSERT INTO QuarnCore.file_status_monitor (fileid) VALUES ('f-x'), (NULL)");
  Exec("INSERT INTO QuarnCore.policy_agents (id, fdn) VALUES ('a1', 'CN=srv')");
  Exec("INSERT INTO QuarnCore.policy_tiers (id, agentid, primaryvolume, secondaryvolume) VALUES "
       "('t1', 'a1', 'VOL1', 'CBV1')");
  Exec(std::string(kInsert) + RowSql("root1", "stale", 0, "root", "{}", "t1"));
  // InitWith takes the connection string and the dialect from the target, while the time-out still
  // comes from the configuration. The configuration says mysql here, yet the SQL Server statements
  // run.
  quarnutil::ConnectTarget target;
  target.type = quarnutil::SQLServer;
  target.odbc = MariaDBOdbc();
  Config c = MySQLConfig();
  c.Database.DBTimeout = 2;  // the time-out case below
  ASSERT_FALSE(store_.InitWith(c, target));

  std::vector<std::string> ids;
  EXPECT_EQ(PageSizes([&](int64_t o) { return store_.GetAllByParentId("P", o); }, &ids),
            (std::vector<size_t>{1000, 1000, 500, 0}));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  auto [more, rows, err] = store_.GetAllByParentId("Q", 0);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, "f-ü");
  EXPECT_EQ(rows[0].Name, "naïve name");

  EXPECT_EQ(store_.GetAgentID("CN=srv").first, "a1");
  EXPECT_EQ(store_.GetVolumeIdByAgentID("a1", "VOL1").first, "root1");
  EXPECT_EQ(store_.GetCbvVolumeNameByAgentAndNameInfo("CN=srv", "VOL1").first, "CBV1");
  EXPECT_EQ(store_.GetVolumeIdByName("none").second.Error(), quarnutil::kErrNoRows);
  ASSERT_FALSE(store_.FixVolName("root1", "VOL1"));
  EXPECT_EQ(db_->Server().Query("SELECT name FROM QuarnCore.core_metadata_journal WHERE fileid = 'root1'"),
            (std::vector<std::vector<std::string>>{{"VOL1"}}));
  EXPECT_TRUE(store_.FindFileid("Q", "x", 1).second);  // TOP 1 is not MariaDB's

  // The time-out cuts an ODBC call too.
  MYSQL* holder = mysql_init(nullptr);
  ASSERT_TRUE(mysql_real_connect(holder, "localhost", "root", nullptr, nullptr, 0,
                                 db_->Server().Socket().c_str(), 0));
  // With this lock in place the read of P can end only through the two-second time-out set above.
  ASSERT_EQ(mysql_query(holder, "LOCK TABLES QuarnCore.core_metadata_journal WRITE"), 0);
  const auto start = std::chrono::steady_clock::now();
  auto [m2, r2, e2] = store_.GetAllByParentId("P", 0);
  EXPECT_EQ(e2.Error(), quarnutil::kErrDeadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  mysql_query(holder, "UNLOCK TABLES");
  mysql_close(holder);
  // After the unlock the store must work again, so the cut ODBC call has not spoiled it.
  EXPECT_FALSE(std::get<2>(store_.GetAllByParentId("P", 0)));
}

TEST_F(DatastoreTest, OdbcLoginWithAWrongPasswordIsRefused) {
  quarnutil::ConnectTarget target;
  target.type = quarnutil::SQLServer;
  // The change must come before MariaDBOdbc is called, which puts password_ into the string. The
  // server's user keeps the password given in SetUp, so the two no longer match.
  password_ += "x";
  target.odbc = MariaDBOdbc();
  errs::error err = store_.InitWith(MySQLConfig(), target);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("Access denied"), std::string::npos) << err.Error();
}

}  // namespace
