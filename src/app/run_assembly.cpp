#include "src/app/run_assembly.h"

#include "src/app/local_network.h"
#include "src/base/build_info.h"
#include "src/config/device_code.h"
#include "src/config/machine_id.h"
#include "src/platform/environment.h"
#include "src/platform/paths.h"
#include "src/portal/vouch.h"
#include "src/sharing/input_applier.h"

namespace varnolt::app {

RunObjects AssembleRun(Logger& log, const config::Config& cfg, bool headless, std::function<void()> on_quit) {
  RunObjects run;
  run.machine_id = config::LoadOrCreateMachineID(log, cfg);
  run.host_name = platform::HostName().value_or("");
  run.device_code = config::DeviceCode(run.machine_id);

  run.state = std::make_unique<ui::State>(std::string(kAgentVersion), run.device_code, cfg.portal_url, cfg.terms_url);
  if (headless) {
    run.manager = session::NewManager(kActiveFPS, kBackgroundFPS);
  } else {
    run.voucher = std::make_unique<AgentVoucher>(
        log, cfg, run.device_code,
        [client = portal::Client{cfg.portal_url, cfg.portal_public_key, run.machine_id, kJoinTimeout, &log}](
            std::stop_token stop, const std::string& device_code, const live::PublicKey& key) {
          return portal::RequestAgentStatement(client, std::move(stop), device_code, key);
        });
    sharing::LiveSupportOptions live;
    live.log = &log;
    live.identity = [voucher = run.voucher.get()] { return voucher->Identity(); };
    live.open_screen = [] {
      // The engineer sees the customer's pointer too, drawn by the viewer over the picture.
      platform::ScreenCaptureOptions screen;
      screen.cursor = platform::ScreenCaptureOptions::Cursor::kBeside;
      return platform::ScreenCapture::Open(screen);
    };
    // The injector opens only once an engineer allowed to control sends input.
    auto input = std::make_shared<sharing::InputApplier>([] { return platform::InputInjector::Open(); });
    live.inject = [input](const live::Message& m) { return input->Apply(m); };
    live.release_input = [input] { input->ReleaseAll(); };
    live.on_live = [state = run.state.get()](const sharing::LiveView& v) {
      state->SetLive(v.engineer, v.since, v.control);
    };
    live.on_ended = [state = run.state.get()] { state->EndLive(); };
    live.audit = AuditToLog(log);
    run.live = std::make_unique<sharing::LiveSupport>(std::move(live));
    // While an engineer is connected, another is refused without asking: the window names one.
    run.consent = std::make_unique<ui::Consent>(
        ui::ConsentSettings{},
        [&log](const ui::AccessRequest& r, ui::Answer answer, std::string_view why) {
          AuditToLog(log)("consent", {{"remote", r.remote},
                                      {"subject", r.subject},
                                      {"role", r.role},
                                      {"answer", std::string(ui::AnswerWord(answer))},
                                      {"why", std::string(why)}});
        },
        [live = run.live.get()] { return live->Busy(); });
    run.manager = session::NewManager(kActiveFPS, kBackgroundFPS, run.live->Transports(), run.live->Capturers());
    run.live->Attach(run.manager.get());
    RelayedSupportOptions relayed;
    relayed.log = &log;
    relayed.state = run.state.get();
    relayed.consent = run.consent.get();
    relayed.live = run.live.get();
    relayed.voucher = run.voucher.get();
    relayed.portal_public_key = cfg.portal_public_key;
    relayed.device_code = run.device_code;
    relayed.host_name = run.host_name;
    relayed.ca_file = ExtraCaBundle();
    run.relayed = std::make_unique<RelayedSupport>(std::move(relayed));
  }
  run.link = std::make_unique<SessionLink>(*run.manager, *run.state, log);

  // Headless: nothing can join from this computer; the agent runs only its background duties.
  if (headless) return run;

  run.client = std::make_unique<portal::Client>(
      portal::Client{cfg.portal_url, cfg.portal_public_key, run.machine_id, kJoinTimeout, &log});

  ui::Options options;
  options.state = run.state.get();
  options.logger = &log;
  options.join = [client = run.client.get()](std::stop_token ctx, std::string_view case_number, std::string_view code) {
    return client->Join(ctx, case_number, code);
  };
  options.on_joined = [link = run.link.get(), relayed = run.relayed.get()](const portal::Outcome& outcome) {
    link->Joined(outcome);
    // The engineer waits on a relay: the customer is asked, and the road opens only after Allow.
    if (outcome.live || !outcome.live_error.empty()) relayed->Offer(outcome);
  };
  options.on_quit = std::move(on_quit);
  options.consent = run.consent.get();
  options.on_stop_live = [live = run.live.get()] { live->Stop(); };
  options.terms_accepted_path = cfg.TermsAcceptedPath();
  options.lang_path = cfg.LangPath();
  options.browser_page_path = platform::JoinPath(cfg.state_dir, "window.html");
  options.agent_version = kAgentVersion;
  options.terms_version = kTermsVersion;

  auto server = ui::Server::New(std::move(options));
  if (!server) {
    log.Printf("main: the window could not be prepared: {}. Continuing without it; the log is at {}",
               server.error().Text(), cfg.LogPath());
    return run;
  }
  if (auto started = (*server)->Start(); !started) {
    log.Printf("main: the window could not be started: {}. Continuing without it; the log is at {}",
               started.error().Text(), cfg.LogPath());
    return run;
  }
  run.server = std::move(*server);
  run.shutdown_window = [server = run.server.get(), consent = run.consent.get(), live = run.live.get(),
                         relayed = run.relayed.get()] {
    consent->Close();
    relayed->Stop();
    live->Stop(live::EndReason::kShutdown);
    (void)server->Shutdown(std::chrono::seconds(2));
  };
  run.server->OpenBrowser();
  return run;
}

// The returned function keeps a reference to log, so log must outlive every copy, including those
// held by live support and the host service.
std::function<void(const std::string&, const lan::AuditFields&)> AuditToLog(Logger& log) {
  return [&log](const std::string& event, const lan::AuditFields& fields) {
    log.Printf("audit: {} {}", event, FormatAuditFields(fields));
  };
}

}  // namespace varnolt::app
