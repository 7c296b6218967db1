// The SQL Server driver: ODBC (unixODBC) with FreeTDS, prepared statements
// and bound parameters. The same code runs against any ODBC driver whose
// database speaks the statements' dialect (the tests use MariaDB's).
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "util/datastore/backend.h"

namespace quarnutil {
namespace {

// The ODBC environment of the process, made once.
SQLHENV Env() {
  // A function-local static is initialised once even when threads race here. A failed allocation
  // is kept as the null handle for the rest of the process, and Dial turns it into an error.
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e) != SQL_SUCCESS) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The diagnostic records of a handle: "[state] message; ...". The driver
// name prefixes stay as the driver writes them.
errs::error Diag(SQLSMALLINT type, SQLHANDLE h, const char* what) {
  // Call this before the handle is used again or freed, since the next ODBC call on it discards
  // the records. At most ten are read, each written as state, space, message.
  std::string text;
  SQLCHAR state[6];
  SQLCHAR msg[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    if (!Ok(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    if (!text.empty()) text += "; ";
    text += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(msg);
  }
  if (text.empty()) text = "no diagnostic";
  return errs::New(std::string("odbc: ") + what + ": " + text);
}

// Looks for SQLSTATE class 08 in the first ten records: 08S01 gives true, 42S02 gives false.
// Callers then mark the connection broken, so the pool destroys it instead of lending it again.
bool LinkLost(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6];
  SQLCHAR msg[8];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    if (SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len) == SQL_NO_DATA) break;
    if (std::strncmp(reinterpret_cast<char*>(state), "08", 2) == 0) return true;  // connection errors
  }
  return false;
}

// One physical connection with its prepared statements, a slot per Stmt value that is null until
// GetStmt fills it. The destructor frees the statements before it disconnects, and skips a null
// dbc, which Dial leaves after a failed connect.
struct OdbcConn : Connection {
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::array<SQLHSTMT, static_cast<size_t>(Stmt::kCount)> stmts{};
  ~OdbcConn() override {
    for (SQLHSTMT s : stmts)
      if (s) SQLFreeHandle(SQL_HANDLE_STMT, s);
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }
};

// Query and Exec share Run and differ only in the step they pass to it, which works on the
// executed statement. The connection goes back to the pool on success and failure alike.
class OdbcBackend : public Backend {
 public:
  OdbcBackend(DatastoreType dialect, std::string conn)
      : dialect_(dialect),
        conn_(std::move(conn)),
        pool_(kMaxOpen, kMaxIdle, kConnLifetime, [this](Deadline d) { return Dial(d); }) {}
  ~OdbcBackend() override { Close(); }

  // Prepares on the one connection the pool lends; the others prepare the statement at their first
  // use.
  errs::error Prepare(Stmt st, Deadline deadline) override {
    auto [c, err] = pool_.Acquire(deadline);
    if (err) return err;
    auto* oc = static_cast<OdbcConn*>(c.get());
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    err = GetStmt(*oc, st, &stmt);
    pool_.Release(std::move(c));
    return err;
  }

  errs::error Query(Stmt st, const std::vector<Param>& params, Deadline deadline,
                    const std::function<errs::error(const Row&)>& on_row) override {
    return Run(st, params, deadline, [&](SQLHSTMT stmt) { return ReadRows(stmt, on_row); });
  }

  std::pair<int64_t, errs::error> Exec(Stmt st, const std::vector<Param>& params, Deadline deadline) override {
    int64_t changed = 0;
    errs::error err = Run(st, params, deadline, [&](SQLHSTMT stmt) -> errs::error {
      SQLLEN n = 0;
      // The count has to be read here, before Run closes the statement. A deadline that fires
      // afterwards gives an error next to a count that may not be zero, so look at the error
      // first.
      if (!Ok(SQLRowCount(stmt, &n))) return Diag(SQL_HANDLE_STMT, stmt, "row count");
      changed = n;
      return nullptr;
    });
    return {changed, err};
  }

