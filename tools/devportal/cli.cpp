/*
 * Parses the development portal's command line and runs one of three jobs: serving the portal,
 * minting an engineer's token, or creating a key file. RunCommandLine picks the command, ParseArgs
 * sorts its options against the names that command knows, and the job's function reads them from
 * the resulting Args. Mistakes in the command line travel as UsageError and end with exit code 2
 * and the usage text; failures of the work itself travel as Error and end with 1. Serve is the one
 * job that stays running: it blocks the stop signals, starts the server, publishes the
 * certificate, banner and port file in that order, then sleeps until SIGINT or SIGTERM arrives.
 */
#include "tools/devportal/cli.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/live/engineer_key.h"
#include "src/platform/files.h"
#include "tools/devportal/keys.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/relays.h"
#include "tools/devportal/server.h"
#include "tools/devportal/token.h"

namespace varnolt::devportal {
namespace {

// Printed to stdout for --help and to stderr below a usage error. The numeric defaults named here,
// such as 600 for --code-lifetime and 300 for --live-lifetime, are written a second time in the
// ParseNumber calls, so change both together.
constexpr std::string_view kUsage = R"(Usage:
  varnolt-devportal serve [options]
      Serves the development portal on 127.0.0.1 until interrupted, and prints a support code.
      --port N                 port to listen on (default 0: any free port)
      --tls                    serve HTTPS with a fresh self-signed certificate (needs --cert-out)
      --cert-out FILE          where to write that certificate (PEM) for clients to trust
      --key-file FILE          the portal key (base64 Ed25519 seed); created with mode 0600 when
                               missing; without it a fresh key is made for this run
      --port-file FILE         where to write the base URL once listening
      --update-version V       version the update check offers (default 1.1.0: nothing newer)
      --skew-seconds N         shift the server_time of answers by N seconds
      --code-lifetime SECONDS  lifetime of the printed support code and of the codes of the
                               sessions the engineer's console opens (default 600)
      --case C-1001            case of the printed support code
      --company "Acme Ltd"     company of the printed support code
      --capability view|control   what the printed support code grants (default control)
      --engineer-secret-file FILE the secret the engineer's console presents as its bearer on
                               /api/v1/engineer; created with mode 0600 when missing; without it
                               that endpoint refuses everyone
      --relay HOST:PORT,tls-name=NAME,secret-file=FILE
                               a relay node (coturn) to place the console's sessions on, with the
                               file holding its shared REST secret as one line; repeat for more
                               nodes (each session goes to the one with the fewest open sessions)
      --live-lifetime SECONDS  how long the live offer a joining agent gets holds, its relay
                               credential and role token with it (default 300)
  varnolt-devportal mint-token --key-file FILE --subject NAME --role ROLE
                               [--lifetime-seconds 300] [--scope view] [--engineer-key-file FILE]
                               [--device ZORV-XXXX-XXXX-XXXX]
      Prints the auth line an engineer's tool sends to the agent's host service. With an engineer
      key file the scope also names that key ("key:<public key>"), as the live channel needs; with
      --device it names the one computer the token is for ("device:<code>"), as the agent needs.
  varnolt-devportal keygen --key-file FILE
      Creates a key file and prints its public key.
  varnolt-devportal --help
)";

// One command's parsed options. With "--relay A --relay B", values holds B for "relay" while every
// holds A then B, so single-valued options read the first map and repeatable ones the second. The
// std::less<> comparators allow lookups by string_view without building a string.
struct Args {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> every;  // each value, in order
  std::set<std::string, std::less<>> flags;

  // The fallback applies when the option is absent. An option given as "--name=" is present with
  // an empty value, and that empty string is returned.
  std::string Get(std::string_view name, std::string fallback = {}) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  // True for "--name=" as well, which a test for an empty Get would miss; CheckDevice relies on
  // this.
  bool Has(std::string_view name) const { return values.contains(name) || flags.contains(name); }
};

// A mistake in how the command was typed, kept apart from Error because it leads to exit code 2
// and the usage text instead of 1.
struct UsageError {
  std::string text;
};

// "--name value" and "--name=value"; the last occurrence wins.
std::expected<Args, UsageError> ParseArgs(const std::vector<std::string>& args, std::size_t first,
                                          std::set<std::string_view> valued, std::set<std::string_view> flags) {
  // Parsing stops at the first mistake. Callers pass first = 1 to step over the command word.
  Args out;
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--"))
      return std::unexpected(UsageError{fmt::format("unexpected argument {}", base::QuoteString(arg))});
    std::string_view name = arg.substr(2);
    std::optional<std::string> value;
    // Split at the first '=' and no further, so "--relay=HOST:PORT,tls-name=NAME" gives the name
    // "relay" and keeps the later '=' inside the value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (flags.contains(name)) {
      if (value) return std::unexpected(UsageError{fmt::format("--{} takes no value", name)});
      out.flags.emplace(name);
    } else if (valued.contains(name)) {
      if (!value) {
        // The next argument is taken as the value whatever it looks like. That lets
        // "--skew-seconds -5" work, and it also means "--case --tls" sets the case to "--tls" and
        // leaves the flag unset.
        if (i + 1 == args.size()) return std::unexpected(UsageError{fmt::format("--{} needs a value", name)});
        value = args[++i];
      }
      out.values[std::string(name)] = *value;
      out.every[std::string(name)].push_back(*value);
    } else {
      return std::unexpected(UsageError{fmt::format("unknown option {}", base::QuoteString(arg))});
    }
  }
  return out;
}

