#include "routes/network/routes.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnica::routes::network {
using nlohmann::json;

namespace {

// Nothing when a listener opens on 0.0.0.0:port (it is closed at once), else the failure.
std::optional<std::string> try_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("{} (os error {})", std::strerror(errno), errno);
  // As any server would bind: a port left in TIME_WAIT by a closed connection is free.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  std::optional<std::string> failure;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    failure = fmt::format("{} (os error {})", std::strerror(errno), errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace

AppResult<http::Response> test_port(const http::Request& request, app::AppState&) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto port = optional_u16(*fields, "port");
  if (!port) return port.error();
  if (!*port) return http::json_shape_refusal("missing field `port`");
  const auto failure = try_listen(**port);
  return http::json_response(
      {{"available", !failure}, {"error", failure ? json(*failure) : json()}, {"port", **port}});
}

}  // namespace varnica::routes::network
