// The MySQL driver: MariaDB Connector/C with server-side prepared statements.
#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "util/datastore/backend.h"

namespace quarnutil {
namespace {

// One link with the statements prepared on it. A prepared statement belongs to its connection, so
// the cache lives here, indexed by Stmt, and a new connection starts with it empty.
struct MySQLConn : Connection {
  MYSQL* m = nullptr;
  std::array<MYSQL_STMT*, static_cast<size_t>(Stmt::kCount)> stmts{};
  ~MySQLConn() override {
    for (MYSQL_STMT* s : stmts)
      if (s) mysql_stmt_close(s);
    if (m) mysql_close(m);
  }
};

// "Error 1045 (28000): Access denied for user ..."
errs::error ConnError(MYSQL* m) {
  return errs::New("Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) + "): " + mysql_error(m));
}
// A statement keeps its error on its own handle, so this has to run before mysql_stmt_close.
errs::error StmtError(MYSQL_STMT* s) {
  return errs::New("Error " + std::to_string(mysql_stmt_errno(s)) + " (" + mysql_stmt_sqlstate(s) +
                   "): " + mysql_stmt_error(s));
}
bool LinkLost(unsigned int code) {
  return code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_CONNECTION_ERROR;
}

// Prepare, Query and Exec follow one path: take a connection, run GetStmt and what follows it
// inside Guarded, give the connection back. The pool calls Dial through a lambda that holds this,
// so the object must stay at its address.
class MySQLBackend : public Backend {
 public:
  explicit MySQLBackend(MySQLSettings s)
      : s_(std::move(s)), pool_(kMaxOpen, kMaxIdle, kConnLifetime, [this](Deadline d) { return Dial(d); }) {}
  ~MySQLBackend() override { Close(); }

  errs::error Prepare(Stmt st, Deadline deadline) override {
    auto [c, err] = pool_.Acquire(deadline);
    if (err) return err;
    auto* mc = static_cast<MySQLConn*>(c.get());
    MYSQL_STMT* stmt = nullptr;
    err = Guarded(*mc, deadline, [&] { return GetStmt(*mc, st, &stmt); });
    // Reached on failure too; a connection not given back would hold its slot among the 150 that
    // may be open.
    pool_.Release(std::move(c));
    return err;
  }

  errs::error Query(Stmt st, const std::vector<Param>& params, Deadline deadline,
                    const std::function<errs::error(const Row&)>& on_row) override {
    auto [c, err] = pool_.Acquire(deadline);
    if (err) return err;
    auto* mc = static_cast<MySQLConn*>(c.get());
    err = Guarded(*mc, deadline, [&]() -> errs::error {
      MYSQL_STMT* stmt = nullptr;
      if (errs::error e = GetStmt(*mc, st, &stmt)) return e;
      if (errs::error e = Execute(*mc, stmt, params)) return e;
      // on_row runs inside the guard, so its own time counts against the deadline. When that
      // passes midway, the caller has seen some rows and still gets the time-out error.
      return ReadRows(*mc, stmt, on_row);
    });
    pool_.Release(std::move(c));
    return err;
  }

  std::pair<int64_t, errs::error> Exec(Stmt st, const std::vector<Param>& params, Deadline deadline) override {
    auto [c, err] = pool_.Acquire(deadline);
    if (err) return {0, err};
    auto* mc = static_cast<MySQLConn*>(c.get());
    int64_t changed = 0;
    err = Guarded(*mc, deadline, [&]() -> errs::error {
      MYSQL_STMT* stmt = nullptr;
      if (errs::error e = GetStmt(*mc, st, &stmt)) return e;
      if (errs::error e = Execute(*mc, stmt, params)) return e;
      changed = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
      return nullptr;
    });
    pool_.Release(std::move(c));
    return {changed, err};
  }

  void Close() override { pool_.Close(); }

