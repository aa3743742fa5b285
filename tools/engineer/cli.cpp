#include "tools/engineer/cli.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/live/engineer_key.h"
#include "src/live/message.h"
#include "src/platform/files.h"
#include "src/rbac/scope.h"
#include "tools/devportal/keys.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/token.h"
#include "tools/engineer/engineer.h"
#include "tools/engineer/live_view.h"
#include "tools/engineer/support.h"
#include "tools/engineer/terminal_text.h"

namespace varnolt::engineer {
namespace {

constexpr std::string_view kUsage = R"(Usage:
  varnolt-engineer keygen-engineer --key-file FILE
      Creates an engineer's live-channel key file (X25519, mode 0600) and prints its public key.
  varnolt-engineer send-message --text TEXT [--from NAME] [--host 127.0.0.1] [--port 45889]
      Sends one message line to an agent's local-network node.
  varnolt-engineer connect --port N --key-file FILE --subject NAME --role ROLE
                           --device ZORV-XXXX-XXXX-XXXX [--host 127.0.0.1]
                           [--lifetime-seconds 300] [--scope view]
                           [--engineer-key-file FILE [--watch-seconds 10 | --view [--url-file F]]]
      Presents a role token for that device, freshly minted with the portal key file, to an agent's
      host service and prints its reply, waiting as long as the customer may take to answer. With
      an engineer key file the token names that key, and after an "ok" the live channel is opened,
      but only with the computer the portal vouches for as that device (the key file's portal key
      checks it), and each message received within the watch is printed, one line each. With
      --view the screen is shown instead in a page on 127.0.0.1 whose address
      ("viewer: http://127.0.0.1:<port>/?t=...") is printed and written to the --url-file; the page
      sends the pointer and keys back. Runs until the session ends (or Ctrl-C).
  varnolt-engineer support --portal URL [--ca-file PEM] --portal-public-key B64 --secret-file FILE
                           --key-file ENGINEER_KEY --subject NAME [--role md] --case C-1001
                           [--company "Acme Ltd"] [--capability view|control]
                           [--watch-seconds 10 | --view [--url-file F]]
      Opens a support session at the portal (the engineer's secret from the file as its bearer,
      every answer checked with the portal key; --portal-key-file FILE reads it from the portal's
      key file instead), waits on the relay the portal placed it on, and prints the support code
      to read out to the customer. Once the customer has typed it and allowed the engineer in, the
      live channel opens with the computer the portal vouches for, and from there it goes as with
      connect: the messages within the watch, or the screen in the viewer page. The company
      defaults to Acme Ltd (as for the portal's printed code), the capability to view. --ca-file
      is trusted for the portal's and the relay's certificates. Gives up when the customer has not
      let the engineer in by the code's expiry plus a minute; the session is closed at the portal
      in the end, however it ends.
  varnolt-engineer --help
)";

struct Args {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;

