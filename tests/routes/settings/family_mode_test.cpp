// Family mode through the real server: configure, lock (the image list follows), the PIN
// and its lock-out schedule on a manual clock, and the limiter's own rules.
#include "app/settings.hpp"
#include "app/state.hpp"
#include "routes/settings/pin_hash.hpp"
#include "routes/settings/routes.hpp"
#include "services/pin_unlock_limiter.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/manual_clock.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <thread>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FamilyMode : public ::testing::Test {
 protected:
  FamilyMode() : server_(options()) {}

  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& s) { s.clock = &clock_; };
    return o;
  }

  test::HttpResponse post(const std::string& target, const std::string& body = "{}") {
    return server_.client().post(target, body);
  }
  json status() { return server_.client().get("/api/settings/family-mode").json(); }
  test::HttpResponse unlock(const std::string& pin) {
    return post("/api/settings/family-mode/unlock", json{{"pin", pin}}.dump());
  }
  // The unlock route called as a client at `ip`.
  std::uint16_t unlock_from(const std::string& ip, const std::string& pin) {
    http::Request request;
    request.method = http::Method::Post;
    request.headers.set("content-type", "application/json");
    request.body = json{{"pin", pin}}.dump();
    request.peer_ip = ip;
    auto r = unlock_family_mode(request, server_.state());
    return r ? r->status : r.error().status();
  }
  void set_pin(const std::string& pin) {
    ASSERT_EQ(post("/api/settings/family-mode", json{{"pin", pin}}.dump()).status, 200);
  }

  test::ManualClock clock_;
  test::AppTestServer server_;
};

TEST_F(FamilyMode, ConfigureLockAndUnlockHideNonFamilySafeImages) {
  EXPECT_EQ(
      status(),
      json::parse(
          R"({"auto_lock_on_start":true,"enabled":false,"has_pin":false,"is_locked":false})"));
  auto conn = server_.state().libraries.primary()->pool->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->get().exec("INSERT INTO watch_directories (id, path, family_safe) VALUES (1, '/safe', "
                       "1), (2, '/adult', 0)"));
  for (std::int64_t dir : {1, 2}) {
    auto pool = server_.state().libraries.primary()->directory_dbs.create_directory_pool(dir);
    ASSERT_TRUE(pool);
    auto dconn = (*pool)->get();
    ASSERT_TRUE(dconn->get().exec(
        "INSERT INTO images (id, filename, original_filename, file_hash, width, height) VALUES "
        "(1, 'f', 'a.png', 'h" +
        std::to_string(dir) +
        "', 10, 10);"
        "INSERT INTO image_files (image_id, original_path, file_extension, file_status) VALUES "
        "(1, '/x/a.png', 'png', 'available');"));
  }
  auto total = [&] { return server_.client().get("/api/images").json()["total"]; };
  EXPECT_EQ(total(), 2);

  auto events = server_.state().events->library.subscribe();
  // Locking needs neither the mode enabled nor a PIN; unlocking then needs a PIN.
  EXPECT_EQ(post("/api/settings/family-mode/lock").json(),
            json::parse(R"({"is_locked":true,"success":true})"));
  EXPECT_EQ(status()["is_locked"], true);
  EXPECT_EQ(total(), 1);
  auto r = unlock("1234");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "No PIN has been configured for family mode");

  // PIN rules: refused PINs store nothing, even beside valid members.
  const std::string before = test::read_file(server_.data_dir() / "settings.json");
  r = post("/api/settings/family-mode", R"({"pin":"abc","enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "PIN must be at least 4 characters");
  EXPECT_EQ(test::read_file(server_.data_dir() / "settings.json"), before);
  r = post("/api/settings/family-mode", R"({"pin":"2468","enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"auto_lock_on_start":true,"enabled":true})"));
  const json stored = app::load_settings_file(server_.data_dir())["family_mode"];
  EXPECT_TRUE(stored["pin_hash"].get<std::string>().starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(status()["has_pin"], true);
  EXPECT_FALSE(server_.client().get("/api/settings").json()["family_mode"].contains("pin_hash"));

  EXPECT_EQ(unlock("1111").status, 403);
  r = unlock("2468");
  EXPECT_EQ(r.json(), json::parse(R"({"is_locked":false,"success":true})"));
  EXPECT_EQ(total(), 2);

  // Switching the mode off clears the lock and tells the interface.
  post("/api/settings/family-mode/lock");
  ASSERT_EQ(post("/api/settings/family-mode", R"({"enabled":false})").status, 200);
  EXPECT_EQ(status()["is_locked"], false);
  std::vector<bool> published;
  for (auto m = events.try_receive(); m.kind == services::Subscription::Received::Kind::Message;
       m = events.try_receive()) {
    const json e = json::parse(*m.text);
    EXPECT_EQ(e["type"], "family_mode");
    published.push_back(e["data"]["is_locked"].get<bool>());
  }
  EXPECT_EQ(published, (std::vector<bool>{true, false, true, false}));
}

