// The agent binary run in place ("-run") for end-to-end tests, with its window's address taken from
// the browser it starts (a script that writes the address down) and its API driven over HTTP.
//
// Layout under the given folder: browser.<n> (the script of the n-th start) and browser.<n>.url
// (what it was given), programdata/ (PROGRAMDATA, so the state folder is
// programdata/ZORV/zorv-varnolt), home/, and agent/ with the process's standard output and error.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/devportal/http_client.h"
#include "tests/support/browser_stand_in.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt::testing {

inline const std::string kAgentBinary = std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt";

// Polls cond every few milliseconds until it holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct AgentSetup {
  std::string portal_url;
  std::string public_key;
  std::map<std::string, std::string> env{};  // added to, or replacing, the usual variables
  std::vector<std::string> wrapper{};        // a command the agent is started through ("setpriv", ..., "--")
};

class AgentWindow {
 public:
  AgentWindow(const std::string& root, const AgentSetup& setup) : root_(root) {
    namespace fs = std::filesystem;
    // Each start has its own browser and note: the browser of a copy killed a moment ago may still
    // write its address, and must not be taken for this one's.
    static std::atomic<int> starts{0};
    const std::string browser = root_ + "/browser." + std::to_string(++starts);
    url_file_ = browser + ".url";
    WriteBrowserStandIn(browser, url_file_);
    std::error_code ec;
    fs::create_directories(root_ + "/agent", ec);
    std::map<std::string, std::string> env = {{"PROGRAMDATA", root_ + "/programdata"},
                                              {"HOME", root_ + "/home"},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"BROWSER", browser},
                                              {"ZORV_AUTO_UPDATE", "0"},
                                              {"ZORV_PORTAL_URL", setup.portal_url},
                                              {"ZORV_PORTAL_PUBLIC_KEY", setup.public_key}};
    for (const auto& [k, v] : setup.env) env[k] = v;
    std::vector<std::string> command = setup.wrapper;
    command.push_back(kAgentBinary);
    command.push_back("-run");
    child_ = std::make_unique<Child>(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), env,
                                     root_ + "/agent");
  }

  // Waits for the browser to be given the window's address; false when it never was.
  bool Open(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!WaitUntil([&] { return std::filesystem::exists(url_file_); }, limit)) return false;
    const std::string url = ReadText(url_file_);
    const auto at = url.find("/?t=");
    if (url.rfind("http://127.0.0.1:", 0) != 0 || at == std::string::npos) return false;
    base_ = url.substr(0, at);
    token_ = url.substr(at + 4);
    return token_.size() == 32;
  }

  HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Api(http_, method, path, body);
  }
  // The same through the caller's client, for calls from another thread.
  HttpReply Api(HttpClient& client, const std::string& method, const std::string& path,
                const std::string& body = "") const {
    HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    r.body = body;
    r.headers = {"Content-Type: application/json", "X-Varnolt-Token: " + token_};
    HttpReply reply = client.Send(r);
    while (!reply.body.empty() && reply.body.back() == '\n') reply.body.pop_back();
    return reply;
  }

  Child& Process() { return *child_; }
  std::string StateDir() const { return root_ + "/programdata/ZORV/zorv-varnolt"; }
  std::string Stderr() const { return child_->Stderr(); }

 private:
  std::string root_, url_file_;
  std::unique_ptr<Child> child_;
  std::string base_, token_;
  HttpClient http_;
};

}  // namespace varnolt::testing
