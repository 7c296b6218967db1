// The utility's one client of the Quarn server's metadata database
// "QuarnCore", MySQL (through MariaDB Connector/C) or SQL Server (through
// ODBC with FreeTDS): a process-wide handle, its connection pool, the three
// paging queries and the single queries.
//
//   quarnutil::sqlDb& db = quarnutil::Instance();
//   if (auto err = db.Init(config)) ...          // password already decrypted
//   for (int64_t off = 0;; off += quarnutil::kPageRows) {
//     auto [more, rows, err] = db.GetAllByParentId(folder, off);
//     ...
//     if (!more || err) break;
//   }
//   db.ShutDown();
//
// Every value travels as a bound parameter; no value is ever part of a
// query's text. Every query but GetAgentID is bounded by the query time-out
// on the client side, from the start of the call until the last row is read
// (connecting included): when it passes, the connection is cut and the call
// returns "context deadline exceeded".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "util/config/config.h"

namespace quarnutil {

enum DatastoreType { MySQL = 0, SQLServer = 1 };

// Rows per page of the paging queries.
inline constexpr int64_t kPageRows = 1000;

// One row of core_metadata_journal as the utility reads it.
struct MetadataInfo {
  std::string FileID;
  std::string Name;
  std::map<std::string, std::vector<uint8_t>> Metadata;  // attribute name -> bytes
  int64_t IsFile = 0;  // 1 file, 0 folder; filled by the children page only
};

// A row of SharedNameRows: its name, kind, id and the text of its time.
struct NamedRow {
  std::string Name;
  int64_t IsFile = 0;
  std::string FileID;
  std::string Time;
};

// The statements, each in the form of the database kind.
enum class Stmt {
  kFilesPage,
  kFoldersPage,
  kChildrenPage,
  kFindFileid,
  kAgentID,
  kVolumeIdByAgentID,
  kVolumeIdByName,
  kCbvVolumeName,
  kFixVolName,
  kDuplicateNames,
  kCount,
};
const char* QueryText(DatastoreType type, Stmt st);

// A bound value: text or integer.
struct Param {
  bool is_int = false;
  std::string text;
  int64_t num = 0;
  static Param Text(std::string s) { return {false, std::move(s), 0}; }
  static Param Int(int64_t n) { return {true, {}, n}; }
};

class Backend;

// How Init reaches the database. The production form is made from the
// configuration; tests may give their own ODBC connection (below).
struct ConnectTarget {
  DatastoreType type = MySQL;
  // MySQL: the parsed host and port, the credentials and TLS files.
  std::string host;
  unsigned port = 3306;
  // ODBC: the whole connection string (see SqlServerConnectionString).
  std::string odbc;
};

// The SQL Server connection string for FreeTDS: every value in braces by the
// ODBC rules; the first ":" of Host separates the port. With Secure "yes"
// the connection is encrypted ("Encryption=require"); FreeTDS checks the
// server's certificate as its freetds.conf says ("ca file", "check
// certificate hostname").
std::string SqlServerConnectionString(const DatabaseConfig& db);
// The ODBC rule for one value: in braces, a "}" doubled.
std::string OdbcQuote(const std::string& value);
// Go's net.SplitHostPort with MySQL's default port 3306 for a bare host.
errs::error SplitMySQLHost(const std::string& host, std::string* name, unsigned* port);

class sqlDb {
 public:
  sqlDb();
  ~sqlDb();

  // Opens the pool and prepares the three paging statements (files,
  // folders, children) on one connection. Type "mysql" selects MySQL, any
  // other value SQL Server. With Secure "yes" (MySQL): the CA file must hold
  // a certificate, the client pair must load, the server's certificate and
  // name are verified, TLS 1.2 to 1.3.
  errs::error Init(const Config& config);
  // Closes the pool; a later query fails. Safe to call more than once.
  void ShutDown();

  DatastoreType dbType() const { return dbType_; }
  std::chrono::milliseconds QueryTimeout() const { return timeout_; }

  // Pages of 1000 rows in fileid order from row `offset`; `more` is true
  // when the page held a row. A row that cannot be read or whose metadata is
  // not JSON ends the page: the rows before it, more false and the error.
  std::tuple<bool, std::vector<MetadataInfo>, errs::error> GetAllChildFoldersByParentId(const std::string& id,
                                                                                         int64_t offset);
  std::tuple<bool, std::vector<MetadataInfo>, errs::error> GetAllByParentId(const std::string& id, int64_t offset);
  std::tuple<bool, std::vector<MetadataInfo>, errs::error> GetAllChildFilesByParentId(const std::string& id,
                                                                                        int64_t offset);
  // The fileid of the newest row (greatest time) with that parent, kind and
  // name; "" when there is none.
  std::pair<std::string, errs::error> FindFileid(const std::string& parent, const std::string& name, int isfile);
  // The id of the policy_agents row with that fdn (the last one read); ""
  // when none. No time-out.
  std::pair<std::string, errs::error> GetAgentID(const std::string& fdn);
  // The root folder row's fileid of the tier with that agent and primary
  // volume (or that primary volume alone). No row: "" and the error
  // "sql: no rows in result set".
  std::pair<std::string, errs::error> GetVolumeIdByAgentID(const std::string& agentid, const std::string& volname);
  std::pair<std::string, errs::error> GetVolumeIdByName(const std::string& volname);
  std::pair<std::string, errs::error> GetCbvVolumeNameByAgentAndNameInfo(const std::string& fdn,
                                                                          const std::string& primary);
  // Sets name to `volname` on the rows of that fileid whose name differs.
  errs::error FixVolName(const std::string& folderid, const std::string& volname);

  // The rows under `parent` that share their name and kind with another row
  // there (compared by the database's own rules; callers group them by exact
  // bytes). Not filtered by file_status_monitor. Under the query time-out.
  std::pair<std::vector<NamedRow>, errs::error> SharedNameRows(const std::string& parent);

  // Opens the pool against `target` with `config`'s other settings (tests:
  // the ODBC path against another driver).
  errs::error InitWith(const Config& config, const ConnectTarget& target);

 private:
  std::tuple<bool, std::vector<MetadataInfo>, errs::error> Page(Stmt st, const std::string& id, int64_t offset,
                                                                bool with_kind);
  std::pair<std::string, errs::error> SingleText(Stmt st, std::vector<Param> params);

  DatastoreType dbType_ = MySQL;
  std::unique_ptr<Backend> db_;
  std::chrono::milliseconds timeout_{1000};
};

// The process-wide handle, made on first use and never replaced.
sqlDb& Instance();

// The text of the "no rows" error of the single-row queries.
inline constexpr const char* kErrNoRows = "sql: no rows in result set";
// The text of a call cut by the query time-out.
inline constexpr const char* kErrDeadline = "context deadline exceeded";

}  // namespace quarnutil