  void Close() override { pool_.Close(); }

 private:
  std::pair<std::unique_ptr<Connection>, errs::error> Dial(Deadline deadline) {
    SQLHENV env = Env();
    if (env == SQL_NULL_HENV) return {nullptr, errs::New("odbc: cannot set up the ODBC environment")};
    auto c = std::make_unique<OdbcConn>();
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &c->dbc))) {
      c->dbc = SQL_NULL_HDBC;
      return {nullptr, Diag(SQL_HANDLE_ENV, env, "connection handle")};
    }
    // The login time-out must be set before the connect. SecondsLeft gives at least 1, because
    // ODBC takes 0 as no limit.
    const SQLULEN login = SecondsLeft(deadline, kDialTimeout);
    SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login), 0);
    SQLSMALLINT out_len = 0;
    const SQLRETURN r = SQLDriverConnect(c->dbc, nullptr, reinterpret_cast<SQLCHAR*>(conn_.data()),
                                         static_cast<SQLSMALLINT>(conn_.size()), nullptr, 0, &out_len,
                                         SQL_DRIVER_NOPROMPT);
    if (!Ok(r)) {
      // The diagnostics go with the handle, so they are read before it is freed. Clearing dbc
      // keeps the destructor from freeing it a second time.
      errs::error err = Diag(SQL_HANDLE_DBC, c->dbc, "connect");
      SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
      c->dbc = SQL_NULL_HDBC;
      return {nullptr, err};
    }
    return {std::move(c), nullptr};
  }

  // The handle still belongs to the connection, so use it only between Acquire and Release. The
  // slot is filled only after a successful prepare; a failed one is freed and the next call tries
  // again.
  errs::error GetStmt(OdbcConn& oc, Stmt st, SQLHSTMT* out) {
    SQLHSTMT& slot = oc.stmts[static_cast<size_t>(st)];
    if (!slot) {
      SQLHSTMT s = SQL_NULL_HSTMT;
      if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, oc.dbc, &s))) return Diag(SQL_HANDLE_DBC, oc.dbc, "statement handle");
      const char* sql = QueryText(dialect_, st);
      if (!Ok(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS))) {
        errs::error err = Diag(SQL_HANDLE_STMT, s, "prepare");
        if (LinkLost(SQL_HANDLE_STMT, s)) oc.broken = true;
        SQLFreeHandle(SQL_HANDLE_STMT, s);
        return err;
      }
      slot = s;
    }
    *out = slot;
    return nullptr;
  }

  // Binds the parameters, executes under the deadline (the driver's own
  // query time-out and a cancel from the watchdog), then runs `after`.
  template <class F>
  errs::error Run(Stmt st, const std::vector<Param>& params, Deadline deadline, F after) {
    auto [c, err] = pool_.Acquire(deadline);
    if (err) return err;
    auto* oc = static_cast<OdbcConn*>(c.get());
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    err = GetStmt(*oc, st, &stmt);
    if (!err) {
      // ODBC keeps the addresses of values and lengths and reads them at SQLExecute. The vector is
      // therefore sized up front and never grown, and params must stay unchanged until then.
      std::vector<SQLLEN> lengths(params.size());
      // The handle is reused from call to call: these two drop a cursor left open and the old
      // bindings, which point at the previous call's data.
      SQLFreeStmt(stmt, SQL_CLOSE);
      SQLFreeStmt(stmt, SQL_RESET_PARAMS);
      for (size_t i = 0; i < params.size() && !err; ++i) {
        const Param& p = params[i];
        const auto n = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN r;
        if (p.is_int) {
          lengths[i] = 0;
          r = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                               const_cast<int64_t*>(&p.num), 0, &lengths[i]);
        } else {
          // Wide on the server side: FreeTDS converts the UTF-8 text to the
          // server's Unicode form, so names outside the server's code page
          // still match.
          lengths[i] = static_cast<SQLLEN>(p.text.size());
          r = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR,
                               std::max<SQLULEN>(p.text.size(), 1), 0, const_cast<char*>(p.text.data()),
                               static_cast<SQLLEN>(p.text.size()), &lengths[i]);
        }
        if (!Ok(r)) err = Diag(SQL_HANDLE_STMT, stmt, "bind");
      }
      if (!err) {
        std::optional<Watchdog::Token> token;
        if (deadline) {
          // The driver counts whole seconds, the watchdog the exact moment: with 1.5 s left the
          // driver gets 2 and the watchdog cancels at 1.5 s. It is armed before the execute and
          // also covers the reading of rows.
          const SQLULEN secs = SecondsLeft(deadline, kDialTimeout);
          SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
          token = watchdog_.Arm(*deadline, [stmt] { SQLCancel(stmt); });
        } else {
          SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN{0}), 0);
        }
        const SQLRETURN r = SQLExecute(stmt);
        // SQL_NO_DATA is the ODBC 3 answer to an UPDATE or DELETE that matched no row, so it
        // counts as success.
        if (!Ok(r) && r != SQL_NO_DATA) {
          err = Diag(SQL_HANDLE_STMT, stmt, "execute");
          if (LinkLost(SQL_HANDLE_STMT, stmt)) oc->broken = true;
        } else {
          err = after(stmt);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        // Disarm must come before Release: it waits for a cancel in progress, which could
        // otherwise hit the next borrower's statement. If the cancel ran, the deadline error
        // replaces the outcome, even a completed one.
        if (token && watchdog_.Disarm(*token)) {
          oc->broken = true;  // a cancelled statement leaves the link in doubt
          err = DeadlineError();
        }
      }
    }
    pool_.Release(std::move(c));
    return err;
  }

  errs::error ReadRows(SQLHSTMT stmt, const std::function<errs::error(const Row&)>& on_row) {
    SQLSMALLINT ncols = 0;
    if (!Ok(SQLNumResultCols(stmt, &ncols))) return Diag(SQL_HANDLE_STMT, stmt, "columns");
    // One Row serves the whole result, so on_row must copy what it wants to keep.
    Row row(static_cast<size_t>(ncols));
    for (;;) {
      const SQLRETURN f = SQLFetch(stmt);
      if (f == SQL_NO_DATA) break;
      if (!Ok(f)) return Diag(SQL_HANDLE_STMT, stmt, "fetch");
      for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(ncols); ++i) {
        std::string value;
        bool null = false;
        char buf[4096];
        for (;;) {
          SQLLEN ind = 0;
          // Each call returns the next part of the column. For 10000 bytes ind is 10000, then
          // 5905, then 1810: the first two calls append 4095 bytes each, the last appends 1810 and
          // ends the loop with SQL_SUCCESS.
          const SQLRETURN g = SQLGetData(stmt, i, SQL_C_CHAR, buf, sizeof buf, &ind);
          if (g == SQL_NO_DATA) break;
          if (!Ok(g)) return Diag(SQL_HANDLE_STMT, stmt, "read column");
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          // A part that filled the buffer ends in a terminating zero.
          const size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                 ? sizeof buf - 1
                                 : static_cast<size_t>(ind);
          value.append(buf, got);
          if (g == SQL_SUCCESS) break;
        }
        if (null) {
          row[i - 1].reset();
        } else {
          row[i - 1] = std::move(value);
        }
      }
      if (errs::error err = on_row(row)) return err;
    }
    return nullptr;
  }

  DatastoreType dialect_;
  std::string conn_;
  Watchdog watchdog_;
  Pool pool_;
};

}  // namespace

std::unique_ptr<Backend> NewODBCBackend(DatastoreType dialect, const std::string& connection_string) {
  return std::make_unique<OdbcBackend>(dialect, connection_string);
}

}  // namespace quarnutil