std::expected<long long, UsageError> ParseNumber(const Args& args, std::string_view name, long long fallback,
                                                 long long min, long long max) {
  // The fallback is returned without a range check, so callers have to pass one that suits them.
  if (!args.values.contains(name)) return fallback;
  const std::string text = args.Get(name);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and is refused
  // because end falls short of the text. Empty text, a leading '+' or space, and numbers too large
  // for long long are refused through ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return std::unexpected(UsageError{fmt::format("--{} wants a whole number from {} to {}", name, min, max)});
  }
  return n;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Stdout to a pipe or file is buffered in blocks, and Serve goes on to wait for a signal:
  // without the flush, a script reading the banner would see nothing until the portal stopped.
  std::fflush(stdout);
}

int Usage(const UsageError& e) {
  platform::WriteStderr(fmt::format("varnolt-devportal: {}\n\n{}", e.text, kUsage));
  return 2;
}

int Failed(const Error& e) {
  platform::WriteStderr(e.Text() + "\n");
  return 1;
}

// Spaces a support code for reading: "123456789" becomes "123 456 789". The code needs at least
// six characters, since substr throws when its start lies past the end.
std::string Grouped(std::string_view code) {
  return fmt::format("{} {} {}", code.substr(0, 3), code.substr(3, 3), code.substr(6));
}