TEST_F(FamilyMode, ConfigureIsLocalHostOnlyAndEmptyHashIsAServerFault) {
  http::Request request;
  request.method = http::Method::Post;
  request.headers.set("content-type", "application/json");
  request.body = R"({"enabled":false})";
  request.peer_ip = "192.168.1.20";
  auto refused = configure_family_mode(request, server_.state());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_EQ(refused.error().message(),
            "Family mode configuration is only accessible from localhost");

  ASSERT_TRUE(app::update_settings_file(server_.data_dir(), [](json& s) -> Result<bool> {
    s["family_mode"] = {{"pin_hash", ""}};
    return true;
  }));
  EXPECT_EQ(status()["has_pin"], false);
  auto r = unlock("1234");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Invalid stored hash: password hash string is empty");
  // Not counted as a guess.
  EXPECT_FALSE(server_.state().pin_unlock_limiter.retry_after("127.0.0.1", clock_.steady_now()));
}

TEST_F(FamilyMode, WrongPinsLockOutOnADoublingScheduleUntilTheRightOne) {
  set_pin("2468");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(unlock("0000").status, 403) << i;
  clock_.advance(1ms);
  auto r = unlock("2468");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["detail"], "Too many incorrect PIN attempts. Try again in 15 seconds.");
  // Another address is not held back.
  EXPECT_EQ(unlock_from("127.0.0.2", "0000"), 403);

  clock_.advance(15s);
  EXPECT_EQ(unlock("0000").status, 403);
  clock_.advance(1ms);
  EXPECT_EQ(unlock("0000").json()["detail"],
            "Too many incorrect PIN attempts. Try again in 30 seconds.");
  clock_.advance(30s);
  EXPECT_EQ(unlock("2468").status, 200);
  // The count starts again from zero.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(unlock("0000").status, 403) << i;
  EXPECT_EQ(unlock("2468").status, 200);
}

TEST_F(FamilyMode, ParallelWrongPinsAreCountedOneByOne) {
  set_pin("2468");
  constexpr int kGuesses = 10;
  std::vector<std::uint16_t> statuses(kGuesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] { statuses[i] = unlock_from("10.0.0.9", "0000"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 6);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 6);
}

// A peer that changes its address each guess meets the window of all addresses off this
// machine: after 20 wrong PINs in 15 minutes every such address waits, while the owner on
// this machine still unlocks with the right PIN and is held to its own limit only.
TEST_F(FamilyMode, WrongPinsFromManyAddressesFillOneWindowForAllButTheHost) {
  set_pin("2468");
  ASSERT_EQ(post("/api/settings/family-mode/lock").status, 200);
  std::vector<std::uint16_t> statuses;
  for (int i = 1; i <= 25; ++i) {
    statuses.push_back(unlock_from("192.168.7." + std::to_string(i), "0000"));
    clock_.advance(10s);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 20);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
  EXPECT_EQ(unlock_from("192.168.8.1", "2468"), 429);
  EXPECT_EQ(unlock_from("::ffff:10.9.9.9", "2468"), 429);

  // The host unlocks; its own wrong PINs neither meet the window nor add to it.
  EXPECT_EQ(unlock("2468").status, 200);
  EXPECT_FALSE(status()["is_locked"].get<bool>());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(unlock_from("::1", "0000"), 403) << i;
  EXPECT_EQ(unlock_from("::1", "0000"), 403);  // the sixth: its own lock-out begins
  EXPECT_EQ(unlock_from("::1", "2468"), 429);
  EXPECT_EQ(unlock_from("127.0.0.1", "2468"), 200);

  // Once the oldest failure has aged out (900 s after it came), one more guess may come in.
  EXPECT_EQ(unlock_from("192.168.8.1", "2468"), 429);
  clock_.advance(651s);
  EXPECT_EQ(unlock_from("192.168.8.2", "2468"), 200);
}

