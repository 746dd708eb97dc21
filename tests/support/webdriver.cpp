#include "support/webdriver.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace varnica::test {
namespace {

using nlohmann::json;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

WebDriverSession::WebDriverSession(const EnvList& env, std::vector<std::string> args)
    : port_(free_loopback_port()),
      driver_("/usr/bin/WebKitWebDriver", {"--port=" + std::to_string(port_)}, env) {
  // The driver takes a moment to listen; it has no line that says so.
  driver_.wait_until("WebKitWebDriver listening on port " + std::to_string(port_), [&] {
    if (!driver_.running()) throw std::runtime_error("WebKitWebDriver ended");
    return accepts(port_);
  });
  args.insert(args.begin(), "--automation");
  const json options = {{"binary", program_path().string()}, {"args", args}};
  // The driver's own limits end a script or a page load that never finishes with its own
  // error, before the client's limit cuts the request (its default page load limit is five
  // minutes).
  const json timeouts = {{"script", 30'000}, {"pageLoad", 45'000}};
  const json created = command(
      "POST", "/session",
      {{"capabilities",
        {{"alwaysMatch", {{"webkitgtk:browserOptions", options}, {"timeouts", timeouts}}}}}});
  if (!created.contains("sessionId"))
    throw std::runtime_error("no WebDriver session: " + created.dump());
  session_ = created["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty() && ::kill(driver_.pid(), 0) == 0) {
    try {
      HttpClient(port_).del("/session/" + session_);
    } catch (...) {
    }
  }
}

json WebDriverSession::command(const std::string& method, const std::string& path,
                               const json& body) {
  // WebKitWebDriver never closes a connection its client has closed: each one it kept open
  // held a descriptor, and a test polling the page ran the driver out of them, after which
  // it answered nothing. Asked to close, it closes its side after the answer.
  const HttpResponse r =
      HttpClient(port_).request(method, path, body.is_null() ? "" : body.dump(),
                                {{"Content-Type", "application/json"}, {"Connection", "close"}});
  driver_.drain();
  const json answer = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !answer.is_object() || !answer.contains("value"))
    throw std::runtime_error("WebDriver " + path + " " + body.dump() + " answered " +
                             std::to_string(r.status) + ": " + r.body);
  return answer["value"];
}

pid_t WebDriverSession::program_pid() const {
  const std::string id = std::to_string(driver_.pid());
  std::ifstream children("/proc/" + id + "/task/" + id + "/children");
  pid_t pid = -1;
  children >> pid;
  return pid;
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  return command("POST", "/session/" + session_ + "/execute/sync",
                 {{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  return command("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", args}});
}

void WebDriverSession::navigate(const std::string& url) {
  command("POST", "/session/" + session_ + "/url", {{"url", url}});
}

}  // namespace varnica::test
