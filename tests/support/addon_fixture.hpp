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

// Writes a wheel into `dir` for each "name:version[:item...]": an item is a requirement, or
// "pkg=<folder>" to pack that Python package folder (else the wheel holds metadata only).
void write_wheels(const std::filesystem::path& dir, const std::vector<std::string>& specs);

// Stand-ins under the names whose Debian metadata the resolver refuses: FastAPI 0.92 asks
// for starlette < 0.26 (Debian has 0.26.1), watchgod reports 0.0.dev0 and httptools 0.1.1
// is older than uvicorn[standard] asks. Installed beside Debian's modules, they carry no
// code, so the imports still find Debian's.
std::vector<std::string> debian_fixup_wheels();

// The model libraries of the age detector and the subtitle sidecar, as the stand-ins of the
// tests' add-on folder (onnxruntime, insightface, ultralytics, transformers, faster-whisper,
// pychromecast, async-upnp-client), an empty opencv-python-headless and aiohttp so that
// Debian's cv2 and aiohttp stay, and numpy.
std::vector<std::string> model_library_wheels();

// The add-on tests' library stand-ins (vapoursynth, vspipe, onnxruntime, ...).
std::filesystem::path standins_dir();

// The cast tests' receivers program (an SSDP responder and a fake DLNA renderer).
std::filesystem::path cast_receivers_script();

}  // namespace varnica::test