  std::string Get(std::string_view name, std::string fallback = {}) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  bool Has(std::string_view name) const { return values.contains(name) || flags.contains(name); }
};

struct UsageError {
  std::string text;
};

// "--name value" and "--name=value"; the last occurrence wins.
std::expected<Args, UsageError> ParseArgs(const std::vector<std::string>& args, std::size_t first,
                                          std::set<std::string_view> valued, std::set<std::string_view> flags) {
  Args out;
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--"))
      return std::unexpected(UsageError{fmt::format("unexpected argument {}", base::QuoteString(arg))});
    std::string_view name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (flags.contains(name)) {
      if (value) return std::unexpected(UsageError{fmt::format("--{} takes no value", name)});
      out.flags.emplace(name);
    } else if (valued.contains(name)) {
      if (!value) {
        if (i + 1 == args.size()) return std::unexpected(UsageError{fmt::format("--{} needs a value", name)});
        value = args[++i];
      }
      out.values[std::string(name)] = *value;
    } else {
      return std::unexpected(UsageError{fmt::format("unknown option {}", base::QuoteString(arg))});
    }
  }
  return out;
}

std::expected<long long, UsageError> ParseNumber(const Args& args, std::string_view name, long long fallback,
                                                 long long min, long long max) {
  if (!args.values.contains(name)) return fallback;
  const std::string text = args.Get(name);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return std::unexpected(UsageError{fmt::format("--{} wants a whole number from {} to {}", name, min, max)});
  }
  return n;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int Usage(const UsageError& e) {
  platform::WriteStderr(fmt::format("varnolt-engineer: {}\n\n{}", e.text, kUsage));
  return 2;
}

int Failed(const Error& e) {
  platform::WriteStderr(e.Text() + "\n");
  return 1;
}

// The engineer's key pair when --engineer-key-file is given.
Result<std::optional<live::EngineerKeyPair>> EngineerKeyOf(const Args& args) {
  const std::string file = args.Get("engineer-key-file");
  if (file.empty()) return std::nullopt;
  auto pair = devportal::ReadEngineerKeyFile(file);
  if (!pair) return Fail(pair.error());
  return std::optional<live::EngineerKeyPair>(*pair);
}

// --scope (default "view"), followed by the engineer key's word when there is one and the
// device's.
std::string ScopeOf(const Args& args, const std::optional<live::EngineerKeyPair>& engineer) {
  std::string scope = args.Get("scope", "view");
  if (engineer) scope += " " + live::ScopeKeyWord(engineer->public_key);
  if (args.Has("device")) scope += " " + rbac::ScopeDeviceWord(args.Get("device"));
  return scope;
}

// A device code as the agent shows it, "ZORV-" and three groups of four upper-case hex digits: the
// scope is words between spaces, so anything else could add words of its own.
bool IsDeviceCode(std::string_view code) {
  if (code.size() != 19 || !code.starts_with("ZORV-")) return false;
  for (std::size_t i = 5; i < code.size(); ++i) {
    const char c = code[i];
    const bool dash = i == 9 || i == 14;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<UsageError> CheckDevice(const Args& args) {
  if (!args.Has("device") || IsDeviceCode(args.Get("device"))) return std::nullopt;
  return UsageError{"--device takes a device code such as ZORV-1A2B-3C4D-5E6F"};
}

int KeygenEngineer(const Args& args) {
  if (args.Get("key-file").empty()) return Usage({"keygen-engineer needs --key-file"});
  auto pair = devportal::CreateEngineerKeyFile(args.Get("key-file"));
  if (!pair) return Failed(pair.error());
  Print(base::Base64Encode(pair->public_key) + "\n");
  return 0;
}

// The agent's reply line, and the note while the customer is being asked.
// The line is the agent's to choose, so it is escaped before any terminal sees it.
void PrintReply(std::string_view reply) { Print(ForTerminal(reply) + "\n"); }
void PrintWaiting() { Print("engineer: waiting for the customer to answer (they have up to 60 s)\n"); }

// Where the engineer's side connects: --host (an IPv4 literal) and --port.
std::expected<Peer, UsageError> PeerOf(const Args& args, long long default_port) {
  auto port = ParseNumber(args, "port", default_port, 1, 65535);
  if (!port) return std::unexpected(port.error());
  Peer peer;
  peer.host = args.Get("host", "127.0.0.1");
  peer.port = static_cast<std::uint16_t>(*port);
  peer.on_waiting = PrintWaiting;
  return peer;
}

int SendMessage(const Args& args) {
  if (args.Get("text").empty()) return Usage({"send-message needs --text"});
  auto to = PeerOf(args, 45889);
  if (!to) return Usage(to.error());
  if (auto sent = SendLanMessage(*to, args.Get("from", "engineer"), args.Get("text")); !sent) {
    return Failed(sent.error());
  }
  return 0;
}

// The live session in the viewer page, until the agent ends it or SIGINT/SIGTERM arrives.
int ConnectView(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& engineer,
                std::string_view nonce, const AgentWanted& wanted, const std::string& url_file) {
  // Blocked before any thread starts, so that every thread inherits the mask and only the watch
  // below takes the signals.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto opened = OpenLive(to, auth_line, engineer, nonce, wanted, PrintReply);
  if (!opened) return Failed(opened.error());
  if (!opened->channel) return Failed(Error("engineer: the agent did not admit the engineer; no viewer"));
  live::SecureChannel& channel = *opened->channel;

  // The signal watch wakes now and then to see whether the session ended without it.
  std::atomic<bool> done{false};
  std::atomic<bool> interrupted{false};
  std::thread watch([&] {
    const timespec tick{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        interrupted = true;
        channel.Close(live::EndReason::kNormal);
        return;
      }
    }
  });
  LiveViewOptions options;
  options.url_file = url_file;
  options.print = [](std::string_view text) { Print(std::string(text) + "\n"); };
  options.interrupted = [&] { return interrupted.load(); };
  auto outcome = RunLiveView(channel, options);
  done = true;
  watch.join();
  if (!outcome) return Failed(outcome.error());
  return 0;
}

int Connect(const Args& args) {
  for (std::string_view needed : {"port", "key-file", "subject", "role", "device"}) {
    if (args.Get(needed).empty()) return Usage({fmt::format("connect needs --{}", needed)});
  }
  auto to = PeerOf(args, 0);
  if (!to) return Usage(to.error());
  auto lifetime = ParseNumber(args, "lifetime-seconds", 300, 1, 24 * 3600);
  if (!lifetime) return Usage(lifetime.error());
  auto watch = ParseNumber(args, "watch-seconds", 10, 0, 24 * 3600);
  if (!watch) return Usage(watch.error());
  if (args.Has("watch-seconds") && !args.Has("engineer-key-file")) {
    return Usage({"--watch-seconds only goes with --engineer-key-file"});
  }
  if (args.Has("view") && !args.Has("engineer-key-file")) return Usage({"--view only goes with --engineer-key-file"});
  if (args.Has("view") && args.Has("watch-seconds")) return Usage({"--view and --watch-seconds exclude each other"});
  if (args.Has("url-file") && !args.Has("view")) return Usage({"--url-file only goes with --view"});
  if (auto bad = CheckDevice(args)) return Usage(*bad);
  auto keys = devportal::ReadKeyFile(args.Get("key-file"));
  if (!keys) return Failed(keys.error());
  auto engineer = EngineerKeyOf(args);
  if (!engineer) return Failed(engineer.error());
  devportal::TokenRequest request{args.Get("subject"), args.Get("role"), ScopeOf(args, *engineer),
                                  std::chrono::seconds(*lifetime)};
  std::string nonce;
  auto line = devportal::AuthLine(request, **keys, std::chrono::system_clock::now(), &nonce);
  if (!line) return Failed(line.error());
  const AgentWanted wanted{devportal::PublicKeyBase64(**keys), args.Get("device")};
  if (*engineer && args.Has("view")) return ConnectView(*to, *line, **engineer, nonce, wanted, args.Get("url-file"));
  if (*engineer) {
    // The reply line as soon as it comes, then one line per message the agent sends.
    auto reply = ConnectLive(*to, *line, **engineer, nonce, wanted, std::chrono::seconds(*watch), PrintReply,
                             [](const live::Message& m) { Print(DescribeMessage(m) + "\n"); });
    if (!reply) return Failed(reply.error());
    return 0;
  }
  auto reply = PresentToken(*to, *line);
  if (!reply) return Failed(reply.error());
  PrintReply(*reply);
  return 0;
}

// The engineer's bearer at the portal: one line in a regular file only its owner may use.
Result<std::string> ReadSecretFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::FromCode(fmt::format("engineer: cannot open secret file {}", base::QuoteString(path)),
                                std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Fail(
        fmt::format("engineer: secret file {} must be a regular file only its owner may use", base::QuoteString(path)));
  }
  auto text = platform::ReadFile(path, 4096);
  if (!text) {
    return Fail(
        Error::FromCode(fmt::format("engineer: cannot read secret file {}", base::QuoteString(path)), text.error()));
  }
  const std::string secret(base::TrimSpace(*text));
  if (secret.empty() || secret.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(fmt::format("engineer: secret file {} holds no secret", base::QuoteString(path)));
  }
  return secret;
}

// A portal public key given as text: the standard base64 of 32 bytes.
bool IsPublicKey(std::string_view b64) {
  auto bytes = base::Base64Decode(b64);
  return bytes && bytes->size() == 32;
}

int Support(const Args& args) {
  for (std::string_view needed : {"portal", "secret-file", "key-file", "subject", "case"}) {
    if (args.Get(needed).empty()) return Usage({fmt::format("support needs --{}", needed)});
  }
  if (args.Has("portal-public-key") == args.Has("portal-key-file")) {
    return Usage({"support needs one of --portal-public-key and --portal-key-file"});
  }
  auto watch = ParseNumber(args, "watch-seconds", 10, 0, 24 * 3600);
  if (!watch) return Usage(watch.error());
  if (args.Has("view") && args.Has("watch-seconds")) return Usage({"--view and --watch-seconds exclude each other"});
  if (args.Has("url-file") && !args.Has("view")) return Usage({"--url-file only goes with --view"});
  const std::string capability = args.Get("capability", "view");
  if (capability != "view" && capability != "control") return Usage({"--capability is view or control"});

  SupportOptions options;
  options.portal_url = args.Get("portal");
  if (args.Has("portal-public-key")) {
    options.portal_public_key = args.Get("portal-public-key");
    if (!IsPublicKey(options.portal_public_key)) {
      return Usage({"--portal-public-key takes the standard base64 of 32 bytes"});
    }
  } else {
    auto portal_keys = devportal::ReadKeyFile(args.Get("portal-key-file"));
    if (!portal_keys) return Failed(portal_keys.error());
    options.portal_public_key = devportal::PublicKeyBase64(**portal_keys);
  }
  auto secret = ReadSecretFile(args.Get("secret-file"));
  if (!secret) return Failed(secret.error());
  options.secret = std::move(*secret);
  auto keys = devportal::ReadEngineerKeyFile(args.Get("key-file"));
  if (!keys) return Failed(keys.error());
  options.keys = *keys;
  options.ca_file = args.Get("ca-file");
  options.request = {args.Get("subject"), args.Get("role", "md"), args.Get("case"), args.Get("company", "Acme Ltd"),
                     capability};
  options.view = args.Has("view");
  options.url_file = args.Get("url-file");
  options.watch = std::chrono::seconds(*watch);
  options.print = [](std::string_view line) { Print(std::string(line) + "\n"); };

  // The portal client trusts a bundle the environment names, as the curl tool does; set before
  // any thread starts.
  if (!options.ca_file.empty()) ::setenv("CURL_CA_BUNDLE", options.ca_file.c_str(), 1);

  // Ctrl-C (or SIGTERM) ends the session: blocked before any thread starts, so that only the
  // watch below takes them.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const timespec tick{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        stop.request_stop();
        return;
      }
    }
  });
  auto outcome = RunSupport(options, stop.get_token());
  done = true;
  watcher.join();
  if (!outcome) return Failed(outcome.error());
  return 0;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      Print(kUsage);
      return 0;
    }
  }
  if (args.empty()) return Usage({"no command given"});
  const std::string& command = args[0];
  std::expected<Args, UsageError> parsed = std::unexpected(UsageError{});
  if (command == "keygen-engineer") {
    parsed = ParseArgs(args, 1, {"key-file"}, {});
    if (parsed) return KeygenEngineer(*parsed);
  } else if (command == "send-message") {
    parsed = ParseArgs(args, 1, {"text", "from", "host", "port"}, {});
    if (parsed) return SendMessage(*parsed);
  } else if (command == "connect") {
    parsed = ParseArgs(args, 1,
                       {"port", "key-file", "subject", "role", "host", "lifetime-seconds", "scope", "engineer-key-file",
                        "watch-seconds", "url-file", "device"},
                       {"view"});
    if (parsed) return Connect(*parsed);
  } else if (command == "support") {
    parsed = ParseArgs(args, 1,
                       {"portal", "ca-file", "portal-public-key", "portal-key-file", "secret-file", "key-file",
                        "subject", "role", "case", "company", "capability", "watch-seconds", "url-file"},
                       {"view"});
    if (parsed) return Support(*parsed);
  } else {
    return Usage({fmt::format("unknown command {}", base::QuoteString(command))});
  }
  return Usage(parsed.error());
}

}  // namespace varnolt::engineer