 private:
  std::pair<std::unique_ptr<Connection>, errs::error> Dial(Deadline deadline) {
    static std::once_flag once;
    // mysql_init would set the library up by itself, but that is not thread-safe, and workers can
    // dial at the same time.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<MySQLConn>();
    c->m = mysql_init(nullptr);
    if (!c->m) return {nullptr, errs::New("mysql: out of memory")};
    const unsigned int proto = MYSQL_PROTOCOL_TCP;  // never the local socket, even for "localhost"
    mysql_options(c->m, MYSQL_OPT_PROTOCOL, &proto);
    // Whole seconds: with 400 ms left this is 1, and without a deadline it is 30. Guarded is not
    // in force while dialing, so this option is what bounds the connect.
    const unsigned int connect_timeout = SecondsLeft(deadline, kDialTimeout);
    mysql_options(c->m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(c->m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (s_.tls) {
      mysql_options(c->m, MYSQL_OPT_SSL_CA, s_.ca.c_str());
      mysql_options(c->m, MYSQL_OPT_SSL_CERT, s_.cert.c_str());
      mysql_options(c->m, MYSQL_OPT_SSL_KEY, s_.key.c_str());
      const my_bool on = 1;
      mysql_options(c->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_options(c->m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(c->m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    }
    if (!mysql_real_connect(c->m, s_.host.c_str(), s_.user.c_str(), s_.password.c_str(), "QuarnCore", s_.port,
                            nullptr, 0)) {
      return {nullptr, ConnError(c->m)};
    }
    return {std::move(c), nullptr};
  }

  // Runs `body` on `mc` under the deadline: when it passes, the connection's
  // socket is shut down, so every blocked read or write returns at once.
  template <class F>
  errs::error Guarded(MySQLConn& mc, Deadline deadline, F body) {
    std::optional<Watchdog::Token> token;
    if (deadline) {
      const int fd = static_cast<int>(mysql_get_socket(mc.m));
      // shutdown rather than close: the descriptor stays taken until mysql_close, so the cancel
      // cannot hit another socket opened meanwhile under the same number.
      token = watchdog_.Arm(*deadline, [fd] { ::shutdown(fd, SHUT_RDWR); });
    }
    errs::error err = body();
    // Disarm waits for a cancel in progress, so fd is not used after this point. A cancel that ran
    // turns even a finished body into a time-out, since the socket is dead; an update may already
    // have taken effect on the server.
    if (token && watchdog_.Disarm(*token)) {
      mc.broken = true;
      return DeadlineError();
    }
    // Errors that are not a lost link, such as one from on_row, leave the connection open to
    // reuse.
    if (err && LinkLost(mysql_errno(mc.m))) mc.broken = true;
    return err;
  }

  errs::error GetStmt(MySQLConn& mc, Stmt st, MYSQL_STMT** out) {
    // A reference into the cache. It is filled only after a successful prepare, so a failed one is
    // tried again on the next call.
    MYSQL_STMT*& slot = mc.stmts[static_cast<size_t>(st)];
    if (!slot) {
      MYSQL_STMT* s = mysql_stmt_init(mc.m);
      if (!s) return ConnError(mc.m);
      const char* sql = QueryText(MySQL, st);
      if (mysql_stmt_prepare(s, sql, std::strlen(sql)) != 0) {
        errs::error err = StmtError(s);
        if (LinkLost(mysql_stmt_errno(s))) mc.broken = true;
        mysql_stmt_close(s);
        return err;
      }
      slot = s;
    }
    *out = slot;
    return nullptr;
  }

  errs::error Execute(MySQLConn& mc, MYSQL_STMT* stmt, const std::vector<Param>& params) {
    // Both vectors get their final size here because the binds point into lengths; growing it
    // later would leave those pointers dangling.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      if (params[i].is_int) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&params[i].num);
      } else {
        lengths[i] = params[i].text.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(params[i].text.data());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      }
    }
    // mysql_stmt_bind_param takes no count and reads as many binds as the statement has markers,
    // so a short list would be read past its end.
    if (mysql_stmt_param_count(stmt) != params.size())
      return errs::New("sql: expected " + std::to_string(mysql_stmt_param_count(stmt)) + " arguments, got " +
                       std::to_string(params.size()));
    if (!params.empty() && mysql_stmt_bind_param(stmt, binds.data())) return StmtError(stmt);
    if (mysql_stmt_execute(stmt) != 0) {
      (void)mc;
      return StmtError(stmt);
    }
    return nullptr;
  }

  errs::error ReadRows(MySQLConn& mc, MYSQL_STMT* stmt, const std::function<errs::error(const Row&)>& on_row) {
    (void)mc;
    const my_bool update_max = 1;
    // Has to come before mysql_stmt_store_result, which then fills in max_length, the longest
    // value of each column, for the buffer sizes below.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(stmt) != 0) return StmtError(stmt);
    // Frees the stored rows on every way out from here, an on_row error included, so the cached
    // statement can be executed again.
    struct FreeResult {
      MYSQL_STMT* s;
      ~FreeResult() { mysql_stmt_free_result(s); }
    } free_result{stmt};
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) return errs::New("sql: the statement returns no rows");
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
      // A longest value of 200 bytes gives a 201-byte buffer; a column of short values gets 65.
      bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = bufs[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt, binds.data())) return StmtError(stmt);
    Row row(n);
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(stmt);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          row[i].reset();
        } else if (lengths[i] <= binds[i].buffer_length) {
          row[i] = std::string(bufs[i].data(), lengths[i]);
        } else {
          // Longer than its buffer (rc MYSQL_DATA_TRUNCATED): read it whole.
          std::string whole(lengths[i], '\0');
          // lengths[i] gives the full size even when the value was cut, so a buffer of that size
          // holds it all; offset 0 reads it again from the start.
          MYSQL_BIND b{};
          unsigned long got = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = whole.data();
          b.buffer_length = whole.size();
          b.length = &got;
          if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return StmtError(stmt);
          whole.resize(std::min<unsigned long>(got, whole.size()));
          row[i] = std::move(whole);
        }
      }
      // row is reused for the next fetch, so on_row must copy what it wants to keep.
      if (errs::error err = on_row(row)) return err;
    }
    return nullptr;
  }

  MySQLSettings s_;
  Watchdog watchdog_;  // declared before the pool: the pool's connections go first
  Pool pool_;
};

}  // namespace

std::unique_ptr<Backend> NewMySQLBackend(const MySQLSettings& s) { return std::make_unique<MySQLBackend>(s); }

}  // namespace quarnutil