// Numbers, relays and the TLS options are checked before the key and secret files are touched, so
// a mistyped one doesn't leave a new key file behind.
int Serve(const Args& args) {
  auto port = ParseNumber(args, "port", 0, 0, 65535);
  if (!port) return Usage(port.error());
  // Ten years of 365 days either way, in seconds.
  auto skew = ParseNumber(args, "skew-seconds", 0, -315'360'000, 315'360'000);
  if (!skew) return Usage(skew.error());
  auto lifetime = ParseNumber(args, "code-lifetime", 600, 0, 7 * 24 * 3600);
  if (!lifetime) return Usage(lifetime.error());
  auto live_lifetime = ParseNumber(args, "live-lifetime", 300, 1, 24 * 3600);
  if (!live_lifetime) return Usage(live_lifetime.error());
  std::vector<RelayNode> relays;
  if (auto it = args.every.find("relay"); it != args.every.end()) {
    for (const std::string& text : it->second) {
      auto node = ParseRelayOption(text);
      if (!node) return Usage({node.error().Text()});
      relays.push_back(std::move(*node));
    }
  }
  const bool tls = args.Has("tls");
  const std::string cert_out = args.Get("cert-out");
  // The two options are required together: the certificate is made afresh, so clients could not
  // know it without the file, and without TLS there is none to write.
  if (tls && cert_out.empty()) return Usage({"--tls needs --cert-out FILE so that clients can trust the certificate"});
  if (!tls && !cert_out.empty()) return Usage({"--cert-out only goes with --tls"});

  std::unique_ptr<base::Ed25519KeyPair> keys;
  if (const std::string key_file = args.Get("key-file"); !key_file.empty()) {
    bool created = false;
    auto loaded = LoadOrCreateKeyFile(key_file, &created);
    if (!loaded) return Failed(loaded.error());
    // Goes to stderr, which leaves stdout to the banner.
    if (created) platform::WriteStderr(fmt::format("devportal: created key file {}\n", base::QuoteString(key_file)));
    keys = std::move(*loaded);
  } else {
    auto fresh = base::Ed25519Generate();
    if (!fresh) return Failed(fresh.error());
    keys = std::make_unique<base::Ed25519KeyPair>(*fresh);
  }

  std::string engineer_secret;
  const std::string secret_file = args.Get("engineer-secret-file");
  bool secret_created = false;
  if (!secret_file.empty()) {
    auto secret = LoadOrCreateEngineerSecret(secret_file, &secret_created);
    if (!secret) return Failed(secret.error());
    engineer_secret = std::move(*secret);
  }

  PortalOptions portal_options;
  portal_options.update_version = args.Get("update-version", portal_options.update_version);
  portal_options.skew = std::chrono::seconds(*skew);
  portal_options.engineer_secret = std::move(engineer_secret);
  // Copied, not moved, because the banner lists the relays again further down.
  portal_options.relays = relays;
  // The same --code-lifetime also sets the lifetime of the printed code, in grant.lifetime below.
  portal_options.engineer_code_lifetime = std::chrono::seconds(*lifetime);
  portal_options.live_lifetime = std::chrono::seconds(*live_lifetime);
  auto portal = Portal::Create(std::move(keys), std::move(portal_options));
  if (!portal) return Failed(portal.error());

  CodeGrant grant;
  grant.case_id = args.Get("case", grant.case_id);
  grant.company = args.Get("company", grant.company);
  grant.capability = args.Get("capability", grant.capability);
  grant.lifetime = std::chrono::seconds(*lifetime);
  auto code = (*portal)->IssueCode(grant);
  if (!code) return Failed(code.error());
  // Taken now, like the support code, because the portal is moved into the server below and can't
  // be reached through this variable afterwards.
  const std::string public_key = PublicKeyBase64((*portal)->Keys());

  // A shell starts background jobs with SIGINT ignored, and an ignored signal is dropped even when
  // blocked: restore the default so that `kill -INT` stops a portal a script started.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // The server thread inherits this mask, so the signals reach the sigwait below and nothing else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // sigwait needs its signals blocked. One that arrives while the server is still starting stays
  // pending and is picked up by the sigwait below, so an early stop still runs the cleanup.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ServerOptions server_options;
  server_options.port = static_cast<std::uint16_t>(*port);
  server_options.tls = tls;
  auto server = Server::Start(std::shared_ptr<Portal>(std::move(*portal)), server_options);
  if (!server) return Failed(server.error());

  // The certificate comes from the started server, so it can't be written any earlier.
  if (tls) {
    if (auto ec = platform::WriteFileAtomic(cert_out, (*server)->CertificatePem(), 0644)) {
      return Failed(Error::FromCode(fmt::format("devportal: cannot write {}", base::QuoteString(cert_out)), ec));
    }
  }
  // The URL is asked of the server because --port 0 leaves the choice of port to the start.
  std::string banner =
      fmt::format("ZORV development portal on {}\nPortal public key: {}\n", (*server)->URL(), public_key);
  if (tls) banner += fmt::format("Certificate: {} (clients trust it with CURL_CA_BUNDLE)\n", cert_out);
  banner += fmt::format("Support code for case {} ({}): {}\n", grant.case_id, grant.capability, Grouped(*code));
  // Where the secret is, never the secret itself.
  if (!secret_file.empty()) {
    banner += fmt::format("Engineer secret file: {}{}\n", secret_file, secret_created ? " (created)" : "");
  }
  for (const RelayNode& node : relays) {
    banner += fmt::format("Relay: {}:{} ({})\n", node.host, node.port, node.tls_name);
  }
  Print(banner);

  // Last, so that whoever waits for this file finds the certificate and the banner already there.
  const std::string port_file = args.Get("port-file");
  if (!port_file.empty()) {
    if (auto ec = platform::WriteFileAtomic(port_file, (*server)->URL(), 0644)) {
      return Failed(Error::FromCode(fmt::format("devportal: cannot write {}", base::QuoteString(port_file)), ec));
    }
  }

  int sig = 0;
  // sigwait reports failure through a nonzero return value, and sig is meaningful once it has
  // returned 0.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*server)->Stop();
  // A stale port file would send the next script to a port nobody listens on.
  if (!port_file.empty()) ::unlink(port_file.c_str());
  platform::WriteStderr(fmt::format("devportal: stopped ({})\n", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  return 0;
}

// The engineer's key pair when --engineer-key-file is given.
Result<std::optional<live::EngineerKeyPair>> EngineerKeyOf(const Args& args) {
  const std::string file = args.Get("engineer-key-file");
  // No key file is a success that holds nullopt, while a file that can't be read is an error.
  // MintToken therefore checks the Result first and hands the optional on to ScopeOf.
  if (file.empty()) return std::nullopt;
  auto pair = ReadEngineerKeyFile(file);
  if (!pair) return Fail(pair.error());
  return std::optional<live::EngineerKeyPair>(*pair);
}

// --scope (default "view"), followed by the engineer key's word when there is one and the
// device's when --device is given.
std::string ScopeOf(const Args& args, const std::optional<live::EngineerKeyPair>& engineer) {
  // With both extras the default grows to "view key:<public key> device:ZORV-1A2B-3C4D-5E6F". The
  // text of --scope itself goes in unchanged.
  std::string scope = args.Get("scope", "view");
  if (engineer) scope += " " + live::ScopeKeyWord(engineer->public_key);
  if (args.Has("device")) scope += " " + rbac::ScopeDeviceWord(args.Get("device"));
  return scope;
}

// A device code as the agent shows it, "ZORV-" and three groups of four upper-case hex digits: the
// scope is words between spaces, so anything else could add words of its own.
bool IsDeviceCode(std::string_view code) {
  // 19 is the prefix of 5, three groups of 4 and the two dashes between them.
  if (code.size() != 19 || !code.starts_with("ZORV-")) return false;
  for (std::size_t i = 5; i < code.size(); ++i) {
    const char c = code[i];
    // In "ZORV-1A2B-3C4D-5E6F" the groups start at 5, 10 and 15, which puts the dashes at 9 and
    // 14. Lower-case hex digits are refused.
    const bool dash = i == 9 || i == 14;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// nullopt means there is nothing to object to, either because --device is absent or because its
// code is well formed. "--device=" counts as given and is refused.
std::optional<UsageError> CheckDevice(const Args& args) {
  if (!args.Has("device") || IsDeviceCode(args.Get("device"))) return std::nullopt;
  return UsageError{"--device takes a device code such as ZORV-1A2B-3C4D-5E6F"};
}

int MintToken(const Args& args) {
  for (std::string_view needed : {"key-file", "subject", "role"}) {
    // Testing for an empty value catches both a missing option and one written as "--role=".
    if (args.Get(needed).empty()) return Usage({fmt::format("mint-token needs --{}", needed)});
  }
  auto lifetime = ParseNumber(args, "lifetime-seconds", 300, 1, 24 * 3600);
  if (!lifetime) return Usage(lifetime.error());
  // Has to come before ScopeOf, which puts the device text into the scope without checking it.
  if (auto bad = CheckDevice(args)) return Usage(*bad);
  auto keys = ReadKeyFile(args.Get("key-file"));
  if (!keys) return Failed(keys.error());
  auto engineer = EngineerKeyOf(args);
  if (!engineer) return Failed(engineer.error());
  TokenRequest request{args.Get("subject"), args.Get("role"), ScopeOf(args, *engineer),
                       std::chrono::seconds(*lifetime)};
  auto line = AuthLine(request, **keys, std::chrono::system_clock::now());
  if (!line) return Failed(line.error());
  Print(*line);
  return 0;
}

int Keygen(const Args& args) {
  if (args.Get("key-file").empty()) return Usage({"keygen needs --key-file"});
  auto keys = CreateKeyFile(args.Get("key-file"));
  if (!keys) return Failed(keys.error());
  // The public key is the whole of stdout, so a script can capture it and strip the newline.
  Print(PublicKeyBase64(**keys) + "\n");
  return 0;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args) {
  // Help wins wherever it stands, before the command is looked at, even where "-h" was meant as an
  // option's value.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      Print(kUsage);
      return 0;
    }
  }
  if (args.empty()) return Usage({"no command given"});
  const std::string& command = args[0];
  // Starts as an error because expected needs some state; each known command overwrites it. The
  // last line is reached only when ParseArgs failed, so error() is valid there.
  std::expected<Args, UsageError> parsed = std::unexpected(UsageError{});
  if (command == "serve") {
    // A new option needs its name in this list, a reader in Serve and a line in kUsage. Names
    // missing here are rejected as unknown, even if another command accepts them.
    parsed = ParseArgs(args, 1,
                       {"port", "cert-out", "key-file", "port-file", "update-version", "skew-seconds", "code-lifetime",
                        "case", "company", "capability", "engineer-secret-file", "relay", "live-lifetime"},
                       {"tls"});
    if (parsed) return Serve(*parsed);
  } else if (command == "mint-token") {
    parsed = ParseArgs(args, 1,
                       {"key-file", "subject", "role", "lifetime-seconds", "scope", "engineer-key-file", "device"}, {});
    if (parsed) return MintToken(*parsed);
  } else if (command == "keygen") {
    parsed = ParseArgs(args, 1, {"key-file"}, {});
    if (parsed) return Keygen(*parsed);
  } else {
    return Usage({fmt::format("unknown command {}", base::QuoteString(command))});
  }
  return Usage(parsed.error());
}

}  // namespace varnolt::devportal
