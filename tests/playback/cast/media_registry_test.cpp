// The cast media registry: ids of the UUID form only, removal by media URL, the idle expiry,
// and which peer may fetch an entry.
#include "playback/cast/media_registry.hpp"

#include <gtest/gtest.h>

namespace varnica::playback::cast {
namespace {

constexpr const char* kId = "0b9e7c52-3f7e-4a55-9d3c-5d2f1c0b7a10";

TEST(CastMediaRegistry, LooksUpOnlyUuidsAndForgetsByMediaUrl) {
  CastMediaRegistry registry;
  registry.insert(kId, {"/m/a.mp4", "10.0.0.7"});
  EXPECT_EQ(registry.lookup(kId)->path, "/m/a.mp4");
  for (const char* other :
       {"0B9E7C52-3F7E-4A55-9D3C-5D2F1C0B7A10", "0b9e7c52-3f7e-1a55-9d3c-5d2f1c0b7a10",
        "../0b9e7c52-3f7e-4a55-9d3c-5d2f1c0b7a1", ""}) {
    EXPECT_FALSE(registry.lookup(other)) << other;
  }
  // HLS addresses and addresses without a segment after the id change nothing.
  for (const char* kept : {"http://h/api/settings/transcode/stream/x/playlist.m3u8",
                           "http://h/api/cast-media/0b9e7c52-3f7e-4a55-9d3c-5d2f1c0b7a10",
                           "http://h/api/cast-media/not-a-uuid/file/media.mp4"}) {
    registry.unregister(kept);
    EXPECT_EQ(registry.size(), 1u) << kept;
  }
  registry.unregister(std::string("http://h:1/api/cast-media/") + kId + "/file/media.mp4");
  EXPECT_FALSE(registry.lookup(kId));
}

TEST(CastMediaRegistry, AnEntryNobodyFetchesExpires) {
  using namespace std::chrono_literals;
  auto now = CastMediaRegistry::Clock::time_point{};
  CastMediaRegistry registry(6h, [&] { return now; });
  registry.insert(kId, {"/m/a.mp4", "10.0.0.7"});
  now += 5h;
  ASSERT_TRUE(registry.lookup(kId));  // a fetch: the six hours start again
  now += 6h;
  ASSERT_TRUE(registry.lookup(kId));
  now += 6h + 1ms;
  EXPECT_FALSE(registry.lookup(kId));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(CastMediaRegistry, OnlyTheReceiverMayFetch) {
  struct Case {
    const char* receiver;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", true},
      {"192.168.1.20", "192.168.1.21", false},
      {"192.168.1.20", "::ffff:192.168.1.20", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"fe80::1", "fe80:0:0::1", true},
      {"tv.local", "192.168.1.21", true},
      {"", "10.1.2.3", true},
      {"tv.local", "8.8.8.8", false},
      {"192.168.1.20", "not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receiver_may_fetch(c.receiver, c.peer), c.allowed) << c.receiver << " " << c.peer;
  }
}

}  // namespace
}  // namespace varnica::playback::cast
