// The HTTP client on Windows, over WinHTTP in asynchronous mode: a synchronous request ignores some
// of its time-outs and cannot be cut short from another thread. The calling thread drives every step
// and the status callback only reports, so a step that completes inside the call that started it
// never nests. On the deadline or on cancellation the call closes the request handle and returns at
// once: what the callbacks touch, and the body WinHTTP sends from, is shared with the handle and goes
// when WinHTTP reports the handle closing, its last callback.
#include "src/portal/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/base/text.h"
#include "src/platform/windows/wide.h"
#include "src/portal/winhttp_target.h"

namespace varnolt::portal {
namespace {

using platform::windows::Narrow;
using platform::windows::Widen;

constexpr DWORD kReadChunk = 64 * 1024;

// What the status callback reports: one step finished, or the exchange failed.
struct Event {
  enum Kind { kSent, kHeaders, kBodyRead, kFailed } kind;
  DWORD value = 0;  // bytes read for kBodyRead, the WinHTTP error for kFailed
};

// Shared by the calling thread and WinHTTP's callbacks. The request handle's context holds one
// reference, released on WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, so the exchange outlives every
// callback whichever side lets go last.
struct Exchange {
  explicit Exchange(std::string b) : body(std::move(b)) {}
  const std::string body;  // sent from here: WinHTTP may still read it after the call has returned
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Event> event;  // at most one step is outstanding at a time
  bool cancelled = false;
  std::vector<char> buffer = std::vector<char>(kReadChunk);  // WinHttpReadData writes here

  void Report(auto&& change) {
    std::lock_guard lock(mu);
    change();
    changed.notify_all();
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (holder == nullptr) return;
  Exchange& x = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      return x.Report([&] { x.event = Event{Event::kSent}; });
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      return x.Report([&] { x.event = Event{Event::kHeaders}; });
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      return x.Report([&] { x.event = Event{Event::kBodyRead, length}; });
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      return x.Report([&] { x.event = Event{Event::kFailed, error}; });
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;
      return;
  }
}

// The system's text for a WinHTTP or Windows error.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Narrow(std::wstring_view(text, n)) : "";
  LocalFree(text);
  out = std::string(base::TrimSpace(out));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? fmt::format("WinHTTP error {}", code) : out;
}

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The system's proxy settings; systems older than Windows 8.1 know only the configured default.
Handle OpenSession() {
  HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (s == nullptr) {
    s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                    WINHTTP_FLAG_ASYNC);
  }
  return Handle(s);
}

bool SetNumber(HINTERNET h, DWORD option, DWORD value) { return WinHttpSetOption(h, option, &value, sizeof value); }

// One request's handles. The request handle is closed by hand: its closing is the callbacks' end.
struct Opened {
  Handle session, connect;
  HINTERNET request = nullptr;
  DWORD_PTR context = 0;  // the value the callbacks get: a reference to the exchange
};

// Opens the request with its time-outs, no redirects and its headers, and hands it the exchange.
Result<Opened> OpenRequest(const WinHttpTarget& target, const HttpPost& post, DWORD timeout_ms,
                           const std::shared_ptr<Exchange>& x) {
  auto failed = [] { return Fail("portal: could not create an HTTP client: " + ErrorText(GetLastError())); };
  Opened o;
  o.session = OpenSession();
  if (!o.session) return failed();
  o.connect.reset(WinHttpConnect(o.session.get(), target.host.c_str(), target.port, 0));
  if (!o.connect) return failed();
  Handle req(WinHttpOpenRequest(o.connect.get(), L"POST", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return failed();

  const int t = static_cast<int>(timeout_ms);
  if (!WinHttpSetTimeouts(req.get(), t, t, t, t) ||
      !SetNumber(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, timeout_ms))
    return failed();
  // A 3xx is the answer, as on every other platform: the portal's address is never left.
  if (!SetNumber(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) return failed();
  for (const auto& [name, value] : post.headers) {
    std::wstring line = Widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(req.get(), line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD))
      return failed();
  }

  auto holder = std::make_unique<std::shared_ptr<Exchange>>(x);
  o.context = reinterpret_cast<DWORD_PTR>(holder.get());
  if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &o.context, sizeof o.context) ||
      WinHttpSetStatusCallback(req.get(), OnStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return failed();
  holder.release();  // from here the handle's closing releases it
  o.request = req.release();
  return o;
}

// The Content-Length the answer announced, if any.
std::optional<std::uint64_t> ContentLength(HINTERNET req) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  std::uint64_t n = 0;
  std::wstring_view digits(text, size / sizeof(wchar_t));
  if (digits.empty()) return std::nullopt;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return n;
}

}  // namespace

