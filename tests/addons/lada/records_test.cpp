/*
 * Pins down the text forms of the LADA readiness and deployment records and the rules for reading
 * them back. Readiness is checked in its compact and its file form, and the deployment byte for
 * byte; then a valid deployment is altered one way at a time to show which changes the reader
 * accepts and which error it gives. The last test reads the backend preference from settings.json,
 * where unusable input leads to Auto rather than to an error.
 */
#include "addons/lada/deployment.hpp"

#include "support/lada_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::addons::lada {
namespace {

using S = LadaReadinessStatus;

TEST(LadaReadinessRecord, JsonFormsAndNames) {
  LadaReadiness r = LadaReadiness::of(S::RuntimeFailure, std::nullopt, LadaBackendPreference::Xpu);
  // Absent values are written as null, not left out, and the keys come out in alphabetical order.
  EXPECT_EQ(serialize_lada_readiness(r).dump(),
            R"({"active_backend":null,"configured_backend":"xpu","probe_evidence":null,)"
            R"("reason":null,"status":"runtime_failure"})");
  // This name is a separate form from the runtime_failure used in the JSON.
  EXPECT_EQ(fmt_lada_readiness_status(S::RuntimeFailure), "RuntimeFailure");
  r.status = S::UpdateAvailable;
  r.reason = "why";
  r.active_backend = LadaBackend::Cuda;
  // The keys are given as z, a on purpose: the file form below keeps the declared order only for
  // the record's own fields, while those inside the evidence come out sorted.
  r.probe_evidence = Json{{"z", 1}, {"a", {1, 2}}};
  // The file keeps the declared order; both forms read back to the same value.
  EXPECT_EQ(*pretty_json(readiness_file_json(r)),
            "{\n  \"status\": \"update_available\",\n  \"reason\": \"why\",\n"
            "  \"configured_backend\": \"xpu\",\n  \"active_backend\": \"cuda\",\n"
            "  \"probe_evidence\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"z\": 1\n  }\n}");
  for (const Json& form : {serialize_lada_readiness(r), Json(readiness_file_json(r))}) {
    const auto back = parse_lada_readiness(form);
    ASSERT_TRUE(back) << back.error();
    // Comparing the serialized forms covers all the fields at once, the nested evidence included.
    EXPECT_EQ(serialize_lada_readiness(*back), serialize_lada_readiness(r));
  }
  // Backend names are matched by case: a record with CUDA is refused as a whole, not read with the
  // backend left empty.
  auto upper = serialize_lada_readiness(r);
  upper["active_backend"] = "CUDA";
  EXPECT_FALSE(parse_lada_readiness(upper));
  EXPECT_FALSE(parse_backend("CUDA"));
}

TEST(LadaReadinessRecord, ProbeTextsAreTrimmedAndCutToCharacters) {
  // The no-break space takes two bytes in UTF-8, so trimming has to know characters beyond ASCII.
  EXPECT_EQ(summarize_probe_text(" \u00a0word\n"), "word");
  EXPECT_EQ(summarize_probe_text("  \t\n"), "");
  // Exactly 512 characters is the longest text that passes unchanged, with no ellipsis added.
  const std::string exact(512, 'x');
  EXPECT_EQ(summarize_probe_text(exact), exact);
  // 600 two-byte characters: 512 of them are kept, not 512 bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u00e9";
  // 512 characters of two bytes each make the 1024 bytes kept here. A cut at 512 bytes would keep
  // only 256 of them.
  EXPECT_EQ(summarize_probe_text(wide), wide.substr(0, 1024) + "\u2026");
}

// Compares the whole text, so a change in field order, indentation or number form fails here even
// if the record would still read back equal.
TEST(LadaDeploymentRecord, WritesGoldenBytesAndReadsThemBack) {
  test::TempDir dir;
  auto d = test::lada_test_deployment("/data/addons/lada", LadaBackend::Xpu);
  // Put in out of order; the expected text lists the digests sorted by name, so the output does
  // not depend on the order of insertion.
  d.artifact_sha256 = {{"model_bundle", "m"}, {"linux_x86_64_xpu", "x"},
                       {"linux_x86_64_common", "c"}};
  const auto text = serialize_lada_deployment(d);
  ASSERT_TRUE(text) << text.error();
  const auto pins = test::lada_test_pins();
  EXPECT_EQ(*text, "{\n"
                   "  \"addon_version\": \"0.1.0\",\n"
                   "  \"protocol_version\": 1,\n"
                   "  \"upstream_revision\": \"" + pins.upstream_revision + "\",\n"
                   "  \"model_revision\": \"" + pins.model_revision + "\",\n"
                   "  \"backend_compatibility\": {\n"
                   "    \"cuda\": {\n"
                   "      \"package\": \"linux_x86_64_cuda\",\n"
                   "      \"variant\": \"cu128\",\n"
                   "      \"minimum_driver_major\": 570\n"
                   "    },\n"
                   "    \"xpu\": {\n"
                   "      \"package\": \"linux_x86_64_xpu\",\n"
                   "      \"kernel_drivers\": [\n"
                   "        \"i915\",\n"
                   "        \"xe\"\n"
                   "      ],\n"
                   "      \"requires_render_node\": true\n"
                   "    }\n"
                   "  },\n"
                   "  \"selected_backend\": \"xpu\",\n"
                   "  \"selected_package\": \"linux_x86_64_xpu\",\n"
                   "  \"artifact_sha256\": {\n"
                   "    \"linux_x86_64_common\": \"c\",\n"
                   "    \"linux_x86_64_xpu\": \"x\",\n"
                   "    \"model_bundle\": \"m\"\n"
                   "  },\n"
                   "  \"executable\": \"/data/addons/lada/runtime/bin/varnica-lada-sidecar\",\n"
                   "  \"probe_config\": \"/data/addons/lada/probe.json\"\n"
                   "}");
  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // line reads it.
  std::ofstream(dir / "deployment.json") << *text;
  EXPECT_EQ(*read_lada_deployment(dir.path()), d);

  // Empty maps and lists stay in the file as {} and [] on the line of their key; they are neither
  // dropped nor spread over lines.
  d.artifact_sha256.clear();
  d.backend_compatibility.xpu.kernel_drivers.clear();
  const auto empty = serialize_lada_deployment(d);
  EXPECT_NE(empty->find("\"artifact_sha256\": {},"), std::string::npos);
  EXPECT_NE(empty->find("\"kernel_drivers\": [],"), std::string::npos);
  // The byte 0xff never occurs in valid UTF-8, though a Linux path may hold it. The writer has to
  // return an error for it rather than throw or alter the path. The escape ends at the slash,
  // which is not a hex digit.
  d.executable = "/data/\xff/runtime";
  EXPECT_EQ(serialize_lada_deployment(d).error(),
            "Failed to serialize LADA deployment: path contains invalid UTF-8 characters");
}

TEST(LadaDeploymentRecord, ReadingRules) {
  test::TempDir dir;
  // No file has been written yet, so this is the read error, which has a different prefix from the
  // parse errors below.
  EXPECT_EQ(read_lada_deployment(dir.path()).error().rfind("Failed to read LADA deployment: ", 0),
            0u);
  const Json good = Json::parse(*serialize_lada_deployment(test::lada_test_deployment("/d")));
  // Works on a copy, so one case cannot affect the next. A key already there is replaced and a new
  // one is added.
  const auto with = [&](const char* key, Json value) {
    Json j = good;
    j[key] = std::move(value);
    return j.dump();
  };
  const auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j.dump();
  };
  // The two protocol cases sit on either side of the u32 limit: 4294967295 is read and 4294967296
  // is refused. The duplicate key is spliced in as text, because a Json object holds a key only
  // once: substr(1) drops the opening brace of the good record, and the new start supplies it
  // again with an extra addon_version.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the error; nullptr: it parses
  } cases[] = {
      {"empty", "", "parse error"},
      {"unknown key skipped", with("extra", Json{{"any", 1}}), nullptr},
      {"trailing white space", good.dump() + " \n", nullptr},
      {"trailing text", good.dump() + " x", "parse error"},
      {"no digests", without("artifact_sha256"), nullptr},
      {"no executable", without("executable"), "missing field `executable`"},
      {"upper-case backend", with("selected_backend", "CUDA"), "unknown variant `CUDA`"},
      {"protocol past u32", with("protocol_version", 4294967296ULL), "expected u32"},
      {"protocol at u32 max", with("protocol_version", 4294967295ULL), nullptr},
      {"negative driver", with("backend_compatibility", Json::parse(
          R"({"cuda":{"package":"p","variant":"v","minimum_driver_major":-1},)"
          R"("xpu":{"package":"p","kernel_drivers":[],"requires_render_node":true}})")),
       "expected u64"},
      {"digest not text", with("artifact_sha256", Json{{"a", 1}}), "expected a string"},
      {"duplicate key", "{\"addon_version\":\"a\"," + good.dump().substr(1),
       "duplicate field `addon_version`"},
      {"an array", "[]", "expected struct LadaDeployment"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "deployment.json", std::ios::trunc) << c.text;
    const auto read = read_lada_deployment(dir.path());
    // For the accepted cases it is enough that the text parses; the values read are not compared.
    if (!c.error) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().rfind("Failed to parse LADA deployment: ", 0), 0u) << c.name;
    // Looks for the detail anywhere in the message, so the wording around it, such as a position,
    // may change freely.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
  }
}

