// The statements in the two dialects, and the connection settings.
#include <cctype>
#include <cstdlib>

#include "util/datastore/datastore.h"

namespace quarnutil {
namespace {

// A file or folder whose id is listed in file_status_monitor is left out.
// NOT EXISTS, not NOT IN: a NULL fileid in that table would make NOT IN
// false for every row.
#define QUARN_NOT_MONITORED \
  " AND NOT EXISTS (SELECT 1 FROM file_status_monitor m WHERE m.fileid = c.fileid)"

// The statements whose form differs: the three pages and FindFileid.
constexpr const char* kPagedMySQL[] = {
    // kFilesPage
    "SELECT c.fileid, c.name, c.metadata FROM core_metadata_journal c WHERE c.isfile = 1 AND c.parentid = ?"
    QUARN_NOT_MONITORED " ORDER BY c.fileid LIMIT 1000 OFFSET ?",
    // kFoldersPage
    "SELECT c.fileid, c.name, c.metadata FROM core_metadata_journal c WHERE c.isfile = 0 AND c.parentid = ?"
    " ORDER BY c.fileid LIMIT 1000 OFFSET ?",
    // kChildrenPage
    "SELECT c.fileid, c.name, c.metadata, c.isfile FROM core_metadata_journal c WHERE c.parentid = ?"
    QUARN_NOT_MONITORED " ORDER BY c.fileid LIMIT 1000 OFFSET ?",
    // kFindFileid
    "SELECT fileid FROM core_metadata_journal WHERE parentid = ? AND isfile = ? AND name = ?"
    " ORDER BY time DESC LIMIT 1",
};

// Same order, columns and placeholders as kPagedMySQL, so one parameter list (for the pages,
// parent id and then offset) fits both; change the two together. T-SQL accepts OFFSET and FETCH
// only after an ORDER BY.
constexpr const char* kPagedSQLServer[] = {
    // kFilesPage
    "SELECT c.fileid, c.name, c.metadata FROM core_metadata_journal c WHERE c.isfile = 1 AND c.parentid = ?"
    QUARN_NOT_MONITORED " ORDER BY c.fileid OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
    // kFoldersPage
    "SELECT c.fileid, c.name, c.metadata FROM core_metadata_journal c WHERE c.isfile = 0 AND c.parentid = ?"
    " ORDER BY c.fileid OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
    // kChildrenPage
    "SELECT c.fileid, c.name, c.metadata, c.isfile FROM core_metadata_journal c WHERE c.parentid = ?"
    QUARN_NOT_MONITORED " ORDER BY c.fileid OFFSET ? ROWS FETCH NEXT 1000 ROWS ONLY",
    // kFindFileid
    "SELECT TOP 1 fileid FROM core_metadata_journal WHERE parentid = ? AND isfile = ? AND name = ?"
    " ORDER BY time DESC",
};
#undef QUARN_NOT_MONITORED

// The statements both dialects write alike, from kAgentID on.
constexpr const char* kCommon[] = {
    // kAgentID
    "SELECT id FROM policy_agents WHERE fdn = ?",
    // kVolumeIdByAgentID
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? AND SOURCE ="
    " (SELECT id FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?)",
    // kVolumeIdByName
    "SELECT fileid FROM core_metadata_journal WHERE isfile = 0 AND parentid = ? AND SOURCE ="
    " (SELECT id FROM policy_tiers WHERE primaryvolume = ?)",
    // kCbvVolumeName
    "SELECT secondaryvolume FROM policy_tiers WHERE primaryvolume = ? AND agentid IN"
    " (SELECT id FROM policy_agents WHERE fdn = ?)",
    // kFixVolName
    "UPDATE core_metadata_journal SET name = ? WHERE fileid = ? AND name <> ?",
    // kDuplicateNames
    "SELECT c.name, c.isfile, c.fileid, c.time FROM core_metadata_journal c WHERE c.parentid = ? AND"
    " (SELECT COUNT(*) FROM core_metadata_journal d WHERE d.parentid = c.parentid AND d.isfile = c.isfile"
    " AND d.name = c.name) > 1",
};

// The number of statements with a text per dialect, 4 here; the 6 in kCommon follow them, which
// makes kCount 10.
constexpr size_t kDialectOwn = static_cast<size_t>(Stmt::kAgentID);
// The asserts catch a missing or extra text but not two swapped ones: the arrays must be kept in
// the order of Stmt by hand.
static_assert(std::size(kPagedMySQL) == kDialectOwn && std::size(kPagedSQLServer) == kDialectOwn);
static_assert(kDialectOwn + std::size(kCommon) == static_cast<size_t>(Stmt::kCount));

}  // namespace

// Stmt value 6, for example, gives kCommon[6 - 4], the kVolumeIdByName text. A type other than
// MySQL gets the SQL Server form. st must be below kCount; the result points to a literal and
// needs no freeing.
const char* QueryText(DatastoreType type, Stmt st) {
  const auto i = static_cast<size_t>(st);
  if (i >= kDialectOwn) return kCommon[i - kDialectOwn];
  return type == MySQL ? kPagedMySQL[i] : kPagedSQLServer[i];
}

// The braces keep a semicolon inside the value from ending it in the connection string, and a
// closing brace is doubled for the same reason: a}b becomes {a}}b}.
std::string OdbcQuote(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string SqlServerConnectionString(const DatabaseConfig& db) {
  std::string server = db.Host;
  std::string port;
  // Splits at the first colon: "sql1:1433" gives SERVER={sql1};PORT={1433}; and a host with no
  // colon, or nothing after it, gets no PORT key. The port is copied out before resize cuts it
  // off.
  if (const size_t colon = server.find(':'); colon != std::string::npos) {
    port = server.substr(colon + 1);
    server.resize(colon);
  }
  std::string s = "DRIVER={FreeTDS};SERVER=" + OdbcQuote(server) + ";";
  if (!port.empty()) s += "PORT=" + OdbcQuote(port) + ";";
  s += "UID=" + OdbcQuote(db.User) + ";PWD=" + OdbcQuote(db.Password) + ";DATABASE={QuarnCore};ClientCharset={UTF-8};";
  // The server's certificate is checked as FreeTDS is told in freetds.conf
  // ("ca file", "check certificate hostname"): its connection strings have
  // no key for them.
  if (db.Secure == "yes") s += "Encryption={require};";
  return s;
}

// Takes "db1", "db1:3307", "[::1]" and "[::1]:3307"; a missing or empty port gives 3306. The
// outputs are written only on success, so after an error they hold their old values.
errs::error SplitMySQLHost(const std::string& host, std::string* name, unsigned* port) {
  std::string h = host;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return errs::New("address " + host + ": missing ']' in address");
    // Taken before h is overwritten. In "[::1]:3307" close is 4, so rest is ":3307" and h becomes
    // the 3 characters "::1".
    const std::string rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return errs::New("address " + host + ": unexpected text after ']'");
      p = rest.substr(1);
    }
  } else if (const size_t colon = h.find(':'); colon != std::string::npos) {
    // A bare IPv6 address such as "::1" ends here, because without brackets its port could not be
    // told from the address.
    if (h.find(':', colon + 1) != std::string::npos) return errs::New("address " + host + ": too many colons in address");
    p = h.substr(colon + 1);
    h.resize(colon);
  }
  unsigned n = 3306;
  if (!p.empty()) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p.c_str(), &end, 10);
    // strtoul skips leading spaces and takes a sign, so the first character must be a digit; "33x"
    // fails because end stops at the x. A number too large for it comes back as ULONG_MAX and
    // fails the range test. Port 0 is accepted.
    if (!std::isdigit(static_cast<unsigned char>(p[0])) || *end != '\0' || v > 65535)
      return errs::New("address " + host + ": invalid port");
    n = static_cast<unsigned>(v);
  }
  *name = h;
  *port = n;
  return nullptr;
}

}  // namespace quarnutil