std::expected<HttpAnswer, HttpFailure> Post(const HttpPost& request) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  const DWORD timeout_ms = static_cast<DWORD>(std::clamp<long long>(budget, 1, INT_MAX));
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);

  auto target = ParseTarget(request.url);
  if (!target) return std::unexpected(HttpFailure{HttpStage::kBuild, target.error()});

  HttpAnswer answer;
  auto fail = [&](std::string detail) {
    // Once a status line has arrived the failure happened while the body was being read.
    HttpStage stage = answer.status != 0 ? HttpStage::kRead : HttpStage::kSend;
    return std::unexpected(
        HttpFailure{stage, Error(fmt::format("POST {}: {}", base::QuoteString(request.url), detail))});
  };
  auto timed_out = [&] {
    return fail(fmt::format("Operation timed out after {} milliseconds with {} bytes received", timeout_ms,
                            answer.body.size()));
  };
  // Wine reports a socket's receive time-out as such rather than as WinHTTP's own.
  auto failed = [&](DWORD error) {
    return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT ? timed_out() : fail(ErrorText(error));
  };
  if (request.cancel.stop_requested()) return fail("request cancelled");

  auto x = std::make_shared<Exchange>(request.body);
  auto opened = OpenRequest(*target, request, timeout_ms, x);
  if (!opened) return std::unexpected(HttpFailure{HttpStage::kBuild, opened.error()});
  HINTERNET req = opened->request;

  // Each step is started here; its end comes back as an event, or the deadline or a cancel does.
  std::stop_callback on_cancel(request.cancel, [&] { x->Report([&] { x->cancelled = true; }); });
  const DWORD body_size = static_cast<DWORD>(x->body.size());
  std::optional<std::uint64_t> announced;  // the body's Content-Length
  std::optional<std::expected<HttpAnswer, HttpFailure>> outcome;
  bool started = WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(x->body.data()), body_size,
                                    body_size, opened->context) != FALSE;
  if (!started) outcome = failed(GetLastError());
  while (!outcome) {
    std::unique_lock lock(x->mu);
    if (!x->changed.wait_until(lock, deadline, [&] { return x->event || x->cancelled; })) {
      outcome = timed_out();
      break;
    }
    if (x->cancelled) {
      outcome = fail("request cancelled");
      break;
    }
    Event event = *std::exchange(x->event, std::nullopt);
    lock.unlock();  // a step may report from inside the call that starts it

    bool ok = true, read_next = true;
    switch (event.kind) {
      case Event::kSent:
        ok = WinHttpReceiveResponse(req, nullptr);
        read_next = false;
        break;
      case Event::kHeaders: {
        DWORD status = 0, size = sizeof status;
        ok = WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        answer.status = static_cast<long>(status);
        announced = ContentLength(req);
        break;
      }
      case Event::kBodyRead: {
        std::size_t room = request.max_body - answer.body.size();
        answer.body.append(x->buffer.data(), std::min<std::size_t>(event.value, room));
        if (event.value > room) answer.truncated = true;  // the rest is deliberately never read
        if (event.value == 0 && announced && *announced > answer.body.size()) {
          // WinHTTP takes a connection that ends early for the end of the body.
          outcome =
              fail(fmt::format("transfer closed with {} bytes remaining to read", *announced - answer.body.size()));
        } else if (event.value == 0 || answer.truncated) {
          outcome = std::move(answer);
        }
        break;
      }
      case Event::kFailed:
        outcome = failed(event.value);
        break;
    }
    if (!outcome && ok && read_next) {
      // One byte more than the room left tells a body that fits from one that does not.
      std::size_t room = request.max_body - answer.body.size();
      DWORD want = room < kReadChunk ? static_cast<DWORD>(room + 1) : kReadChunk;
      ok = WinHttpReadData(req, x->buffer.data(), want, nullptr);
    }
    if (!ok && !outcome) outcome = failed(GetLastError());
  }

  // Closing ends the outstanding step, if any. Under Wine a step that is receiving ends only when its
  // own time-out (the same budget) runs out, so the call does not wait for the handle's closing: the
  // handle's reference keeps the exchange alive until then.
  WinHttpCloseHandle(req);
  return std::move(*outcome);
}

}  // namespace varnolt::portal
