/*
 * Learns the local IPv4 address by connecting a UDP socket, which only makes the system pick a
 * route and source address, and reading that address back.
 */
#include "services/local_ip.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace varnica::services {

std::optional<std::string> detect_local_ip(const std::string& probe_address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address target = ip::make_address(probe_address, ec);
  // An IPv6 target would not fit the IPv4 socket opened below.
  if (ec || !target.is_v4()) return std::nullopt;
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  socket.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  socket.connect(ip::udp::endpoint(target, 80), ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4() || local.address().is_unspecified()) return std::nullopt;
  return local.address().to_string();
}

}  // namespace varnica::services
