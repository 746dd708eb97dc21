// Python environments and package folders for the add-on tests: a venv over Debian's Python
// that sees its packages (FastAPI, uvicorn) — all a running sidecar needs — and wheels for an
// offline pip (PIP_NO_INDEX, PIP_FIND_LINKS). Blocking; one test thread.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::test {

// Makes `venv` with /usr/bin/python3, system site packages and no pip (about a second).
// Fails the test when it cannot.
void make_system_venv(const std::filesystem::path& venv);

// Writes a metadata-only wheel into `dir` for each "name:version[:requirement...]".
void write_wheels(const std::filesystem::path& dir, const std::vector<std::string>& specs);

// Stand-ins under the names whose Debian metadata the resolver refuses: FastAPI 0.92 asks
// for starlette < 0.26 (Debian has 0.26.1), watchgod reports 0.0.dev0 and httptools 0.1.1
// is older than uvicorn[standard] asks. Installed beside Debian's modules, they carry no
// code, so the imports still find Debian's.
std::vector<std::string> debian_fixup_wheels();

}  // namespace varnica::test
