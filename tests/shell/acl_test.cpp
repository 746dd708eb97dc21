#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace varnica::shell {
namespace {

TEST(Acl, OnlyTheOwnOriginsPagesMayCall) {
  struct Case {
    const char* page;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:8790/", true},
           {"http://127.0.0.1:8790", true},
           {"http://127.0.0.1:8790/watch/3?x=1", true},
           {"http://127.0.0.1:87901/", false},
           {"http://127.0.0.1:8791/", false},
           {"http://127.0.0.1:8790.evil.example/", false},
           {"http://127.0.0.1:8790@evil.example/", false},
           {"http://localhost:8790/", false},
           {"https://127.0.0.1:8790/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_own_origin_page(c.page, 8790), c.allowed) << c.page;
  }
}

// The proxy under /remote relays another server's documents on the same origin: they never
// speak for the program.
TEST(Acl, DocumentsRelayedUnderRemoteAreNotTheApps) {
  struct Case {
    const char* page;
    bool app;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:8790/", true},
           {"http://127.0.0.1:8790/settings?tab=network", true},
           {"http://127.0.0.1:8790/remotes", true},
           {"http://127.0.0.1:8790/gallery/remote/x", true},
           {"http://127.0.0.1:8790/remote", false},
           {"http://127.0.0.1:8790/remote/", false},
           {"http://127.0.0.1:8790/remote/index.html", false},
           {"http://127.0.0.1:8790/remote?x", false},
           {"http://127.0.0.1:8790//remote/a", false},
           {"http://127.0.0.1:8790/./remote/a", false},
           {"http://127.0.0.1:8790/%72emote/a", false},
           {"http://127.0.0.1:8790/REMOTE/a", false},
           {"http://127.0.0.1:8791/", false},
       }) {
    EXPECT_EQ(is_app_document(c.page, 8790), c.app) << c.page;
  }
}

TEST(Acl, GrantsAllowTheTitleBarButNoWindowChanges) {
  for (const char* granted :
       {"plugin:window|close", "plugin:window|start_dragging", "plugin:window|is_maximized",
        "plugin:shell|open", "plugin:http|fetch", "plugin:dialog|open"})
    EXPECT_TRUE(plugin_command_granted(granted)) << granted;
  for (const char* refused :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:shell|execute",
        "plugin:clipboard-manager|read_text", "plugin:log|log", "plugin:window|Close",
        "window|close", "plugin:window", "get_app_version"})
    EXPECT_FALSE(plugin_command_granted(refused)) << refused;
}

}  // namespace
}  // namespace varnica::shell
