// The Auto Tagger's test machine for the C++ tests: the stand-in runtime and test model of
// the sidecar's Python tests (tests/addons/python/auto_tagger), put into a venv or into
// wheels for an offline pip, and the tags that model gives a solid picture. Blocking; one
// test thread.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varnica::addons {
class AddonManager;
}

namespace varnica::test {

// An add-on manager of `data_dir` as the program builds it (the settings file's section for
// the tagger), whose sidecars listen on `port`.
std::shared_ptr<addons::AddonManager> tagger_test_manager(const std::filesystem::path& data_dir,
                                                          std::uint16_t port);

// Writes the test model (model.onnx, selected_tags.csv) into `folder`.
void write_tagger_model(const std::filesystem::path& folder);

// Makes the Auto Tagger's venv in `data_dir` over Debian's Python with the stand-in runtime
// installed as the distribution "onnxruntime" 1.23.2, records its verified "cpu" deployment,
// and puts the test model where the sidecar looks for "vit-v3".
void prepare_tagger_addon(const std::filesystem::path& data_dir);

// Wheels for the Auto Tagger's packages: onnxruntime and onnxruntime-gpu 1.23.2 carrying
// the stand-in, the nvidia libraries, huggingface-hub 1.18.0 and Debian's fix-ups.
void write_tagger_wheels(const std::filesystem::path& dir);

// The tag names the test model answers for a picture whose every pixel is `rgb`, in answer
// order (general tags, then character tags, by confidence).
std::vector<std::string> expected_tagger_tags(std::array<int, 3> rgb, double general = 0.35,
                                              double character = 0.75);

}  // namespace varnica::test
