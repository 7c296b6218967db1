// Registration of the server and its cluster resources with the Quarn server.
#include "agent/register/register.h"

#include <mutex>
#include <thread>

#include "engine/core/state.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "storage/vfs/vfs.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace agent {
namespace {

constexpr const char* kRegisterPath = "/api/v1/policy/agents/register";
// Largest answer body read from the registration endpoint.
constexpr size_t kMaxAnswer = 1 << 20;
// Transport failures are sent again at once while the counter is at most 3.
constexpr int kMaxTransportCount = 3;
// 503 and 504 are sent again after 1 s while the counter is at most 5.
constexpr int kMaxBusyCount = 5;

// Background retry: the first pause, and the cap that keeps the doubling from
// overflowing (the first pauses are those of a doubling without cap).
constexpr std::chrono::seconds kFirstRetryPause(240);
constexpr std::chrono::seconds kMaxRetryPause(7 * 24 * 3600);
constexpr int kMaxRetryCalls = 102;

std::mutex g_mu;
std::shared_ptr<const discovery::QuarnInfo> g_quarn_info;  // GUARDED_BY(g_mu)
acfg::Clock* g_clock = nullptr;                             // GUARDED_BY(g_mu)

acfg::Clock& Clock() {
  std::lock_guard lock(g_mu);
  return g_clock ? *g_clock : acfg::SystemClock();
}

std::string QuarnFdn() {
  std::shared_ptr<const discovery::QuarnInfo> info;
  {
    std::lock_guard lock(g_mu);
    info = g_quarn_info;
  }
  if (!info) return "";
  std::shared_lock lock(info->mu);
  return info->Fdn;
}

// The log texts of one of the two registration calls.
struct Texts {
  const char* transport;  // (URL or name, error)
  bool transport_names_url;
  const char* read;    // (name, error)
  const char* status;  // (name, status, body)
};
constexpr Texts kServerTexts{"Error sending request to Vorn, URI: %s, err: %s", true,
                             "Error while reading Quarn response for agent %s registration, err: %s\n",
                             "Quarn responded with error while registering agent %s: status code = %d, error = %s\n"};
constexpr Texts kResourceTexts{"Error sending request to Quarn while registering %s, error = %s\n", false,
                               "Error reading response from Quarn while registering agent %s, err: %s\n",
                               "Quarn server responded with error while registering agent %s: status code = %d, "
                               "error = %s\n"};

// Posts one encoded body with the retry rules of both registrations; `count` is the
// attempt counter of the whole call. A 300-599 answer after the retries is
// an error (so that the caller can start the background retry).
errs::error Send(const std::string& url, const Agent& body, const std::string& json, int& count,
                 const Texts& texts) {
  auto client = engine::AgentHTTPClient();
  if (!client) return errs::New("no HTTPS client");
  std::string answer;
  for (;;) {
    const std::string token = engine::AgentToken().Get();
    https::BodySink sink = https::BodySink::String(&answer, kMaxAnswer);
    https::Response resp;
    errs::error err = client->Do(https::Request::JSON(url, json, token), sink, &resp);
    if (err && resp.status != 0) {
      // The answer came but its body could not be read whole.
      qlog::Errorf(texts.read, body.Name, err);
      return err;
    }
    if (err) {
      if (count > kMaxTransportCount) {
        qlog::Errorf(texts.transport, texts.transport_names_url ? url : body.Name, err);
        return err;
      }
      ++count;
      continue;
    }
    const int status = resp.status;
    if ((status == 503 || status == 504) && count <= kMaxBusyCount) {
      Clock().SleepFor(std::chrono::seconds(1));
      ++count;
      continue;
    }
    if (status >= 300 && status <= 599) {
      qlog::Errorf(texts.status, body.Name, static_cast<int64_t>(status), answer);
      return errs::New(gofmt::Sprintf("Quarn answered the registration of %s with status %d", body.Name,
                                      static_cast<int64_t>(status)));
    }
    qlog::Infof("Registered agent : %s with Quarn. Host %s, Fdn = %s\n", body.Name, body.Host, body.Fdn);
    return nullptr;
  }
}

std::string RegisterURL() { return std::string(engine::httpsScheme) + acfg::PolicyServerAddress() + kRegisterPath; }

// The one background retry task and whether it still runs. The programs end
// with _exit; a test program's exit stops the task and joins it (declared
// after mu, the thread is joined before mu goes).
struct RetryTask {
  std::mutex mu;
  bool running = false;  // GUARDED_BY(mu)
  std::jthread thread;   // GUARDED_BY(mu)
};
RetryTask& Retry() {
  static RetryTask task;
  return task;
}

void RetryRegisterWithVorn(std::stop_token stop) {
  std::chrono::seconds pause = kFirstRetryPause;
  for (int call = 1;; ++call) {
    if (!RegisterWithVorn(engine::AgentPort())) break;
    if (call >= kMaxRetryCalls) qlog::Fatalf("Failed to contact Quarn server, giving up, exiting !!!");
    if (!Clock().SleepFor(pause, stop)) break;
    pause = pause >= kMaxRetryPause / 2 ? kMaxRetryPause : pause * 2;
  }
  std::lock_guard lock(Retry().mu);
  Retry().running = false;
}

}  // namespace

