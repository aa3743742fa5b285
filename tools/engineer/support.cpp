#include "tools/engineer/support.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "src/base/base64.h"
#include "src/base/build_info.h"
#include "src/base/rfc3339.h"
#include "src/live/channel.h"
#include "src/platform/files.h"
#include "src/portal/http_client.h"
#include "src/portal/signed_answer.h"
#include "src/relay/client.h"
#include "tools/engineer/live_view.h"
#include "tools/engineer/terminal_text.h"

namespace varnolt::engineer {
namespace {

using Clock = std::chrono::steady_clock;

// The portal's answers are small JSON objects; a token is the largest member.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The portal's engineer endpoint: each call is one signed answer, checked with the portal key.
class PortalApi {
 public:
  explicit PortalApi(const SupportOptions& options) : options_(options) {
    url_ = options.portal_url;
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    url_ += "/api/v1/engineer";
  }

  // The verified data of the answer. A refusal (signed, with 404) is an error with the portal's
  // message; so is a 401, a 400 and any other status.
  Result<json::Value> Call(const json::Value& body, std::stop_token stop) const {
    portal::HttpPost post;
    post.url = url_;
    post.body = json::Compact(body);
    // The secret goes in this header only, never into a line anyone reads.
    post.headers = {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + options_.secret},
                    {"User-Agent", fmt::format("varnolt-engineer/{}", kAgentVersion)}};
    post.timeout = options_.step_timeout;
    post.max_body = kMaxAnswerBytes;
    post.cancel = std::move(stop);
    const std::string action = body.StringOr("action");
    auto answer = portal::Post(post);
    if (!answer) return Fail(Error::Wrap(fmt::format("engineer: portal {}", action), answer.error().error));
    if (answer->status == 401) {
      return Fail(fmt::format("engineer: portal {}: the portal refused the engineer secret (401)", action));
    }
    // A refusal is signed too (404 for an unknown session, 409 for one past its step); anything
    // else that does not verify is either the portal's plain error or an answer not to trust.
    auto data = portal::VerifyResponse(answer->body, options_.portal_public_key);
    if (!data && answer->status != 200) {
      // A plain {"error":"..."} says why; it is the portal's text, so escaped before it is shown.
      auto plain = json::Parse(answer->body);
      const std::string why = plain && plain->IsObject() ? plain->StringOr("error") : std::string();
      return Fail(fmt::format("engineer: portal {}: the portal answered {}{}", action, answer->status,
                              why.empty() ? "" : ": " + ForTerminal(why)));
    }
    if (!data) return Fail(Error::Wrap(fmt::format("engineer: portal {}: untrusted answer", action), data.error()));
    if (data->StringOr("state") == "refused" || answer->status != 200) {
      return Fail(fmt::format("engineer: portal {}: refused ({}): {}", action, answer->status,
                              ForTerminal(data->StringOr("message"))));
    }
    // An answer about a session is about ours, not one replayed from another session.
    if (const std::string session = body.StringOr("session");
        !session.empty() && data->StringOr("session") != session) {
      return Fail(fmt::format("engineer: portal {}: the answer is about another session", action));
    }
    return data;
  }

