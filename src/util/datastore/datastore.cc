/*
 * Runs the utility's metadata queries as prepared statements with bound values and turns the text
 * rows that come back into typed results or errors worded like Go's. Init or InitWith must succeed
 * first: it picks the MySQL or ODBC backend, checks the TLS files for MySQL and prepares the
 * paging statements as a trial of the connection. Queries then go to the backend through Page,
 * SingleText or directly, and a lambda here receives each row; an error it returns ends the call.
 * Without a backend, a query returns the closed error at once.
 */
#include "util/datastore/datastore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "foundation/stdlog.h"
#include "util/datastore/backend.h"

namespace quarnutil {
namespace {

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that a
// leftover entry is not blamed on a later call.
std::string OpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The CA file must be readable and hold at least one certificate.
errs::error CheckCAFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errs::New("open " + path + ": " + std::strerror(errno));
  int count = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  // The read that ends the loop leaves an error in OpenSSL's queue, which the next OpenSSLError
  // would otherwise report.
  ERR_clear_error();
  std::fclose(f);
  if (count == 0) return errs::New("no certificate found in the CA file " + path);
  return nullptr;
}

// The client certificate and key must load and belong together.
errs::error CheckClientPair(const std::string& cert, const std::string& key) {
  // A throwaway context: loading the pair here makes a bad file fail Init with a message naming
  // it, before a connection is tried. The connections later get the paths, not this context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return errs::New("tls: " + OpenSSLError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    return errs::New("tls: cannot load the client certificate " + cert + ": " + OpenSSLError());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
    return errs::New("tls: cannot load the client key " + key + ": " + OpenSSLError());
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return errs::New("tls: private key does not match public key");
  return nullptr;
}

// An isfile column as an integer, as Go's Scan converts it.
errs::error ParseIsFile(const std::string& text, size_t index, int64_t* out) {
  char* end = nullptr;
  *out = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "1" passes while "1x" leaves end on the
  // x and fails; empty text would otherwise read as 0.
  if (text.empty() || *end != '\0')
    return errs::New("sql: Scan error on column index " + std::to_string(index) + ", name \"isfile\": converting \"" +
                     text + "\" to an int");
  return nullptr;
}

errs::error NotOpen() { return errs::New("sql: database is closed"); }

// Go's Scan error for a column that is NULL.
errs::error NullColumn(size_t index, const char* name) {
  return errs::New("sql: Scan error on column index " + std::to_string(index) + ", name \"" + name +
                   "\": converting NULL to string is unsupported");
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr<Backend> needs the complete
// Backend type, which the header only declares.
sqlDb::sqlDb() = default;
sqlDb::~sqlDb() = default;

sqlDb& Instance() {
  // Initialised once even when threads race to the first call. The object is never deleted, so no
  // destructor closes the pool at exit; ShutDown has to.
  static sqlDb* db = new sqlDb();  // lives as long as the process
  return *db;
}

errs::error sqlDb::Init(const Config& config) {
  ConnectTarget t;
  t.type = config.Database.Type == "mysql" ? MySQL : SQLServer;
  if (t.type == SQLServer) t.odbc = SqlServerConnectionString(config.Database);
  return InitWith(config, t);
}

errs::error sqlDb::InitWith(const Config& config, const ConnectTarget& target) {
  // A second Init starts over: the old backend is closed and dropped first, so a failure below
  // leaves no backend and queries return the closed error.
  ShutDown();
  db_.reset();
  const DatabaseConfig& d = config.Database;
  dbType_ = target.type;
  if (target.type == MySQL) {
    MySQLSettings s;
    if (errs::error err = SplitMySQLHost(d.Host, &s.host, &s.port)) return err;
    s.user = d.User;
    s.password = d.Password;
    if (d.Secure == "yes") {
      if (errs::error err = CheckCAFile(d.ClientCaPath)) return err;
      if (errs::error err = CheckClientPair(d.ClientCertPath, d.ClientKeyPath)) return err;
      s.tls = true;
      s.ca = d.ClientCaPath;
      s.cert = d.ClientCertPath;
      s.key = d.ClientKeyPath;
    }
    db_ = NewMySQLBackend(s);
  } else {
    db_ = NewODBCBackend(target.type, target.odbc);
  }
  // 0 (and a value below it) means one second.
  timeout_ = std::chrono::seconds(d.DBTimeout > 0 ? d.DBTimeout : 1);
  stdlog::Printf("Setting the db timeout to %v", std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_));
  // The three statements share one 30-second deadline: if the first takes 20 seconds, connecting
  // included, 10 are left for the other two.
  const Deadline deadline = Clock::now() + kDialTimeout;
  for (Stmt st : {Stmt::kFilesPage, Stmt::kFoldersPage, Stmt::kChildrenPage}) {
    if (errs::error err = db_->Prepare(st, deadline)) {
      db_->Close();
      db_.reset();
      return err;
    }
  }
  return nullptr;
}

void sqlDb::ShutDown() {
  if (db_) db_->Close();
}

std::tuple<bool, std::vector<MetadataInfo>, errs::error> sqlDb::Page(Stmt st, const std::string& id, int64_t offset,
                                                                     bool with_kind) {
  std::vector<MetadataInfo> rows;
  if (!db_) return {false, rows, NotOpen()};
  // The clock starts before a connection is taken, so waiting for a pool slot and dialing use up
  // the same time-out.
  const Deadline deadline = Clock::now() + timeout_;
  errs::error err = db_->Query(st, {Param::Text(id), Param::Int(offset)}, deadline, [&](const Row& r) -> errs::error {
    static const char* const kNames[] = {"fileid", "name", "metadata", "isfile"};
    const size_t want = with_kind ? 4 : 3;
    if (r.size() != want) return errs::New("sql: expected " + std::to_string(want) + " columns");
    for (size_t i = 0; i < want; ++i)
      if (!r[i]) return NullColumn(i, kNames[i]);
    MetadataInfo info;
    info.FileID = *r[0];
    info.Name = *r[1];
    if (with_kind) {
      if (errs::error kerr = ParseIsFile(*r[3], 3, &info.IsFile)) return kerr;
    }
    if (errs::error jerr = gojson::Unmarshal(*r[2], info.Metadata)) return jerr;
    // A row is stored only once all its parts have parsed, so after an error rows holds complete
    // entries alone.
    rows.push_back(std::move(info));
    return nullptr;
  });
  if (err) return {false, rows, err};
  // With 1500 children, the offsets 0, 1000 and 2000 give 1000, 500 and 0 rows: the short page
  // still says more, and the empty one ends the caller's loop.
  const bool more = !rows.empty();
  return {more, rows, nullptr};
}

std::tuple<bool, std::vector<MetadataInfo>, errs::error> sqlDb::GetAllChildFoldersByParentId(const std::string& id,
                                                                                              int64_t offset) {
  return Page(Stmt::kFoldersPage, id, offset, false);
}

std::tuple<bool, std::vector<MetadataInfo>, errs::error> sqlDb::GetAllByParentId(const std::string& id,
                                                                                  int64_t offset) {
  return Page(Stmt::kChildrenPage, id, offset, true);
}

std::tuple<bool, std::vector<MetadataInfo>, errs::error> sqlDb::GetAllChildFilesByParentId(const std::string& id,
                                                                                            int64_t offset) {
  return Page(Stmt::kFilesPage, id, offset, false);
}

std::pair<std::string, errs::error> sqlDb::FindFileid(const std::string& parent, const std::string& name,
                                                      int isfile) {
  if (!db_) return {"", NotOpen()};
  std::string id;
  // The binding order is parent, kind, name, which differs from the argument order; it has to
  // follow the markers in the statement's text.
  errs::error err = db_->Query(Stmt::kFindFileid, {Param::Text(parent), Param::Int(isfile), Param::Text(name)},
                               Clock::now() + timeout_, [&](const Row& r) -> errs::error {
                                 if (r.empty() || !r[0]) return NullColumn(0, "fileid");
                                 // Each row overwrites the one before. With no row, id stays empty
                                 // and the call still succeeds, unlike SingleText.
                                 id = *r[0];
                                 return nullptr;
                               });
  if (err) return {"", err};
  return {id, nullptr};
}

std::pair<std::string, errs::error> sqlDb::GetAgentID(const std::string& fdn) {
  if (!db_) return {"", NotOpen()};
  std::string id;
  errs::error err = db_->Query(Stmt::kAgentID, {Param::Text(fdn)}, std::nullopt, [&](const Row& r) -> errs::error {
    if (r.empty() || !r[0]) return NullColumn(0, "id");
    id = *r[0];  // the last row read wins
    return nullptr;
  });
  if (err) return {"", err};
  return {id, nullptr};
}

std::pair<std::string, errs::error> sqlDb::SingleText(Stmt st, std::vector<Param> params) {
  if (!db_) return {"", NotOpen()};
  // The optional tells no row apart from a row holding empty text: the first is an error, the
  // second a valid result.
  std::optional<std::string> value;
  errs::error err = db_->Query(st, params, Clock::now() + timeout_, [&](const Row& r) -> errs::error {
    // Returning nullptr lets the backend read on to the end; a NULL in a later row is ignored
    // because this test comes first.
    if (value) return nullptr;  // the first row is the answer
    if (r.empty() || !r[0]) return NullColumn(0, "value");
    value = *r[0];
    return nullptr;
  });
  if (err) return {"", err};
  if (!value) return {"", errs::New(kErrNoRows)};
  return {*value, nullptr};
}

std::pair<std::string, errs::error> sqlDb::GetVolumeIdByAgentID(const std::string& agentid,
                                                                const std::string& volname) {
  return SingleText(Stmt::kVolumeIdByAgentID, {Param::Text("root"), Param::Text(agentid), Param::Text(volname)});
}

std::pair<std::string, errs::error> sqlDb::GetVolumeIdByName(const std::string& volname) {
  return SingleText(Stmt::kVolumeIdByName, {Param::Text("root"), Param::Text(volname)});
}

std::pair<std::string, errs::error> sqlDb::GetCbvVolumeNameByAgentAndNameInfo(const std::string& fdn,
                                                                              const std::string& primary) {
  // primary is bound before fdn, the reverse of the arguments; both are text, so swapping them
  // would give no type error, only a wrong match.
  return SingleText(Stmt::kCbvVolumeName, {Param::Text(primary), Param::Text(fdn)});
}

errs::error sqlDb::FixVolName(const std::string& folderid, const std::string& volname) {
  if (!db_) return NotOpen();
  // volname is bound twice: as the new name and as the value the old name must differ from.
  // Repeating the call therefore changes no row and still succeeds.
  auto [changed, err] = db_->Exec(Stmt::kFixVolName, {Param::Text(volname), Param::Text(folderid), Param::Text(volname)},
                                  Clock::now() + timeout_);
  if (err) {
    stdlog::Println("Error while fixing volume name in db", err);
    return err;
  }
  return nullptr;
}

std::pair<std::vector<NamedRow>, errs::error> sqlDb::SharedNameRows(const std::string& parent) {
  std::vector<NamedRow> rows;
  if (!db_) return {rows, NotOpen()};
  errs::error err = db_->Query(Stmt::kDuplicateNames, {Param::Text(parent)}, Clock::now() + timeout_,
                               [&](const Row& r) -> errs::error {
                                 static const char* const kNames[] = {"name", "isfile", "fileid", "time"};
                                 if (r.size() != 4) return errs::New("sql: expected 4 columns");
                                 for (size_t i = 0; i < 4; ++i)
                                   if (!r[i]) return NullColumn(i, kNames[i]);
                                 NamedRow row;
                                 row.Name = *r[0];
                                 if (errs::error kerr = ParseIsFile(*r[1], 1, &row.IsFile)) return kerr;
                                 row.FileID = *r[2];
                                 row.Time = *r[3];
                                 rows.push_back(std::move(row));
                                 return nullptr;
                               });
  // Unlike Page, an error drops the rows already read, so the caller gets no partial set to group.
  if (err) return {{}, err};
  return {std::move(rows), nullptr};
}

}  // namespace quarnutil
