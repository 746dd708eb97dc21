// The cast media registry: the files that cast plays registered for their receivers, by media
// id, for GET /api/cast-media/{media_id}/file/{name}. In memory only; every member may be
// called from any thread (one mutex, held for one insert, removal or lookup).
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::playback::cast {

struct CastMediaEntry {
  std::string path;  // the canonical path of the file
  // The receiver's address as the add-on listed it; only that peer is served. An address
  // that is no IP literal (or none) lets local-network peers fetch instead.
  std::string receiver_ip;
};

class CastMediaRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // An entry that nobody fetched for `idle_limit` is dropped at its next lookup.
  // `now` replaces the clock (tests).
  explicit CastMediaRegistry(std::chrono::milliseconds idle_limit = std::chrono::hours(6),
                             std::function<Clock::time_point()> now = Clock::now)
      : idle_limit_(idle_limit), now_(std::move(now)) {}

  void insert(const std::string& media_id, CastMediaEntry entry);
  // The entry of `media_id` (a version 4 UUID in lower-case hyphenated form; any other text
  // finds nothing), counting as a fetch.
  std::optional<CastMediaEntry> lookup(std::string_view media_id);
  // Removes the id that follows the first "/api/cast-media/" of `media_url` up to the next
  // "/"; any other URL (an HLS address) changes nothing.
  void unregister(std::string_view media_url);
  std::size_t size() const;

 private:
  struct Slot {
    CastMediaEntry entry;
    Clock::time_point last_fetch;
  };
  const std::chrono::milliseconds idle_limit_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> entries_;
};

// Whether `text` is a version 4 UUID in lower-case hyphenated form.
bool is_uuid_v4(std::string_view text);

// Whether `peer_ip` may fetch an entry registered for `receiver_ip`: the same address (an
// IPv4-mapped IPv6 peer counts as its IPv4 form); for a receiver without an IP literal, any
// peer of this machine or the local network.
bool receiver_may_fetch(std::string_view receiver_ip, std::string_view peer_ip);

}  // namespace varnica::playback::cast
