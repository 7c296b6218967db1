// The HTTPS client against the simulated Quarn server over real TLS.
#include "wire/https/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "wire/https/tls_files.h"

namespace {

using nlohmann::json;

// Runs https::Client against a server started inside the test, then compares what the client
// returned with what the server logged and counted. SetUp prepares the log and a sandbox of
// certificate files, StartAll starts the server and builds client_, and Do sends one request with
// a string as its body sink. client_ is null until StartAll has run, so Do must come after it.
// Tests that change certificate files or need another kind of sink build the client or the sink
// themselves.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An errs::error is true when it holds a failure, so ASSERT_FALSE means success here and
    // throughout the tests.
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
  }
  void TearDown() override { qlog::ResetForTest(); }

  // Starts the server and builds the client from the sandbox's files.
  void StartAll(const testfix::QuarnSimOptions& sim_opts = {},
                https::ClientOptions opts = https::DefaultOptions()) {
    // The ASSERT macros return from a void function, which is why this helper returns nothing and
    // leaves the client in client_.
    ASSERT_TRUE(sim_.Start(sim_opts));
    auto [client, err] = https::Client::New(opts);
    ASSERT_FALSE(err) << err.Error();
    client_ = client;
  }

  // One request; the body lands in `body`.
  errs::error Do(const https::Request& req, std::string* body, https::Response* resp,
                 size_t cap = https::BodySink::kDefaultCap) {
    // The sink is local to the call, so a test that needs it afterwards, to read size() for
    // example, has to make its own and call client_->Do directly.
    https::BodySink sink = https::BodySink::String(body, cap);
    return client_->Do(req, sink, resp);
  }

  std::string Certs(const std::string& rel) const { return testfix::CertsDir() + "/" + rel; }

  // Members are destroyed in reverse order: the client first, then the server, and the sandbox
  // last.
  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::shared_ptr<https::Client> client_;
};

