/*
 * Answers two independent questions: which local IPv4 address the system uses towards a given
 * target, and which directory database holds an image id. The first reads the address off a
 * connected UDP socket, the second tries the databases one by one.
 */
#include "services/local_lookups.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnica::services {

std::optional<std::string> detect_local_ip(const std::string& probe_address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Each step needs the one before it, and && stops at the first failure, so `result` stays empty
  // unless all succeed. The single close below then serves every outcome.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, probe_address.c_str(), &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    result = text;
  }
  ::close(fd);
  return result;
}

std::optional<std::int64_t> find_image_directory(db::Library& library, std::int64_t image_id) {
  for (const std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    // A failure here moves on to the next directory, so an empty answer does not prove that the
    // image exists nowhere.
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    auto found =
        (*conn)->query_value<std::int64_t>("SELECT id FROM images WHERE id = ?1 LIMIT 1", image_id);
    if (found && found->has_value()) return id;
  }
  return std::nullopt;
}

}  // namespace varnica::services