 private:
  const SupportOptions& options_;
  std::string url_;
};

json::Value Request(std::string_view action, std::string_view session) {
  return json::Value::Object()
      .Add("action", json::Value::String(std::string(action)))
      .Add("session", json::Value::String(std::string(session)));
}

bool AllOf(std::string_view text, std::size_t size, bool (*ok)(char)) {
  return text.size() == size && std::all_of(text.begin(), text.end(), ok);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// What the portal's open answer hands the engineer.
struct Opened {
  std::string session;
  std::string code;
  std::string code_expires_text;
  std::chrono::milliseconds code_left{0};  // how long the code still lives
  relay::RelayServer relay;
  std::string username, password;
};

Result<Opened> ReadOpened(const json::Value& data) {
  Opened o;
  o.session = data.StringOr("session");
  o.code = data.StringOr("code");
  o.code_expires_text = data.StringOr("code_expires_at");
  o.username = data.StringOr("username");
  o.password = data.StringOr("password");
  auto bad = [](std::string_view what) {
    return Fail(fmt::format("engineer: portal open: bad {} in the answer", what));
  };
  if (data.StringOr("state") != "opened") return bad("state");
  if (!AllOf(o.session, 32, IsLowerHex)) return bad("session");
  if (!AllOf(o.code, 9, IsDigit)) return bad("code");
  auto expires = base::ParseRfc3339(o.code_expires_text);
  if (!expires) return bad("code_expires_at");
  auto server_time = base::ParseRfc3339(data.StringOr("server_time"));
  if (!server_time) return bad("server_time");
  // Measured on the portal's clock, which may differ from ours by the little the freshness check
  // lets through.
  o.code_left = std::chrono::ceil<std::chrono::milliseconds>(*expires - *server_time);
  const json::Value* relay = data.Find("relay");
  if (!relay || !relay->IsObject()) return bad("relay");
  o.relay.host = relay->StringOr("host");
  o.relay.tls_name = relay->StringOr("tls_name");
  const json::Value* port = relay->Find("port");
  unsigned n = 0;
  if (!port || !port->IsNumber()) return bad("relay port");
  const std::string& literal = port->AsNumber();
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size() || n == 0 || n > 65535) return bad("relay port");
  o.relay.port = static_cast<std::uint16_t>(n);
  if (o.relay.host.empty()) return bad("relay host");
  if (o.username.empty() || o.password.empty()) return bad("relay credential");
  return o;
}

// The relay host's IPv4 address: the agent's allocation is on the same node, so its connection
// comes from there.
Result<relay::Address> RelayAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    return Fail(fmt::format("engineer: cannot resolve the relay {}: {}", host, ::gai_strerror(rc)));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
  relay::Address address{{bytes, bytes + 4}, 0};
  ::freeaddrinfo(found);
  return address;
}

// The relay's data connection as the live channel's byte stream.
class RelayStream final : public live::ByteStream {
 public:
  explicit RelayStream(std::shared_ptr<relay::DataStream> stream) : stream_(std::move(stream)) {}
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) override {
    return stream_->Read(into, timeout);
  }
  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) override {
    return stream_->Write(bytes, timeout);
  }
  void Close() override { stream_->Close(); }

 private:
  std::shared_ptr<relay::DataStream> stream_;
};

// The agent's "ok" line (line feed removed), read byte by byte: the channel's bytes follow it.
Result<std::string> ReadOkLine(live::ByteStream& stream, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (char c = 0; c != '\n';) {
    if (line.size() == kMaxOkLineBytes) return Fail("engineer: the agent's first line is too long");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Fail("engineer: no line from the agent in time");
    auto n = stream.Read(std::span(&c, 1), left);
    if (!n && n.error().Is(std::errc::timed_out)) return Fail("engineer: no line from the agent in time");
    if (!n) return Fail(Error::Wrap("engineer: reading the agent's first line", n.error()));
    if (*n == 0) return Fail("engineer: the agent closed the connection before its first line");
    line += c;
  }
  line.pop_back();
  return line;
}

// What ends a session from outside the channel: the engineer's stop, the relay lost. The closer
// thread acts on either (never the relay's own thread, which a Close would wait for).
struct Ending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool stopped = false;  // guarded by mu
  bool lost = false;     // guarded by mu
  std::string lost_why;  // guarded by mu
  bool Over() {
    std::lock_guard lock(mu);
    return stopped || lost;
  }
  // The open channel, to close. Its own lock, never held with mu: a Close writes through the relay,
  // whose thread may be waiting for mu to report the loss.
  std::mutex channel_mu;
  std::shared_ptr<live::ByteStream> stream;  // guarded by channel_mu: the agent's, before the channel
  live::SecureChannel* channel = nullptr;    // guarded by channel_mu
  std::stop_source wait;                     // stops the wait for the agent
};

}  // namespace

std::string GroupedCode(std::string_view code) {
  return fmt::format("{} {} {}", code.substr(0, 3), code.substr(3, 3), code.substr(6));
}

