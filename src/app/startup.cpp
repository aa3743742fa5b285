#include "src/app/startup.h"

#include <fmt/format.h>

#include <memory>
#include <stop_token>

#include "src/app/agent_loop.h"
#include "src/app/local_network.h"
#include "src/app/run_assembly.h"
#include "src/app/signal_watch.h"
#include "src/base/build_info.h"
#include "src/base/logger.h"
#include "src/config/config.h"
#include "src/elevation/elevation.h"
#include "src/installer/installer.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/log_file.h"
#include "src/platform/open_files.h"
#include "src/updater/updater.h"

namespace varnolt::app {

bool WantsConsole(std::span<const std::string> args) {
  for (std::string_view name : {"console", "version", "help", "h"}) {
    if (HasFlag(args, name)) return true;
  }
  return false;
}

std::string ChooseMode(const OptionSet& options, std::string_view default_mode) {
  if (options.On("install")) return "install";
  if (options.On("run") || options.On("headless")) return "run";
  return default_mode == "install" ? "install" : "run";
}

namespace {

// Bound of the log file: past it the file is moved aside to "varnolt.log.1" (replacing the one
// before) and a new one begins, so the log takes at most about twice this much disk whatever the
// network or a fault makes the agent write. A run's lines are a few KiB, so it still holds the
// history of many runs.
constexpr std::uint64_t kMaxLogBytes = 10 << 20;

// The process log: the state folder's file and standard error, or standard error alone when a
// console shows the live log (or the file cannot be opened).
struct ProcessLog {
  std::unique_ptr<platform::LogFile> file;
  std::unique_ptr<LineLogger> logger;
};

ProcessLog OpenLog(const config::Config& cfg, bool console_wanted) {
  ProcessLog out;
  if (!console_wanted) {
    auto file = platform::LogFile::Open(cfg.LogPath(), platform::kPrivateFileMode, kMaxLogBytes);
    if (file) {
      out.file = std::move(*file);
    } else {
      platform::WriteStderr(fmt::format("main: could not open the log file {}: {}\n", cfg.LogPath(),
                                        Error::FromCode("open " + cfg.LogPath(), file.error()).Text()));
    }
  }
  std::vector<LineLogger::Sink> sinks;
  if (out.file) sinks.emplace_back([f = out.file.get()](std::string_view line) { (void)f->Write(line); });
  sinks.emplace_back([](std::string_view line) { platform::WriteStderr(line); });
  out.logger = std::make_unique<LineLogger>(platform::LocalNow, std::move(sinks));
  return out;
}

}  // namespace

int Run(std::span<const std::string> args, bool console_wanted) {
  OptionSet options = AgentOptions();
  switch (auto parsed = options.Parse(args); parsed.outcome) {
    case OptionSet::Outcome::kHelp:
      platform::WriteStderr(options.Usage());
      return 2;
    case OptionSet::Outcome::kError:
      platform::WriteStderr(parsed.complaint + "\n" + options.Usage());
      return 2;
    case OptionSet::Outcome::kParsed:
      break;
  }

  // Creates the state folder as a side effect, so even a version request does.
  const config::Config cfg = config::Load();

  if (options.On("version")) {
    platform::WriteStdout(fmt::format("{} {}\n", kProductName, kAgentVersion));
    return 0;
  }

  ProcessLog plog = OpenLog(cfg, console_wanted);
  Logger& log = *plog.logger;
  // Connections waiting for their deadlines each hold a descriptor; a flood on the local network
  // holds more of them than the usual soft limit of 1,024 allows. Not fatal: the agent runs on.
  if (auto ec = platform::RaiseOpenFileLimit()) {
    log.Printf("main: could not raise the open-file limit: {}", ec.message());
  }

  const std::string mode = ChooseMode(options, kDefaultMode);
  const bool system = options.On("system");

  if (!options.On("no-elevate") && (options.On("uninstall") || system || mode == "install")) {
    const bool machine_wide = system && (options.On("uninstall") || mode == "install");
    if (elevation::RelaunchAsAdmin(log, args, machine_wide)) return 0;
  }

  if (options.On("uninstall")) return installer::Uninstall(log, system) ? 0 : 1;

  if (mode == "install") {
    if (auto installed = installer::Install(log, system, /*autostart=*/true)) {
      log.Printf("main: installed to {}", *installed);
    } else {
      log.Printf("main: install failed, continuing in portable mode: {}", installed.error().Text());
    }
  } else {
    installer::RunPortable(log);
  }

  // The run ends on SIGINT or SIGTERM, or when the window's quit cancels it.
  std::stop_source run_context;
  {
    SignalWatch signals(run_context);
    RunObjects objects = AssembleRun(log, cfg, options.On("headless"), [&run_context] { run_context.request_stop(); });
    AgentHooks hooks;
    // The update check at each heartbeat: its errors are not logged, the next tick tries again.
    hooks.check_update = [updater =
                              updater::Updater{cfg.portal_url, cfg.portal_public_key, std::string(kAgentVersion), {}}](
                             std::stop_token stop) -> std::optional<std::string> {
      auto found = updater.Check(std::move(stop));
      if (found && *found) return (*found)->version;
      return std::nullopt;
    };
    hooks.start_local_network = [&](const installer::Profile& profile) {
      return StartLocalNetwork(log, objects.host_name, objects.device_code, profile, cfg,
                               LocalNetworkSettingsFrom(cfg, platform::ProcessEnv()),
                               {objects.consent.get(), objects.live.get(), objects.voucher.get()});
    };
    StartAgent(run_context.get_token(), log, objects.host_name, objects.device_code, cfg, hooks);

    // The way out, in order: the window, the run context, then the signal watch (leaving this scope);
    // the log closes when plog goes.
    if (objects.shutdown_window) objects.shutdown_window();
    run_context.request_stop();
  }
  return 0;
}

}  // namespace varnolt::app
