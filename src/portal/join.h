// The join: the support code the customer typed, sent with the machine identity to the portal, and
// the signed answer condensed into an Outcome. Every failure is an outcome; details go to the log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/logger.h"
#include "src/portal/live_offer.h"

namespace varnolt::portal {

// Why a join was not accepted; the window and the page key on these texts.
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kUntrusted = "untrusted";
inline constexpr std::string_view kUnreachable = "unreachable";

inline constexpr std::string_view kMsgTypeCode = "Type the code your engineer read out.";
inline constexpr std::string_view kMsgRefusedDefault = "That code cannot be used. Ask your engineer for a fresh one.";
inline constexpr std::string_view kMsgUnverified =
    "ZORV's answer could not be verified, so it was not trusted. Try again in a moment; if it keeps happening, "
    "tell your engineer.";
inline constexpr std::string_view kMsgNotUnderstood =
    "ZORV answered in a way this version of the program does not understand. Ask your engineer for the latest "
    "version.";
inline constexpr std::string_view kMsgUnreachable =
    "Could not reach ZORV. Check the internet connection and try again.";

// The whole of a join answer is read into memory, at most this much of it.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;

struct Outcome {
  bool ok = false;
  std::string reason;  // kRefused, kUntrusted or kUnreachable; empty when OK
  std::string message;
  std::string code;
  std::string case_number;
  std::string session_id;
  std::string company;
  std::string capability;
  // The engineer is waiting on a relay for this session: how to reach them (live_offer.h). Absent
  // when the portal offered none; live_error says why when it offered one that could not be read.
  std::optional<LiveOffer> live;
  std::string live_error;
};

// Removes every Unicode White_Space character and every hyphen-minus; nothing else changes.
std::string NormalizeCode(std::string_view code);
// "control" when the text, trimmed, is "control" in any letter case; "view" for anything else.
std::string NormalizeCapability(std::string_view text);

struct Client {
  std::string portal_url;
  std::string public_key_b64;
  std::string machine_id;
  std::chrono::nanoseconds http_timeout{0};  // zero or less: 20 seconds
  Logger* logger = nullptr;                  // absent: nothing is logged

  // Blocks for at most about the time-out; returns early when ctx is stopped.
  Outcome Join(std::stop_token ctx, std::string_view case_number, std::string_view code) const;

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger != nullptr) logger->Printf(format, std::forward<Args>(args)...);
  }
};

}  // namespace varnolt::portal
