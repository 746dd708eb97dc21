// The real program with add-ons installed through its own routes: an offline pip over the
// library stand-ins' wheels into venvs that see Debian's packages, a loopback model host,
// and the catalog's sidecar ports. For the Sidecar* suites (they hold the ports' lock).
#pragma once
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace varnica::test {

class SidecarProgram {
 public:
  // `model_host` answers the sidecars' model downloads; `extra` adds variables.
  explicit SidecarProgram(FakeUpstream::Responder model_host, const EnvList& extra = {});

  // POSTs with no time limit short of ten minutes (pip runs for a while): status and body.
  std::pair<int, nlohmann::json> post_long(const std::string& target, const std::string& body = "");
  // Polls until `done` holds, reading the program's output meanwhile; two minutes at most.
  void wait_until(const std::string& what, const std::function<bool()>& done);
  // Adds `folder` as a watched directory with the given JSON members; its id.
  std::int64_t watch(const std::filesystem::path& folder, const nlohmann::json& members);

  TempDir home;
  TempDir data;
  TempDir wheels;
  TempDir media;
  FakeUpstream models;
  const std::uint16_t port = free_loopback_port();
  HttpClient client{port};
  std::unique_ptr<ProgramRun> program;
};

}  // namespace varnica::test