std::vector<std::string> CapabilityList() {
  std::vector<std::string> out;
  const std::string& caps = engine::Flags().capabilities;
  size_t start = 0;
  for (;;) {
    const size_t comma = caps.find(',', start);
    out.push_back(caps.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

void SetQuarnInfo(std::shared_ptr<const discovery::QuarnInfo> info) {
  std::lock_guard lock(g_mu);
  g_quarn_info = std::move(info);
}

void SetRegistrationClock(acfg::Clock* clock) {
  std::lock_guard lock(g_mu);
  g_clock = clock;
}

discovery::RestClient& AgentRestClient() {
  // Made once; the token refresher keeps a pointer to it for the process.
  static https::RestAdapter* adapter = new https::RestAdapter(engine::AgentHTTPClient());
  return *adapter;
}

errs::error RegisterWithVorn(const std::string& port) {
  const std::string serverName = vfs::GetServerName();
  qjwtclient::ConnInfo conn;
  conn.Client = &AgentRestClient();
  conn.Ip = acfg::AuthServerAddress();
  conn.Hostname = serverName;
  if (auto err = qjwtclient::GetMyToken(engine::AgentToken(), conn)) {
    qlog::Errorf("Error while getting token from server %v\n", conn.Ip);
    return err;
  }
  const std::string url = RegisterURL();

  std::vector<vfs::ResourceData> resources{{serverName, QuarnFdn(), serverName}};
  if (vfs::GetResourcesToRegister(resources, true) != 0) qlog::Infof("No cluster resources found to register\n");
  qlog::Infof("Resources to register = %v\n", resources);

  const std::string host = engine::CertCommonName() + ":" + port;
  const std::vector<std::string> caps = CapabilityList();
  int count = 0;  // one counter for the whole call, all resources together
  for (const auto& res : resources) {
    Agent body{res.Cn, res.Cn != serverName, host, res.Fdn, caps};
    qlog::Debugf("Registering agent %v\n", res);
    std::string json;
    if (auto err = gojson::Marshal(body, json)) {
      qlog::Errorf("Error encoding agent structure to json format, err = %s\n", err);
      return err;
    }
    if (auto err = Send(url, body, json, count, kServerTexts)) return err;
  }
  return nullptr;
}

void StartRetryRegisterWithVorn() {
  RetryTask& task = Retry();
  std::lock_guard lock(task.mu);
  if (task.running) return;
  if (task.thread.joinable()) task.thread.join();  // the last one has ended
  task.running = true;
  task.thread = std::jthread([](std::stop_token stop) { RetryRegisterWithVorn(stop); });
}

bool RetryRegisterRunning() {
  std::lock_guard lock(Retry().mu);
  return Retry().running;
}

errs::error RegisterResourceWithVorn(const std::string& name) {
  auto [unique, err] = vfs::GetUniqueNameFromVirtualServerName(name);
  if (err) {
    qlog::Errorf("Error fetching unique name for virtual server name: %s", name);
    return err;
  }
  Agent body{name, true, engine::CertCommonName() + ":" + engine::AgentPort(), unique.Dn, CapabilityList()};
  std::string json;
  if (auto e = gojson::Marshal(body, json)) {
    qlog::Errorf("Error encoding agent structure to json format while registering %s, err = %s\n", name, e);
    return e;
  }
  int count = 0;
  return Send(RegisterURL(), body, json, count, kResourceTexts);
}

}  // namespace agent