TEST_F(HttpsClientTest, JsonPostCarriesExactlyOurHeaders) {
  StartAll();
  const std::string url = sim_.URL("/testbed/echo");
  const std::string payload = R"({"fdn":"CN=a,O=b"})";
  std::string body;
  https::Response resp;
  // The third argument is the token, which the log below shows as the value of Authorization.
  https::Request req = https::Request::JSON(url, payload, "eyJ.token.sig");
  req.vorn_arg = R"({"chunkid":"5"})";
  ASSERT_FALSE(Do(req, &body, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(body, payload);
  EXPECT_EQ(resp.vorn_arg, R"({"chunkid":"5"})");  // the response header is read back

  json log = sim_.Log("/testbed/echo");
  ASSERT_EQ(log.size(), 1u);
  const json& e = log[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["proto"], "HTTP/1.1");
  EXPECT_EQ(e["clientCN"], box_.ServerName());
  EXPECT_EQ(e["body"], payload);
  // The log keeps an array of values for each header name, because HTTP lets a header repeat; [0]
  // is the first value.
  const json& h = e["headers"];
  EXPECT_EQ(h["Content-Type"][0], "application/json");
  EXPECT_EQ(h["Authorization"][0], "eyJ.token.sig");  // as issued, no scheme word
  EXPECT_EQ(h["Vorn-Arg"][0], R"({"chunkid":"5"})");
  // HTTP libraries may add these two headers on their own, so their absence has to be checked at
  // the server, not in the request object.
  EXPECT_FALSE(h.contains("Expect"));
  EXPECT_FALSE(h.contains("Accept"));
}

TEST_F(HttpsClientTest, LargeRawBodyIsSentWholeWithoutExpect) {
  StartAll();
  // 4194373 bytes is 4 MiB (4194304) plus 69, so the body does not end on a 4 MiB boundary.
  std::string chunk(4194373, '\0');
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. Byte 0 is a NUL, so code
  // that took the body for a C string would send nothing and fail the size checks.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  std::string body;
  https::Response resp;
  ASSERT_FALSE(Do(https::Request::Raw(sim_.URL("/testbed/sink"), chunk, "tok"), &body, &resp));
  EXPECT_EQ(resp.status, 200);
  // This endpoint answers with the size it received instead of the body, so the reply and the log
  // entry each confirm the full length.
  EXPECT_EQ(json::parse(body)["size"], 4194373);
  json log = sim_.Log("/testbed/sink");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["bodySize"], 4194373);
  EXPECT_FALSE(log[0]["headers"].contains("Expect"));
  EXPECT_FALSE(log[0]["headers"].contains("Content-Type"));  // no form type slipped in
}

TEST_F(HttpsClientTest, BodyGoesIntoCallerBufferUpToItsSize) {
  StartAll();
  const size_t n = 4194373;
  std::vector<std::byte> buf(n);
  https::Response resp;
  https::Request req;
  req.url = "";
  // With a size parameter the echo endpoint makes up a body of that many bytes, the letters a to z
  // over and over.
  std::string url = sim_.URL("/testbed/echo?size=" + std::to_string(n));
  req.url = url;

  https::BodySink exact = https::BodySink::Buffer(buf);
  ASSERT_FALSE(client_->Do(req, exact, &resp));
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(exact.size(), n);
  EXPECT_EQ(buf[0], std::byte{'a'});
  // n - 1 is 4194372, which is 26 times 161322, so the last letter expected is 'a' again. A body
  // that was shifted or cut short would differ here or in size().
  EXPECT_EQ(buf[n - 1], std::byte('a' + (n - 1) % 26));

  // One byte short: the transfer fails as too large, never writes past.
  std::vector<std::byte> small(n - 1 + 16, std::byte{0x5a});
  // The sink is told of 4194372 bytes while the vector owns 4194388. An overrun would land in the
  // 16 spare bytes, where the loop below can see it, instead of corrupting the heap.
  https::BodySink short_sink = https::BodySink::Buffer(small.data(), n - 1);
  errs::error err = client_->Do(req, short_sink, &resp);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<https::TransportError>(), nullptr);
  // The type alone is not enough, since a broken connection is a TransportError too; the reason
  // must be the size.
  EXPECT_TRUE(err.As<https::TransportError>()->BodyTooLarge()) << err.Error();
  for (size_t i = n - 1; i < small.size(); ++i) ASSERT_EQ(small[i], std::byte{0x5a});

  // The handle that aborted is still good for the next request.
  std::string body;
  ASSERT_FALSE(Do(https::Request::JSON(sim_.URL("/testbed/echo"), "{}"), &body, &resp));
  EXPECT_EQ(body, "{}");
}

TEST_F(HttpsClientTest, RedirectIsAStatusNotFollowed) {
  StartAll();
  // A script is a JSON array of steps for one path, and each request to that path uses up the next
  // step.
  ASSERT_TRUE(sim_.Script("/testbed/echo",
                          R"([{"status":302,"headers":{"Location":"/testbed/sink"}}])"));
  std::string body;
  https::Response resp;
  // A 302 is a finished exchange, so Do reports no error and hands over the status. Had the client
  // gone on to Location, the sink endpoint's log would hold an entry.
  ASSERT_FALSE(Do(https::Request::JSON(sim_.URL("/testbed/echo"), "{}"), &body, &resp));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(sim_.Log("/testbed/sink").size(), 0u);
}