TEST(PinUnlockLimiter, AddressesCountByTheirNetworkOfOneDevice) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"not an address", "not an address"}};
  for (const auto& [ip, key] : keys) EXPECT_EQ(services::PinUnlockLimiter::key_of(ip), key) << ip;

  // Six wrong PINs from six addresses of one /64 lock that network out, not its neighbour.
  services::PinUnlockLimiter limiter;
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 1; i <= 6; ++i)
    EXPECT_FALSE(limiter.reserve_attempt("2001:db8:1:2::" + std::to_string(i), now)) << i;
  // 15 s left, rounded down, plus one.
  EXPECT_EQ(limiter.retry_after("2001:db8:1:2:ffff::9", now), 16);
  EXPECT_FALSE(limiter.retry_after("2001:db8:1:3::1", now));
  // A right PIN takes its own attempt back out of the shared window.
  for (int i = 0; i < 13; ++i)
    ASSERT_FALSE(limiter.reserve_attempt("10.0.0." + std::to_string(i), now));
  ASSERT_FALSE(limiter.reserve_attempt("10.1.0.1", now));  // the 20th
  EXPECT_EQ(limiter.retry_after("10.1.0.2", now), 901);
  limiter.clear_unlock_attempts("10.1.0.1", now);
  EXPECT_FALSE(limiter.retry_after("10.1.0.2", now));
}

TEST(PinUnlockLimiter, LockoutSchedule) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> table = {
      {1, 0},   {5, 0},    {6, 15},   {7, 30},   {8, 60},
      {9, 120}, {10, 240}, {11, 480}, {12, 900}, {40, 900}};
  for (const auto& [attempts, seconds] : table) {
    const auto lockout = services::PinUnlockLimiter::lockout_after(attempts);
    EXPECT_EQ(lockout ? lockout->count() : 0, seconds) << attempts;
  }
}

TEST(PinHash, ParsesAndVerifiesPhcStrings) {
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"", "password hash string is empty"},
      {"argon2id$v=19", "password hash string must begin with '$'"},
      {"$scrypt$ln=1$abc$def", "unsupported algorithm: scrypt"},
      {"$argon2id$v=19$m=1,t=1$c2FsdA$aGFzaA", "missing parameters"},
      {"$argon2id$v=19$m=1,t=1,p=1$c2FsdA", "password hash string has the wrong number of fields"},
      {"$argon2id$v=19$m=1,t=1,p=1$c2F%dA$aGFzaA", "invalid salt"}};
  for (const auto& [text, why] : invalid) EXPECT_EQ(check_phc_string(text), why) << text;

  // A hash made with other parameters and another variant still verifies.
  char encoded[128];
  const char salt[] = "0123456789abcdef";
  ASSERT_EQ(argon2i_hash_encoded(1, 1024, 1, "1234", 4, salt, 16, 16, encoded, sizeof encoded),
            ARGON2_OK);
  EXPECT_FALSE(check_phc_string(encoded));
  EXPECT_TRUE(verify_pin("1234", encoded));
  EXPECT_FALSE(verify_pin("1235", encoded));
  auto made = hash_pin("pässword");
  ASSERT_TRUE(made);
  EXPECT_TRUE(verify_pin("pässword", *made));
  EXPECT_NE(*made, *hash_pin("pässword"));
}

}  // namespace
}  // namespace varnica::routes::settings