// Only the exact lower-case names count. XPU in capitals, a number, a missing key and a lada entry
// that is not an object all give Auto, whereas a deployment record with an upper-case backend is
// refused.
TEST(LadaDeploymentRecord, ConfiguredBackendFromTheSettings) {
  const std::pair<const char*, LadaBackendPreference> cases[] = {
      {R"({"lada":{"backend":"xpu"}})", LadaBackendPreference::Xpu},
      {R"({"lada":{"backend":"cuda"}})", LadaBackendPreference::Cuda},
      {R"({"lada":{"backend":"XPU"}})", LadaBackendPreference::Auto},
      {R"({"lada":{"backend":1}})", LadaBackendPreference::Auto},
      {R"({"lada":{}})", LadaBackendPreference::Auto},
      {R"({"lada":"xpu"})", LadaBackendPreference::Auto},
      {R"({})", LadaBackendPreference::Auto},
  };
  for (const auto& [settings, expected] : cases) {
    // A new folder for each case keeps the settings of one from reaching the next.
    test::TempDir dir;
    dir.write("settings.json", settings);
    EXPECT_EQ(configured_lada_backend(dir.path()), expected) << settings;
  }
  // With no settings.json at all the answer is Auto too, the same as for an empty object.
  test::TempDir none;
  EXPECT_EQ(configured_lada_backend(none.path()), LadaBackendPreference::Auto);
}

}  // namespace
}  // namespace varnica::addons::lada