TEST_F(HttpsClientTest, FaultScriptsProduceWhatTheySay) {
  https::ClientOptions opts = https::DefaultOptions();
  // The limit lies between the two scripted delays: 200 ms must get through and 3000 ms must not.
  // Changing any of the three numbers has to keep that order.
  opts.request_timeout = std::chrono::milliseconds(700);
  StartAll({}, opts);
  const std::string url = sim_.URL("/testbed/echo");
  // Six steps serve seven requests because the first has a count of 2. The eighth request finds no
  // step left and is echoed normally.
  ASSERT_TRUE(sim_.Script("/testbed/echo", R"([
      {"status":503,"count":2},
      {"status":504,"body":"gateway"},
      {"drop":true},
      {"malformed":true},
      {"delayMs":200},
      {"delayMs":3000}])"));

  // One expected outcome per request, in the order of the script. The timeout flag is compared
  // just for transport errors, where it tells a dropped connection from an expired limit.
  struct Want {
    int status;         // 0: a transport error
    std::string body;   // checked when status != 0 and not empty
    bool timeout = false;
  };
  const Want wants[] = {
      {503, ""}, {503, ""}, {504, "gateway"}, {0, ""}, {200, R"({"malformed": tru)"},
      {200, R"({"n":1})"},  // a bare delay answers normally
      {0, "", true},        // a delay beyond the request's time limit
      {200, R"({"n":1})"},  // script used up: normal again
  };
  int i = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE("request " + std::to_string(i++));
    std::string body;
    https::Response resp;
    errs::error err = Do(https::Request::JSON(url, R"({"n":1})"), &body, &resp);
    if (w.status == 0) {
      ASSERT_TRUE(err);
      const auto* te = err.As<https::TransportError>();
      ASSERT_NE(te, nullptr);
      EXPECT_EQ(te->Timeout(), w.timeout) << err.Error();
      // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
      // test: the error must open with the method and the quoted URL.
      EXPECT_EQ(err.Error().rfind("Post \"" + url + "\": ", 0), 0u) << err.Error();
      EXPECT_EQ(resp.status, 0);
    } else {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(resp.status, w.status);
      if (!w.body.empty()) EXPECT_EQ(body, w.body);
    }
  }
  // Each request reached the server once: the dropped one was not sent again.
  EXPECT_EQ(sim_.Log("/testbed/echo").size(), std::size(wants));
}

