/*
 * Keeps the files offered to cast receivers under random ids and decides which peer may fetch
 * them. An entry is inserted before its URL is given out, renewed by each successful lookup, and
 * removed by unregister or by a lookup that finds it idle too long. No timer runs, so an idle
 * entry stays in memory until one of those happens.
 */
#include "playback/cast/media_registry.hpp"

#include "services/access/zones.hpp"

#include <arpa/inet.h>

#include <array>

namespace varnica::playback::cast {
namespace {

// Has to match the path in the URLs that CastService::prepare_stream builds, or unregister finds
// no id in them.
constexpr std::string_view kCastMediaPrefix = "/api/cast-media/";

// The address in a canonical text form (IPv4-mapped IPv6 as IPv4); nothing when `text` is no
// IP literal.
std::optional<std::string> canonical_ip(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    return std::string(inet_ntop(AF_INET, bytes.data(), out.data(), out.size()));
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped address is ten zero bytes, two 0xff bytes and then the IPv4 address in bytes 12 to
  // 15.
  if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
    return std::string(inet_ntop(AF_INET, bytes.data() + 12, out.data(), out.size()));
  }
  return std::string(inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()));
}

}  // namespace

bool is_uuid_v4(std::string_view text) {
  // Checked first, so the fixed positions below exist.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit, position 19 the variant.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool receiver_may_fetch(std::string_view receiver_ip, std::string_view peer_ip) {
  const auto peer = canonical_ip(peer_ip);
  if (!peer) return false;
  // A receiver with a readable address is matched exactly; the zone rule below is no second chance
  // for other peers.
  if (const auto receiver = canonical_ip(receiver_ip)) return *receiver == *peer;
  return services::access::classify_client_zone(*peer) != services::access::ClientZone::Public;
}

void CastMediaRegistry::insert(const std::string& media_id, CastMediaEntry entry) {
  std::lock_guard lock(mutex_);
  // Idle time counts from registration, and an id already present is replaced.
  entries_[media_id] = Slot{std::move(entry), now_()};
}

std::optional<CastMediaEntry> CastMediaRegistry::lookup(std::string_view media_id) {
  if (!is_uuid_v4(media_id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(media_id);
  if (it == entries_.end()) return std::nullopt;
  const auto now = now_();
  // An entry idle for exactly the limit is still served.
  if (now - it->second.last_fetch > idle_limit_) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.last_fetch = now;
  return it->second.entry;
}

void CastMediaRegistry::unregister(std::string_view media_url) {
  const auto at = media_url.find(kCastMediaPrefix);
  if (at == std::string_view::npos) return;
  const std::string_view rest = media_url.substr(at + kCastMediaPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  std::lock_guard lock(mutex_);
  // Erased through the iterator, so the string_view needs no copy to a std::string.
  if (const auto it = entries_.find(rest.substr(0, slash)); it != entries_.end())
    entries_.erase(it);
}

std::size_t CastMediaRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varnica::playback::cast
