/*
 * Builds a snapshot path from the process id and a random UUID, wraps it in a shared store and
 * exports the same path through the environment.
 */
#include "playback/svp_snapshot.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnica::playback {

namespace fs = std::filesystem;

fs::path new_svp_snapshot_root(const fs::path& temp_folder) {
  const auto uuid = boost::uuids::random_generator()();
  return temp_folder /
         fmt::format("varnica-svp-snapshots-{}-{}", ::getpid(), boost::uuids::to_string(uuid));
}

Result<std::shared_ptr<SvpSnapshotStore>> create_svp_snapshot_store() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto store = std::make_shared<SvpSnapshotStore>(SvpSnapshotStore{new_svp_snapshot_root(temp)});
  const std::string name(kSvpSnapshotRootEnv);
  // The 1 replaces a value inherited from the parent process. Changing the environment must not
  // race with other threads reading it, so call this before they start.
  if (::setenv(name.c_str(), store->root.c_str(), 1) != 0) {
    return Error::other(fmt::format("failed to set {} to {}: {}", name, store->root.string(),
                                    std::strerror(errno)));
  }
  return store;
}

}  // namespace varnica::playback