TEST_F(HttpsClientTest, ConnectionsAreReused) {
  StartAll();
  const std::string url = sim_.URL("/testbed/echo");
  // One request after another needs one connection, provided each response is finished and its
  // connection given back before the next request starts.
  for (int i = 0; i < 40; ++i) {
    std::string body;
    https::Response resp;
    ASSERT_FALSE(Do(https::Request::JSON(url, "{}"), &body, &resp));
  }
  testfix::SimStats s = sim_.Stats();
  EXPECT_EQ(s.requests, 40);
  EXPECT_EQ(s.connections, 1);
  EXPECT_EQ(s.handshakes, 1);

  // Four threads: at most one more connection (and handshake) per thread.
  std::vector<std::thread> threads;
  // Workers count failures instead of asserting, because a fatal assertion in a worker would leave
  // just that thread's function and not the test. The main thread checks the total after the
  // joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string body;
        https::Response resp;
        // Do runs first and fills resp; the status is looked at only when there was no error.
        if (Do(https::Request::JSON(url, "{}"), &body, &resp) || resp.status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  s = sim_.Stats();
  // The server's counters run on from the first part: 40 requests plus 4 threads times 25 makes
  // 140. Likewise the limit of 5 connections is the first one plus four.
  EXPECT_EQ(s.requests, 140);
  EXPECT_LE(s.connections, 5);
  EXPECT_EQ(s.handshakes, s.connections);
}

// A second connection, made while the first is busy, resumes the TLS
// session the first one negotiated (the handles share sessions).
TEST_F(HttpsClientTest, NewConnectionResumesSharedSession) {
  StartAll();
  const std::string url = sim_.URL("/testbed/echo");
  std::string body;
  https::Response resp;
  // This request has to finish first: it leaves behind an idle connection and a TLS session that
  // can be resumed.
  ASSERT_FALSE(Do(https::Request::JSON(url, "{}"), &body, &resp));
  ASSERT_TRUE(sim_.Script("/testbed/echo", R"([{"delayMs":800}])"));
  // The slow request has its own body and response, since the main thread uses the outer ones at
  // the same time.
  auto slow = std::async(std::launch::async, [&] {
    std::string b;
    https::Response r;
    return Do(https::Request::JSON(url, "{}"), &b, &r);
  });
  // The wait lets the slow request take both the idle connection and the scripted delay. It then
  // stays busy for about 600 ms more, so the next request must open a second connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(Do(https::Request::JSON(url, "{}"), &body, &resp));
  EXPECT_FALSE(slow.get());
  testfix::SimStats s = sim_.Stats();
  EXPECT_EQ(s.connections, 2);
  EXPECT_EQ(s.handshakes, 2);
  // Of the two handshakes the first had no session to resume, which leaves one.
  EXPECT_EQ(s.resumed, 1);
}

// Each refusal is a transport error, and the server never sees a request.
TEST_F(HttpsClientTest, TlsRefusals) {
  // Each case spoils one thing: the server's certificate, the TLS versions it offers, or the
  // client's own pair.
  struct Case {
    const char* name;
    testfix::QuarnSimOptions sim;
    std::string client_cert, client_key;  // replace the sandbox's pair when set
    std::string reason_part;
  };
  const Case cases[] = {
      {"server certificate from a CA outside the folder",
       {.cert_file = Certs("rogue/cert.pem"), .key_file = Certs("rogue/key.pem")},
       "", "", "certificate"},
      {"server offering only TLS 1.1", {.tls_min = "1.0", .tls_max = "1.1"}, "", "", ""},
      {"client certificate from a CA the server does not trust", {},
       Certs("rogue/clientcert.pem"), Certs("rogue/clientkey.pem"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case keeps a replaced client pair from reaching the next one.
    testfix::Sandbox box;
    ASSERT_TRUE(box.Init());
    // The pair must be in place before Client::New, which loads the certificate and key.
    if (!c.client_cert.empty()) {
      ASSERT_TRUE(box.CopyIn(c.client_cert, "/etc/ssl/servercerts/servercert.pem"));
      ASSERT_TRUE(box.CopyIn(c.client_key, "/etc/ssl/servercerts/serverkey.pem", 0600));
    }
    testfix::QuarnSim sim;
    ASSERT_TRUE(sim.Start(c.sim));
    auto [client, err] = https::Client::New(https::DefaultOptions());
    // Building the client succeeds in all three cases, because its files are well formed. The
    // refusal shows up when the first request tries to connect.
    ASSERT_FALSE(err) << err.Error();
    std::string body;
    https::Response resp;
    https::BodySink sink = https::BodySink::String(&body);
    err = client->Do(https::Request::JSON(sim.URL("/testbed/echo"), "{}"), sink, &resp);
    ASSERT_TRUE(err);
    EXPECT_NE(err.As<https::TransportError>(), nullptr);
    EXPECT_NE(err.Error().find(c.reason_part), std::string::npos) << err.Error();
    EXPECT_EQ(resp.status, 0);
    EXPECT_EQ(sim.Log().size(), 0u);
    // Stronger than the empty log: the server did not count a single handshake, so the connection
    // failed before HTTP began.
    EXPECT_EQ(sim.Stats().handshakes, 0);
  }
}

// Trust comes from the CA folder alone: OpenSSL's default store, even when
// the environment points it at the right CA, is never consulted.
TEST_F(HttpsClientTest, SystemStoreIsNeverUsed) {
  // StartAll is not used here, because it would build the client before the CA folder is changed.
  ASSERT_TRUE(sim_.Start());
  ASSERT_EQ(unlink(box_.Path("/etc/opt/halvern/certs/quarn-test-ca.pem").c_str()), 0);
  // The folder still holds a certificate, but not the one that signed the server's, so a failure
  // cannot be put down to an empty folder.
  ASSERT_TRUE(box_.CopyIn(Certs("rogue/ca.pem"), "/etc/opt/halvern/certs/other-ca.pem"));
  // OpenSSL reads these two variables when it loads its default locations. They are set before the
  // client is built and stay set during the request, so a fallback at either point would make the
  // request succeed.
  setenv("SSL_CERT_FILE", Certs("ca/ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", Certs("ca-folder").c_str(), 1);
  auto [client, err] = https::Client::New(https::DefaultOptions());
  ASSERT_FALSE(err) << err.Error();
  std::string body;
  https::Response resp;
  https::BodySink sink = https::BodySink::String(&body);
  err = client->Do(https::Request::JSON(sim_.URL("/testbed/echo"), "{}"), sink, &resp);
  // Cleared before the result is asserted, so that a failure there does not leave them set for
  // later tests in the process.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("certificate"), std::string::npos) << err.Error();

  // A folder without any certificate trusts nothing.
  ASSERT_EQ(unlink(box_.Path("/etc/opt/halvern/certs/other-ca.pem").c_str()), 0);
  // Client::New reads the CA folder, so the emptied folder is tried with a new client. An empty
  // folder is no error at this point; the request is what fails.
  auto [client2, err2] = https::Client::New(https::DefaultOptions());
  ASSERT_FALSE(err2) << err2.Error();
  EXPECT_EQ(client2->TrustedCertCount(), 0);
  https::BodySink sink2 = https::BodySink::String(&body);
  EXPECT_TRUE(client2->Do(https::Request::JSON(sim_.URL("/testbed/echo"), "{}"), sink2, &resp));
  EXPECT_EQ(sim_.Log().size(), 0u);
}

TEST_F(HttpsClientTest, PlainHttpForTheNoHttpsMode) {
  StartAll({.plain = true});
  std::string body;
  https::Response resp;
  ASSERT_FALSE(Do(https::Request::JSON(sim_.PlainURL("/api/v1/auth/srv/gettoken"),
                                       R"({"uid":"","name":"tepra-test-01","fdn":""})"),
                  &body, &resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(json::parse(body).contains("authtoken"));
  json log = sim_.Log();
  ASSERT_EQ(log.size(), 1u);
  // The URL's scheme decides: the client is built with the same default options as for TLS, and
  // the log names the listener that took the request.
  EXPECT_EQ(log[0]["listener"], "plain");
}

TEST_F(HttpsClientTest, HeaderValuesWithLineBreaksAreRefused) {
  StartAll();
  std::string body;
  https::Response resp;
  const std::string url = sim_.URL("/testbed/echo");
  // The first value would start a second header, the second ends the line early, and the third
  // holds a NUL. Its length of 3 is given because a view made from the bare literal would stop at
  // the NUL and be just "t".
  for (std::string_view bad : {std::string_view("tok\r\nX-Evil: 1"), std::string_view("tok\n"),
                               std::string_view("t\0k", 3)}) {
    https::Request req = https::Request::JSON(url, "{}", bad);
    EXPECT_TRUE(Do(req, &body, &resp));
    // Every bad value is tried in both places a caller can fill, first as the token and then as
    // vorn_arg: six requests, none of which may reach the server.
    req = https::Request::JSON(url, "{}");
    req.vorn_arg = bad;
    EXPECT_TRUE(Do(req, &body, &resp));
  }
  EXPECT_EQ(sim_.Log().size(), 0u);
}

TEST_F(HttpsClientTest, OnlyHttpAndHttpsUrls) {
  StartAll();
  std::string body;
  https::Response resp;
  // The file exists in the sandbox, so the error cannot come from a missing file, and the empty
  // body shows that none of it was read.
  const std::string file_url = "file://" + box_.Path("/etc/ssl/servercerts/serverkey.pem");
  errs::error err = Do(https::Request::JSON(file_url, "{}"), &body, &resp);
  ASSERT_TRUE(err);
  EXPECT_TRUE(body.empty());
}

// Many threads at once: every answer belongs to its own request.
TEST_F(HttpsClientTest, ConcurrentRequestsKeepTheirOwnAnswers) {
  StartAll();
  const std::string url = sim_.URL("/testbed/echo");
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> mismatches{0}, errors{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Lengths do not collide: i stays below 25 and threads are 37 apart, so thread 0 sends
        // 1000 to 1024 bytes, thread 1 sends 1037 to 1061, and the longest is 1283. With a letter
        // per thread, a swapped answer cannot compare equal.
        std::string payload(static_cast<size_t>(1000 + t * 37 + i), static_cast<char>('a' + t));
        std::string arg = std::to_string(t) + "-" + std::to_string(i);
        std::string body;
        https::Response resp;
        https::Request req = https::Request::Raw(url, payload, "tok", arg);
        if (Do(req, &body, &resp)) {
          ++errors;
        } else if (body != payload || resp.vorn_arg != arg) {
          ++mismatches;
        }
      }
    });
  }
  // Destroying a jthread joins it, so the workers are done before the counters are read.
  threads.clear();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(sim_.Stats().connections, kThreads);
}

}  // namespace