Result<void> RunSupport(const SupportOptions& options, std::stop_token stop) {
  const PortalApi portal(options);
  const SupportRequest& r = options.request;

  // 1. The session, its code and its relay.
  auto opened_data =
      portal.Call(json::Value::Object()
                      .Add("action", json::Value::String("open"))
                      .Add("subject", json::Value::String(r.subject))
                      .Add("role", json::Value::String(r.role))
                      .Add("case_id", json::Value::String(r.case_id))
                      .Add("company", json::Value::String(r.company))
                      .Add("capability", json::Value::String(r.capability))
                      .Add("engineer_key", json::Value::String(base::Base64Encode(options.keys.public_key))),
                  stop);
  if (!opened_data) return Fail(opened_data.error());
  auto opened = ReadOpened(*opened_data);
  if (!opened) return Fail(opened.error());
  // From here on the session is closed at the portal however this ends.
  struct CloseAtEnd {
    const PortalApi& portal;
    const std::string& session;
    ~CloseAtEnd() {
      if (auto closed = portal.Call(Request("close", session), {}); !closed) {
        platform::WriteStderr(closed.error().Text() + "\n");
      }
    }
  } close_at_end{portal, opened->session};

  auto ending = std::make_shared<Ending>();
  std::stop_callback on_stop(stop, [ending] {
    std::lock_guard lock(ending->mu);
    ending->stopped = true;
    ending->cv.notify_all();
  });

  // 2. Our allocation on the placed relay, the relay's own address let in, and the portal told
  // where we wait.
  relay::ClientOptions client;
  client.server = opened->relay;
  client.username = opened->username;
  client.password = opened->password;
  client.ca_file = options.ca_file;
  client.step_timeout = options.step_timeout;
  client.on_lost = [ending](const Error& why) {
    std::lock_guard lock(ending->mu);
    ending->lost = true;
    ending->lost_why = why.Text();
    ending->cv.notify_all();
  };
  auto relay_node = RelayAddress(opened->relay.host);
  if (!relay_node) return Fail(relay_node.error());
  auto allocation = relay::Allocation::Open(std::move(client));
  if (!allocation) return Fail(allocation.error());
  if (auto permitted = (*allocation)->Permit(*relay_node); !permitted) return Fail(permitted.error());
  auto ready =
      portal.Call(Request("ready", opened->session)
                      .Add("relayed_address", json::Value::String(relay::FormatAddress((*allocation)->Relayed()))),
                  stop);
  if (!ready) return Fail(ready.error());

  // The agent's stream goes before the allocation whose connection it is, on every way out.
  struct ForgetAtEnd {
    Ending& ending;
    ~ForgetAtEnd() {
      std::lock_guard lock(ending.channel_mu);
      ending.stream.reset();
    }
  } forget_at_end{*ending};

  // The closer: the engineer's stop or the relay lost ends the wait and closes an open channel.
  std::jthread closer([ending](std::stop_token done) {
    {
      std::unique_lock lock(ending->mu);
      if (!ending->cv.wait(lock, done, [&] { return ending->stopped || ending->lost; })) return;
    }
    ending->wait.request_stop();
    std::lock_guard lock(ending->channel_mu);
    if (ending->channel) {
      ending->channel->Close(live::EndReason::kNormal);
    } else if (ending->stream) {
      ending->stream->Close();
    }
  });

  // 3. The code, for the engineer to read out.
  options.print(fmt::format("engineer: support code {} for case {} (valid until {}); read it out to the customer",
                            GroupedCode(opened->code), ForTerminal(r.case_id), opened->code_expires_text));
  options.print("engineer: waiting for the customer to type the code");

  // 4. The agent's connection, while the code lives and the customer may still answer; the status
  // polls say when their computer joined.
  auto deadline = Clock::now() + opened->code_left + options.answer_wait;
  std::string device_code;
  std::string nonce;
  auto poll = [&]() -> Result<bool> {
    auto status = portal.Call(Request("status", opened->session), stop);
    if (!status) return Fail(status.error());
    const std::string state = status->StringOr("state");
    if (state == "closed") return Fail("engineer: the portal closed the session");
    if (state != "joined") return false;
    device_code = status->StringOr("device_code");
    const json::Value* token = status->Find("token");
    const json::Value* token_data = token ? token->Find("data") : nullptr;
    nonce = token_data ? token_data->StringOr("nonce") : std::string();
    if (device_code.empty() || nonce.empty())
      return Fail("engineer: the customer's computer joined, but the portal made it no live offer");
    return true;
  };
  bool joined = false;
  auto next_poll = Clock::now();
  std::optional<relay::Accepted> accepted;
  auto ended = [&]() -> std::optional<Result<void>> {
    std::lock_guard lock(ending->mu);
    if (ending->stopped) {
      options.print("engineer: stopped before the customer let you in");
      return Result<void>{};
    }
    if (ending->lost) return Fail(Error("engineer: the relay connection was lost: " + ending->lost_why));
    return std::nullopt;
  };
  while (!accepted) {
    if (auto end = ended()) return *end;
    if (!joined && Clock::now() >= next_poll) {
      auto polled = poll();
      // A poll the engineer's stop cut short is that stop, not a failure.
      if (auto end = ended(); !polled && end) return *end;
      if (!polled) return Fail(polled.error());
      next_poll = Clock::now() + options.poll_interval;
      if (*polled) {
        joined = true;
        options.print(
            fmt::format("engineer: the customer's computer {} joined; waiting for them to allow (they have up to 60 s)",
                        ForTerminal(device_code)));
        deadline = std::max(deadline, Clock::now() + options.answer_wait);
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return Fail("engineer: the customer did not let you in: no answer within 60 s, or they declined");
    }
    const auto until = joined ? deadline : std::min(deadline, next_poll);
    auto got =
        (*allocation)->Accept(std::chrono::ceil<std::chrono::milliseconds>(until - now), ending->wait.get_token());
    if (!got) return Fail(got.error());
    accepted = std::move(*got);
  }

  // 5. The agent's "ok" line, then the live channel with the computer the portal vouches for as the
  // one that joined.
  auto stream = std::make_shared<RelayStream>(accepted->stream);
  {
    std::lock_guard lock(ending->channel_mu);
    ending->stream = stream;
  }
  if (ending->Over()) stream->Close();
  auto ok_line = ReadOkLine(*stream, options.step_timeout);
  if (auto end = ended(); !ok_line && end) return *end;
  if (!ok_line) return Fail(ok_line.error());
  options.print(ForTerminal(*ok_line));
  if (!ok_line->starts_with("{\"type\":\"ok\"")) return Fail("engineer: the agent did not admit the engineer");
  if (!joined) {
    // The agent came in between two polls.
    auto polled = poll();
    if (!polled) return Fail(polled.error());
    if (!*polled) return Fail("engineer: a connection came, but the portal knows of no computer that joined");
  }
  live::Settings settings;
  settings.handshake_timeout = options.step_timeout;
  const live::AgentExpectation expect{options.portal_public_key, device_code, *ok_line};
  auto channel = live::OpenChannel(stream, options.keys, nonce, expect, settings);
  if (auto end = ended(); !channel && end) return *end;
  if (!channel) return Fail(channel.error());
  {
    std::lock_guard lock(ending->channel_mu);
    ending->channel = &*channel;
  }
  // A stop or a loss that came during the handshake is acted on now.
  if (ending->Over()) channel->Close(live::EndReason::kNormal);

  // From here exactly as connect: the messages described, or the screen in the viewer page.
  bool ended_by_agent = false;
  Result<void> outcome;
  if (options.view) {
    LiveViewOptions view;
    view.url_file = options.url_file;
    view.print = options.print;
    view.interrupted = [ending] { return ending->Over(); };
    outcome = RunLiveView(*channel, view);
  } else {
    outcome = WatchChannel(*channel, options.watch, [&](const live::Message& m) {
      if (std::holds_alternative<live::End>(m)) ended_by_agent = true;
      options.print(DescribeMessage(m));
    });
  }
  {
    std::lock_guard lock(ending->channel_mu);
    ending->channel = nullptr;
    ending->stream.reset();
  }
  closer.request_stop();
  closer.join();

  std::lock_guard lock(ending->mu);
  if (ending->lost) {
    options.print("engineer: the session ended: the relay connection was lost");
    return Fail(Error("engineer: the relay connection was lost: " + ending->lost_why));
  }
  if (ending->stopped) {
    options.print("engineer: the session ended: you stopped it");
    return {};
  }
  if (!outcome) {
    // A relay that dies takes the data connection with it, and which of the two is noticed first
    // is a matter of timing: either way the engineer reads that the session ended.
    options.print("engineer: the session ended: the connection to the agent broke");
    return Fail(outcome.error());
  }
  options.print(ended_by_agent || options.view ? "engineer: the session ended" : "engineer: the watch is over");
  return {};
}

}  // namespace varnolt::engineer
