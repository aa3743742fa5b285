#include "src/app/agent_voucher.h"

#include "src/platform/files.h"
#include "src/rbac/agent_statement.h"
#include "src/rbac/token.h"

namespace varnolt::app {

AgentVoucher::AgentVoucher(Logger& log, config::Config cfg, std::string device_code, Ask ask)
    : log_(log), cfg_(std::move(cfg)), device_code_(std::move(device_code)), ask_(std::move(ask)) {}

AgentVoucher::~AgentVoucher() { Stop(); }

Result<void> AgentVoucher::Start() {
  std::lock_guard start(start_mu_);
  if (thread_.joinable()) return {};
  auto keys = live::LoadOrCreateAgentKey(log_, cfg_.AgentKeyPath());
  if (!keys) return Fail(keys.error());
  {
    std::lock_guard lock(mu_);
    keys_ = std::move(*keys);
  }
  if (auto stored = platform::ReadFile(cfg_.AgentStatementPath(), rbac::kMaxAgentStatementBytes)) {
    // A statement for an older key, or one that expired, is simply asked for again.
    (void)Accept(*stored, false);
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return {};
}

void AgentVoucher::Stop() {
  std::lock_guard start(start_mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool AgentVoucher::Accept(const std::string& statement, bool store) {
  std::lock_guard lock(mu_);
  if (!keys_) return false;
  auto checked =
      rbac::CheckAgentStatement(cfg_.portal_public_key, statement, device_code_, keys_->public_key, rbac::SystemNow());
  if (!checked) {
    if (store) log_.Printf("main: the portal's statement for this computer was not taken: {}", checked.error().Text());
    return false;
  }
  statement_ = statement;
  expires_at_ = std::chrono::time_point_cast<std::chrono::system_clock::duration>(checked->expires_at);
  // Asked again when half of its life is left; a statement without a readable issue time, when it
  // has a minute left.
  auto issued = base::ParseRfc3339(checked->server_time);
  const auto from = issued ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(*issued)
                           : expires_at_ - std::chrono::minutes(2);
  renew_at_ = from + (expires_at_ - from) / 2;
  if (store) {
    if (auto ec = platform::WriteFileAtomic(cfg_.AgentStatementPath(), statement, platform::kPrivateFileMode)) {
      log_.Printf("main: could not store the portal's statement: {}",
                  Error::FromCode("write " + cfg_.AgentStatementPath(), ec).Text());
    }
  }
  return true;
}

void AgentVoucher::Run(std::stop_token stop) {
  std::mutex wait_mu;
  std::condition_variable_any wake;
  auto wait_until = [&](std::chrono::system_clock::time_point when) {
    std::unique_lock lock(wait_mu);
    // The wall clock, as the statement's expiry is; waking every minute follows a clock that jumps.
    while (!stop.stop_requested() && std::chrono::system_clock::now() < when) {
      const auto step = std::min<std::chrono::system_clock::duration>(when - std::chrono::system_clock::now(),
                                                                      std::chrono::minutes(1));
      wake.wait_for(lock, stop, step, [] { return false; });
    }
  };
  std::chrono::seconds retry = kVouchRetry;
  while (!stop.stop_requested()) {
    std::chrono::system_clock::time_point renew_at;
    live::PublicKey key{};
    {
      std::lock_guard lock(mu_);
      renew_at = statement_.empty() ? std::chrono::system_clock::time_point{} : renew_at_;
      key = keys_->public_key;
    }
    wait_until(renew_at);
    if (stop.stop_requested()) break;
    auto statement = ask_(stop, device_code_, key);
    if (statement && Accept(*statement, true)) {
      log_.Printf("main: the portal vouches for this computer's live-support key");
      retry = kVouchRetry;
      continue;
    }
    if (stop.stop_requested()) break;
    if (!statement) log_.Printf("main: {}; asking again in {} s", statement.error().Text(), retry.count());
    wait_until(std::chrono::system_clock::now() + retry);
    retry = std::min(retry * 2, kVouchRetryLongest);
  }
}

std::optional<live::AgentIdentity> AgentVoucher::Identity() const {
  std::lock_guard lock(mu_);
  if (!keys_ || statement_.empty() || std::chrono::system_clock::now() > expires_at_) return std::nullopt;
  return live::AgentIdentity{*keys_, device_code_, statement_};
}

}  // namespace varnolt::app
