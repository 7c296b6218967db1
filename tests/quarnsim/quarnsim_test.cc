// The simulated Quarn server checks requests as the real one does. These
// tests talk to it with bare libcurl, independent of the system's client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"

namespace {

using nlohmann::json;

// The outcome of one Post. rc tells whether the transfer itself worked, status is the HTTP code.
// When the connection ends before any response arrives, rc is an error and status stays 0, which
// is how the tests tell a refused handshake from an HTTP refusal.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

// The write callback of libcurl. It can run several times for one body, so it appends. It must
// return the full byte count, since any other number makes libcurl abort the transfer with a write
// error.
size_t Collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request, kept an aggregate so that tests can write Post({url, body, {headers}}). The order
// of the first three fields is therefore part of its use. By default it presents the client
// certificate of the test certificates.
struct Call {
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  bool client_cert = true;
  std::string cert = testfix::CertsDir() + "/servercert.pem";
  std::string key = testfix::CertsDir() + "/serverkey.pem";
};

// Sends one POST and blocks until it ends or 20 seconds pass. Each call has its own handle, so
// connections are not reused and every call to the TLS listener makes a new handshake; the
// handshake counters checked below depend on that.
Reply Post(const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  // A header name with nothing after the colon removes that header. Without this, libcurl may send
  // "Expect: 100-continue" for larger bodies and wait for an interim answer.
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
  for (const auto& x : c.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  const std::string ca = testfix::CertsDir() + "/ca/ca.pem";
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string also overrides the proxy environment variables, so the request goes
  // straight to the simulator on any machine.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (c.client_cert) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, c.cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, c.key.c_str());
  }
  // libcurl keeps only the pointer to the body, so c.body has to live until the transfer is over.
  // The explicit size below lets empty bodies and bodies with NUL bytes go out unchanged.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  r.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list is not copied by libcurl either, so it can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

// The claims of a JWT (middle part, Base64URL without padding).
json Claims(const std::string& token) {
  // Only the text between the first and the last dot is read, and the signature is not checked.
  // With no dot both searches give npos, with a single dot a equals b; either way the result is a
  // null value.
  size_t a = token.find('.'), b = token.rfind('.');
  if (a == std::string::npos || a == b) return {};
  std::string part = token.substr(a + 1, b - a - 1);
  // Turns the Base64URL alphabet into the standard one that EVP_DecodeBlock accepts. The padding
  // added next brings the length to a multiple of four, which that function requires.
  for (char& ch : part) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (part.size() % 4 != 0) part.push_back('=');
  std::string out(part.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: 8 characters ending in "==" give n = 6, though
  // only 4 bytes are data. The loop below strips those zeros, which cannot cut real content
  // because JSON text does not end in NUL.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // With exceptions off, bad JSON gives a discarded value, for which contains() is false, so the
  // calling test fails on its own check.
  return json::parse(out, nullptr, false);
}

// Gives each test its own simulator object, started before the body runs, along with shortcuts for
// the two requests most tests begin with.
class QuarnSimTest : public ::testing::Test {
 protected:
  // plain = true asks for the listener without TLS as well, which the tests reach through
  // PlainURL. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(sim_.Start({.plain = true})); }

  // Asks for a token pair, "authtoken" for access and "reftoken" for renewal. The name is pasted
  // into the JSON unescaped, so it must not hold quotes or backslashes. No Authorization header is
  // needed for this call.
  json GetToken(const std::string& name = "tepra-test-01") {
    Reply r = Post({sim_.URL("/api/v1/auth/srv/gettoken"), R"({"uid":"","name":")" + name + R"(","fdn":""})"});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Registers an agent with auth as the whole header value, no scheme word added. An empty auth
  // leaves the header out altogether, which is the "no token" case.
  Reply Register(const std::string& auth, const std::string& body = kAgent) {
    Call c{sim_.URL("/api/v1/policy/agents/register"), body, {"Content-Type: application/json"}};
    if (!auth.empty()) c.headers.push_back("Authorization: " + auth);
    return Post(c);
  }

  static constexpr const char* kAgent =
      R"({"name":"tepra-test-01","iscluster":false,"host":"tepra-test-01:65300","fdn":"CN=tepra-test-01,O=x","capabilities":["migration"]})";
  testfix::QuarnSim sim_;
};

TEST_F(QuarnSimTest, TokensAreJwtsWithTheChosenExpiry) {
  // Lifetimes are in seconds, access first, then refresh. They have to be set before GetToken, as
  // the expiry is written into the token when it is issued.
  ASSERT_TRUE(sim_.SetTokenLifetimes(30, 7200));
  const auto now = std::time(nullptr);
  json t = GetToken();
  json access = Claims(t["authtoken"]), refresh = Claims(t["reftoken"]);
  ASSERT_TRUE(access.contains("exp"));
  // The two seconds of tolerance cover the time between reading the clock here and the simulator
  // issuing the token.
  EXPECT_NEAR(access["exp"].get<double>(), now + 30, 2);
  EXPECT_NEAR(refresh["exp"].get<double>(), now + 7200, 2);
  EXPECT_EQ(access["sub"], "tepra-test-01");
}

TEST_F(QuarnSimTest, RegistrationWantsAnIssuedLiveAccessToken) {
  json t = GetToken();
  const std::string access = t["authtoken"], refresh = t["reftoken"];
  // A lifetime of -10 puts the expiry ten seconds into the past, so the next access token is
  // expired on arrival. The pair fetched above keeps its own expiry and stays usable, so the order
  // of these calls matters.
  ASSERT_TRUE(sim_.SetTokenLifetimes(-10, 0));
  const std::string expired = GetToken()["authtoken"];

  struct Case {
    const char* name;
    std::string auth;
    long status;
  } cases[] = {
      {"issued access token", access, 200},
      {"no token", "", 401},
      {"token never issued", access.substr(0, access.size() - 2) + "xx", 401},
      {"with a scheme word", "Bearer " + access, 401},
      {"refresh token", refresh, 401},
      {"expired access token", expired, 401},
  };
  // All cases send the same valid body, so the differences in status come from the Authorization
  // value alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Register(c.auth);
    EXPECT_EQ(r.rc, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  json agents = sim_.Agents();
  ASSERT_TRUE(agents.contains("tepra-test-01"));
  // Six attempts used the same agent name, yet the count is 1: the five refused ones must not be
  // recorded.
  EXPECT_EQ(agents["tepra-test-01"]["count"], 1);
  EXPECT_EQ(agents["tepra-test-01"]["agent"]["host"], "tepra-test-01:65300");

  // A server that forgot its tokens refuses the old ones.
  ASSERT_TRUE(sim_.RevokeTokens());
  EXPECT_EQ(Register(access).status, 401);
}

TEST_F(QuarnSimTest, BodiesMustBeWellFormed) {
  const std::string access = GetToken()["authtoken"];
  struct Case {
    const char* name;
    std::string path, body;
    bool auth;
    long status;
  } cases[] = {
      {"registration not JSON", "/api/v1/policy/agents/register", "{\"name\":", true, 400},
      {"registration without host port", "/api/v1/policy/agents/register",
       R"({"name":"a","host":"nohost"})", true, 400},
      {"token request not JSON", "/api/v1/auth/srv/gettoken", "name=x", false, 400},
      {"token request without a name", "/api/v1/auth/srv/gettoken", R"({"uid":""})", false, 400},
      {"configuration request not JSON", "/api/v1/config/srv/getagtconf", "", false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call{sim_.URL(c.path), c.body};
    // Registration cases carry a valid token so that the 400 comes from the body; without it the
    // server would answer 401.
    if (c.auth) call.headers.push_back("Authorization: " + access);
    Reply r = Post(call);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

TEST_F(QuarnSimTest, RenewalsTakeTheRefreshToken) {
  json t = GetToken();
  const std::string access = t["authtoken"], refresh = t["reftoken"];
  // Both renewal calls send this body with the original pair. What differs is the path: refauthtkn
  // replaces the access token, refreftkn the refresh token, and the other token comes back
  // unchanged.
  const std::string body = R"({"reftoken":")" + refresh + R"(","authtoken":")" + access + R"("})";

  Reply r = Post({sim_.URL("/api/v1/auth/srv/refauthtkn"), body,
                  {"Content-Type: application/json", "Authorization: " + refresh}});
  ASSERT_EQ(r.status, 200) << r.body;
  json renewed = json::parse(r.body);
  EXPECT_EQ(renewed["reftoken"], refresh);
  EXPECT_NE(renewed["authtoken"], access);
  EXPECT_EQ(Register(renewed["authtoken"]).status, 200);

  r = Post({sim_.URL("/api/v1/auth/srv/refreftkn"), body,
            {"Content-Type: application/json", "Authorization: " + refresh}});
  ASSERT_EQ(r.status, 200) << r.body;
  renewed = json::parse(r.body);
  EXPECT_NE(renewed["reftoken"], refresh);
  // The value expected is the original access token from the body, not the one issued by the first
  // renewal.
  EXPECT_EQ(renewed["authtoken"], access);

  // The access token does not renew anything.
  r = Post({sim_.URL("/api/v1/auth/srv/refauthtkn"), body, {"Authorization: " + access}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(QuarnSimTest, MissingOrUntrustedClientCertificateIsRefused) {
  Call no_cert{sim_.URL("/api/v1/config/srv/getagtconf"), R"({"fdn":"x"})"};
  no_cert.client_cert = false;
  // Starts from the call without a certificate and turns it back on with a pair from the rogue
  // directory, so the two calls differ in nothing but the certificate.
  Call rogue = no_cert;
  rogue.client_cert = true;
  rogue.cert = testfix::CertsDir() + "/rogue/clientcert.pem";
  rogue.key = testfix::CertsDir() + "/rogue/clientkey.pem";
  for (const Call& c : {no_cert, rogue}) {
    Reply r = Post(c);
    EXPECT_NE(r.rc, CURLE_OK);
    EXPECT_EQ(r.status, 0);
  }
  // The refusal happens in TLS, before any HTTP request is read, so the log stays empty. The two
  // calls show up only as two handshake errors.
  EXPECT_EQ(sim_.Log().size(), 0u);
  testfix::SimStats s = sim_.Stats();
  EXPECT_EQ(s.handshake_errors, 2);
  EXPECT_EQ(s.handshakes, 0);
}

TEST_F(QuarnSimTest, ConfigurationFetchServesWhatTheTestSet) {
  // The default points every server address at the simulator itself.
  Reply r = Post({sim_.URL("/api/v1/config/srv/getagtconf"), R"({"fdn":"CN=a"})"});
  ASSERT_EQ(r.status, 200);
  json def = json::parse(r.body);
  EXPECT_EQ(def["Asi"]["gatewayservers"][0], sim_.Address());
  EXPECT_EQ(def["Asi"]["agentisenabled"], "yes");

  const std::string mine = R"({"Agi":{"version":2},"Asi":{"throttlefilelimit":7,"agentisenabled":"no"}})";
  ASSERT_TRUE(sim_.SetConfig(mine));
  // The stored configuration must come back the same through the TLS and the plain listener.
  for (const std::string& url : {sim_.URL("/api/v1/config/srv/getagtconf"),
                                 sim_.PlainURL("/api/v1/config/srv/getagtconf")}) {
    r = Post({url, R"({"fdn":"CN=a"})"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, mine);  // byte for byte
  }
  EXPECT_FALSE(sim_.SetConfig("{not json"));
}

TEST_F(QuarnSimTest, PlainListenerServesOnlyConfigurationAndTokens) {
  const std::string access = GetToken()["authtoken"];
  Reply r = Post({sim_.PlainURL("/api/v1/policy/agents/register"), kAgent, {"Authorization: " + access}});
  // The token is valid, so this is 404 rather than 401: the plain listener does not have the path
  // at all. The token request below also shows that "name" alone is enough.
  EXPECT_EQ(r.status, 404);
  r = Post({sim_.PlainURL("/api/v1/auth/srv/gettoken"), R"({"name":"n"})"});
  EXPECT_EQ(r.status, 200);
}

TEST_F(QuarnSimTest, FaultScriptsRunInOrderThenStop) {
  const std::string path = "/api/v1/config/srv/getagtconf";
  // A step without "count" runs once. Requests 0 and 1 therefore get 503, request 2 is dropped,
  // request 3 gets a malformed body and request 4 the normal answer.
  ASSERT_TRUE(sim_.Script(path, R"([{"status":503,"count":2},{"drop":true},{"malformed":true}])"));
  std::vector<std::pair<CURLcode, long>> got;
  for (int i = 0; i < 5; ++i) {
    Reply r = Post({sim_.URL(path), R"({"fdn":"x"})"});
    got.emplace_back(r.rc, r.status);
    // A malformed answer still has status 200, so only parsing the body reveals the fault.
    if (i == 3) EXPECT_FALSE(json::accept(r.body)) << r.body;
    if (i == 4) EXPECT_TRUE(json::accept(r.body)) << r.body;
  }
  EXPECT_EQ(got[0], std::make_pair(CURLE_OK, 503L));
  EXPECT_EQ(got[1], std::make_pair(CURLE_OK, 503L));
  EXPECT_NE(got[2].first, CURLE_OK);  // dropped
  EXPECT_EQ(got[3], std::make_pair(CURLE_OK, 200L));
  EXPECT_EQ(got[4], std::make_pair(CURLE_OK, 200L));
  EXPECT_EQ(sim_.Log(path).size(), 5u);  // every request is logged, faults too

  // A script with an unknown key, two actions in one step, or for a path the
  // server does not have is refused.
  EXPECT_FALSE(sim_.Script(path, R"([{"stauts":503}])"));
  EXPECT_FALSE(sim_.Script(path, R"([{"status":503,"drop":true}])"));
  EXPECT_FALSE(sim_.Script("/api/v1/nothing", R"([{"status":503}])"));

  // count -1 repeats until cleared.
  ASSERT_TRUE(sim_.Script(path, R"([{"status":504,"count":-1}])"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post({sim_.URL(path), "{}"}).status, 504);
  ASSERT_TRUE(sim_.ClearFaults());
  EXPECT_EQ(Post({sim_.URL(path), "{}"}).status, 200);
}

TEST_F(QuarnSimTest, RequestLogRecordsTheRequest) {
  // 100 << 10 is 102400 bytes, more than the log keeps of a body. The entry reports the full size,
  // sets bodyTruncated and holds 64 << 10 = 65536 bytes.
  std::string big(100 << 10, 'z');
  Post({sim_.URL("/testbed/sink"), big, {"Vorn-Arg: {\"a\":1}", "Authorization: abc"}});
  json log = sim_.Log("/testbed/");
  ASSERT_EQ(log.size(), 1u);
  const json& e = log[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["path"], "/testbed/sink");
  EXPECT_EQ(e["listener"], "https");
  EXPECT_EQ(e["clientCN"], "tepra-test-01");
  // Header values are logged as lists, hence the index 0.
  EXPECT_EQ(e["headers"]["Vorn-Arg"][0], "{\"a\":1}");
  EXPECT_EQ(e["headers"]["Authorization"][0], "abc");
  EXPECT_EQ(e["bodySize"], 100 << 10);
  EXPECT_EQ(e["bodyTruncated"], true);
  EXPECT_EQ(e["body"].get<std::string>().size(), 64u << 10);
  EXPECT_EQ(e["status"], 200);
  const int64_t seq = e["seq"];
  // The second argument selects entries after that sequence number, not including it, so passing
  // the number of the newest entry gives nothing.
  EXPECT_EQ(sim_.Log("", seq).size(), 0u);
  ASSERT_TRUE(sim_.ClearLog());
  EXPECT_EQ(sim_.Log().size(), 0u);
}

}  // namespace

namespace {

TEST_F(QuarnSimTest, FilePathLookupAnswersFromTheMetadataUploads) {
  const std::string auth = "Authorization: " + GetToken()["authtoken"].get<std::string>();
  // Uploads one entry and returns the id the server answers with. Folders are sent with an empty
  // id and get theirs from the server, and that id is the parent of the next entry, so parents
  // must be uploaded first.
  auto put = [&](const std::string& id, const std::string& parent, const std::string& name, bool isFile) {
    Reply r = Post({sim_.URL("/api/v1/objects/put_metadata"),
                    json{{"runid", 1}, {"tierid", 1},
                         {"entry", {{"fileid", id}, {"parentid", parent}, {"name", name}, {"isfile", isFile},
                                    {"metadata", json::object()}}}}
                        .dump(),
                    {"Content-Type: application/json", auth}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("fileid", "");
  };
  const std::string root = put("", "root", "VOL1", false);
  const std::string dir = put("", root, "a b", false);
  const std::string file = "0a1b2c3d-0000-4000-8000-00000000abcd";
  put(file, dir, "f.txt", true);
  auto lookup = [&](const std::string& id, bool onlyVol) {
    return Post({sim_.URL("/api/v1/metadata/getfilepath"), json{{"fileid", id}, {"onlyVol", onlyVol}}.dump(),
                 {"Content-Type: application/json", auth}});
  };

  Reply r = lookup(file, false);
  ASSERT_EQ(r.status, 200) << r.body;
  // The path is found by walking up the parents. The topmost folder, whose parent is "root",
  // becomes the volume and is left out of filepath.
  EXPECT_EQ(json::parse(r.body), (json{{"fileid", file}, {"filepath", {"a b", "f.txt"}}, {"volume", "VOL1"}}));
  r = lookup(file, true);
  ASSERT_EQ(r.status, 200) << r.body;
  // With onlyVol the filepath key is still there, but null.
  EXPECT_EQ(json::parse(r.body), (json{{"fileid", file}, {"filepath", nullptr}, {"volume", "VOL1"}}));
  EXPECT_EQ(lookup("0a1b2c3d-0000-4000-8000-0000000000ff", true).status, 404);  // no such file
  EXPECT_EQ(lookup(dir, true).status, 404);                                    // a folder is no file
  EXPECT_EQ(lookup("not-a-uuid", true).status, 400);
  // A place a test sets wins over the uploads.
  ASSERT_TRUE(sim_.Admin("PUT", "/filepaths", json{{"fileid", file}, {"volume", "VOL9"}}.dump()));
  EXPECT_EQ(json::parse(lookup(file, true).body)["volume"], "VOL9");
  // Deleting the set places uncovers the uploaded metadata again, so the volume goes back from
  // VOL9 to VOL1.
  ASSERT_TRUE(sim_.Admin("DELETE", "/filepaths", ""));
  EXPECT_EQ(json::parse(lookup(file, true).body)["volume"], "VOL1");
}

}  // namespace

namespace {

// The TTL report takes exactly its six keys in order, with "err" null or an
// object, and keeps what it accepted; the chunk-list call gives a stored
// file's list as the server puts it into a file-status request.
TEST_F(QuarnSimTest, TTLReportsAndChunkLists) {
  const std::string auth = "Authorization: " + GetToken()["authtoken"].get<std::string>();
  const std::string path = "/api/v1/policy/ttl/update_ttl_info";
  const struct {
    const char* name;
    const char* body;
    long status;
  } cases[] = {
      {"success", R"({"fileid":"a","path":["d"],"volname":"V","name":"f","err":null,"modified":false})", 200},
      {"failure, no folder", R"({"fileid":"a","path":null,"volname":"V","name":"f","err":{},"modified":true})", 200},
      {"keys out of order", R"({"path":["d"],"fileid":"a","volname":"V","name":"f","err":null,"modified":false})", 400},
      {"a key missing", R"({"fileid":"a","path":["d"],"volname":"V","name":"f","err":null})", 400},
      {"err as text", R"({"fileid":"a","path":["d"],"volname":"V","name":"f","err":"x","modified":false})", 400},
      {"modified as text", R"({"fileid":"a","path":["d"],"volname":"V","name":"f","err":null,"modified":"no"})", 400},
  };
  json kept = json::array();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post({sim_.URL(path), c.body, {"Content-Type: application/json", auth}});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Collects the accepted bodies in the order sent. The comparison below then shows that refused
    // reports are not stored and that the order is kept. It ignores the order of keys inside a
    // report, which the "keys out of order" case covers.
    if (c.status == 200) kept.push_back(json::parse(c.body));
  }
  std::string out;
  ASSERT_TRUE(sim_.Admin("GET", "/ttl", "", &out));
  EXPECT_EQ(json::parse(out, nullptr, false), kept);
  ASSERT_TRUE(sim_.Admin("DELETE", "/ttl", ""));
  ASSERT_TRUE(sim_.Admin("GET", "/ttl", "", &out));
  EXPECT_EQ(json::parse(out, nullptr, false), json::array());

  // Chunk lists: stored order, the Base64 MD5 of each chunk's bytes.
  const std::string file = "0a1b2c3d-0000-4000-8000-0000000000f1";
  const std::string c1 = "0a1b2c3d-0000-4000-8000-0000000000c1", c2 = "0a1b2c3d-0000-4000-8000-0000000000c2";
  ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk", json{{"chunkid", c1}, {"data", "YWJj"}}.dump()));  // "abc"
  ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk", json{{"chunkid", c2}, {"data", ""}}.dump()));
  // c2 comes first here although it has the higher offset and the higher id, so a list sorted by
  // either would fail the comparison below.
  ASSERT_TRUE(sim_.Admin("PUT", "/objects/file",
                         json{{"fileid", file},
                              {"chunks", {{{"chunkid", c2}, {"offset", 2}}, {{"chunkid", c1}, {"offset", 1}}}}}
                             .dump()));
  ASSERT_TRUE(sim_.Admin("GET", "/chunklist?fileid=" + file, "", &out));
  EXPECT_EQ(json::parse(out, nullptr, false),
            (json{{{"ChunkID", c2}, {"Offset", 2}, {"Hash", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
                  {{"ChunkID", c1}, {"Offset", 1}, {"Hash", "kAFQmDzST7DWlj99KOF/cg=="}}}));
  const std::string raw = "0a1b2c3d-0000-4000-8000-0000000000f2";
  // This file is stored as raw text instead of chunks. It exists, but no chunk list can be given
  // for it, which sets it apart from the unknown id and the malformed id that follow.
  ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", json{{"fileid", raw}, {"raw", "[]"}}.dump()));
  EXPECT_FALSE(sim_.Admin("GET", "/chunklist?fileid=" + raw, ""));                                   // 409
  EXPECT_FALSE(sim_.Admin("GET", "/chunklist?fileid=0a1b2c3d-0000-4000-8000-0000000000ff", ""));  // 404
  EXPECT_FALSE(sim_.Admin("GET", "/chunklist?fileid=nope", ""));                                    // 400
}

}  // namespace
