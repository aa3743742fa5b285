// Making room at the window's connection cap: the choice of which connection closes so that a
// newcomer can be served. A template over the connection type, so that the rule can be tried with
// connections whose claims fail on purpose.
#pragma once

#include <concepts>
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

namespace varnolt::ui {

// What a connection tells the chooser: IdleSince() is the steady-clock count at which it began to
// wait, kBusy while it serves a request, kEvicted once chosen; ClaimForRoom(since) marks it chosen,
// and fails when it began a request after `since`.
template <class Conn>
concept RoomConnection = requires(Conn c, typename Conn::Rep since) {
  { c.IdleSince() } -> std::same_as<typename Conn::Rep>;
  { c.ClaimForRoom(since) } -> std::same_as<bool>;
};

enum class Room { kFree, kMade, kNone };

// Called under the lock that guards live. Every reference taken to a connection is moved into
// keep, never dropped here: the last reference to a connection ends it, and its end takes that
// lock again. The caller lets keep go after unlocking. kMade: *victim was claimed and must be
// closed (after unlocking too); kNone: every connection is busy.
template <RoomConnection Conn>
Room MakeRoom(const std::list<std::weak_ptr<Conn>>& live, std::size_t cap, typename Conn::Rep evicted,
              std::vector<std::shared_ptr<Conn>>& keep, std::shared_ptr<Conn>& victim) {
  if (live.size() < cap) return Room::kFree;
  // A claim fails only when its connection began a request since the scan; scan again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    victim.reset();  // still held in keep
    std::size_t leaving = 0;
    typename Conn::Rep oldest = 0;
    for (const auto& w : live) {
      auto other = w.lock();
      const auto since = other ? other->IdleSince() : evicted;
      if (since == evicted) {
        ++leaving;  // closed for room already, or ending now
      } else if (since >= 0 && (!victim || since < oldest)) {
        victim = other;
        oldest = since;
      }
      if (other) keep.push_back(std::move(other));
    }
    if (live.size() - leaving < cap) {
      victim.reset();
      return Room::kFree;
    }
    if (!victim) return Room::kNone;
    if (victim->ClaimForRoom(oldest)) return Room::kMade;
  }
  victim.reset();
  return Room::kNone;
}

}  // namespace varnolt::ui
