// The configuration fetch of the foundation, through the HTTPS client, from
// the simulated server.
#include "wire/https/rest_adapter.h"

#include <gtest/gtest.h>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"

namespace {

// Sends discovery::RestRequest values through https::RestAdapter and the HTTPS client behind it,
// then checks the RestResponse and the server's log. SetUp goes from sandbox to server to client,
// and rest_ wraps that client with the default body limit. client_ is kept as well, so a test can
// put a second adapter with another limit on the same client.
class RestAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(sim_.Start());
    auto [client, err] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(err) << err.Error();
    client_ = client;
    rest_ = std::make_unique<https::RestAdapter>(client);
  }
  void TearDown() override { qlog::ResetForTest(); }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::shared_ptr<https::Client> client_;
  std::unique_ptr<https::RestAdapter> rest_;
};

// The configuration request as the foundation sends it: status and body
// come back as the server sent them, a dropped answer is an error.
TEST_F(RestAdapterTest, ConfigurationRequestRoundTrip) {
  const std::string cfg = R"({"Agi":{"version":3},"Asi":{"throttlefilelimit":9}})";
  ASSERT_TRUE(sim_.SetConfig(cfg));
  // Two steps for three requests: the first gets 503, the second loses its connection, and the
  // third finds the script used up and gets the configuration.
  ASSERT_TRUE(sim_.Script("/api/v1/config/srv/getagtconf", R"([{"status":503},{"drop":true}])"));
  const discovery::RestRequest req{"POST", sim_.URL("/api/v1/config/srv/getagtconf"),
                                   {{"Content-Type", "application/json"}},
                                   R"({"fdn":")" + box_.ServerFdn() + R"("})"};
  discovery::RestResponse resp;
  ASSERT_FALSE(rest_->Do(req, resp));
  EXPECT_EQ(resp.Status, 503);
  EXPECT_TRUE(rest_->Do(req, resp));
  // resp is reused, so the 0 shows that a failed call clears the 503 left by the one before.
  EXPECT_EQ(resp.Status, 0);
  ASSERT_FALSE(rest_->Do(req, resp));
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, cfg);

  nlohmann::json log = sim_.Log("/api/v1/config/srv/getagtconf");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["body"], req.Body);
  EXPECT_EQ(log[2]["headers"]["Content-Type"][0], "application/json");
  // The adapter adds no token of its own; this request named none.
  EXPECT_FALSE(log[2]["headers"].contains("Authorization"));
}

TEST_F(RestAdapterTest, BodyCapHolds) {
  https::RestAdapter small(client_, 10);
  discovery::RestResponse resp;
  // The echo returns 11 bytes against a limit of 10 and fails; the next call returns exactly 10
  // and passes, so the limit itself is allowed.
  EXPECT_TRUE(small.Do({"POST", sim_.URL("/testbed/echo"), {}, "0123456789A"}, resp));
  ASSERT_FALSE(small.Do({"POST", sim_.URL("/testbed/echo"), {}, "0123456789"}, resp));
  EXPECT_EQ(resp.Body, "0123456789");
}

TEST_F(RestAdapterTest, RefusesWhatTheClientDoesNotSend) {
  discovery::RestResponse resp;
  EXPECT_TRUE(rest_->Do({"PUT", sim_.URL("/testbed/echo"), {}, "{}"}, resp));
  EXPECT_TRUE(rest_->Do({"POST", sim_.URL("/testbed/echo"), {{"X-Other", "1"}}, "{}"}, resp));
  // Both refusals happen before anything is sent: an unsupported method, and a header the adapter
  // has no place for.
  EXPECT_EQ(sim_.Log().size(), 0u);
  // Header names are matched without regard to case, and the value arrives under Authorization
  // unchanged.
  ASSERT_FALSE(rest_->Do({"POST", sim_.URL("/testbed/echo"), {{"authorization", "t"}}, "{}"}, resp));
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, "{}");
  EXPECT_EQ(sim_.Log()[0]["headers"]["Authorization"][0], "t");
}

}  // namespace
