/*
 * Checks the LADA release manifest at three points: reading and writing its JSON text, validating
 * its content against a trust record, and loading it from a local file. Tables drive the first
 * two: each case takes a fresh copy of one good manifest, makes a small change and compares the
 * outcome, so cases do not affect each other. The good manifest is built from kTrust, so the two
 * agree until a case changes something. Reading accepts values that validation refuses later, and
 * the tests keep these two kinds of error apart.
 */
#include "addons/lada_install/manifest.hpp"

#include "support/lada_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

const LadaTrust kTrust = test::lada_test_trust();

// Goes through the writer and back, so the tests that edit this JSON start from the same fields
// that a written manifest has.
Json manifest_json() {
  return Json::parse(*serialize_lada_release_manifest(test::lada_test_manifest(kTrust)));
}

TEST(LadaReleaseManifest, ReadingAndWritingRules) {
  const Json good = manifest_json();
  const auto round = parse_lada_release_manifest(good.dump());
  ASSERT_TRUE(round) << round.error();
  // Read back, it writes the same text (fields in their order, not the reader's).
  EXPECT_EQ(*serialize_lada_release_manifest(*round),
            *serialize_lada_release_manifest(test::lada_test_manifest(kTrust)));
  // Field order in the file, installed_size null when not given, default always written.
  auto no_installed = *round;
  no_installed.corresponding_source.installed_size.reset();
  const auto text = *serialize_lada_release_manifest(no_installed);
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"addon_id\": \"lada\",", 0), 0u);
  // corresponding_source is the last field and installed_size the last one within it, so the null
  // has to stand directly before the two closing braces, with no line break at the end of the
  // text.
  EXPECT_NE(text.find("\"installed_size\": null\n  }\n}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Edits a copy and returns it as text, so good stays unchanged for the next case.
  const auto change = [&](const std::function<void(Json&)>& f) {
    Json j = good;
    f(j);
    return j.dump();
  };
  // Numbers are refused by kind and by range: -1 lies outside u64, 1.5 is not whole, and
  // 4294967296 is 2^32, one past the largest u32. The repeated addon_id is spliced into the text
  // by hand, because a Json object cannot hold one key twice.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // part of the reader's error; nullptr: it reads
  } cases[] = {
      {"model without default", change([](Json& j) { j["models"][0].erase("default"); }), nullptr},
      {"artifact without installed size",
       change([](Json& j) { j["corresponding_source"].erase("installed_size"); }), nullptr},
      {"extra keys", change([](Json& j) {
         // Unknown keys are ignored at the top level, in a nested object and in a list element
         // alike, so a manifest with added fields still reads.
         j["x"] = 1;
         j["upstream"]["x"] = 1;
         j["models"][1]["x"] = {1};
       }),
       nullptr},
      {"size -1", change([](Json& j) { j["packages"]["model_bundle"]["size"] = -1; }), "u64"},
      {"size 1.5", change([](Json& j) { j["packages"]["model_bundle"]["size"] = 1.5; }),
       "expected an unsigned integer"},
      {"schema past u32", change([](Json& j) { j["schema_version"] = 4294967296ULL; }), "u32"},
      {"addon_id twice", "{\"addon_id\":\"x\"," + good.dump().substr(1),
       "duplicate field `addon_id`"},
      {"no license nor models", change([](Json& j) {
         // Two required fields are missing but a single error comes back; the expected text pins
         // that it names license.
         j.erase("license");
         j.erase("models");
       }),
       "missing field `license`"},
      {"trailing white space", good.dump() + "  \n", nullptr},
      {"trailing text", good.dump() + " x", "parse error"},
      {"short positional identity", change([](Json& j) {
         // These braces make an array of two strings, not an object. The reader takes an array by
         // position, and the identity needs three elements, so two are too few.
         j["upstream"] = {"a", "b"};
       }),
       "struct LadaReleaseIdentity with 3 elements"},
  };
  for (const auto& c : cases) {
    const auto r = parse_lada_release_manifest(c.text);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // A package key given twice keeps the later artifact.
  std::string twice = good.dump();
  const auto at = twice.find("\"model_bundle\":");
  // The made-up artifact goes in front of the good one, so finding the good URL afterwards shows
  // that the later entry wins. That "u" and "s" read without complaint shows that the reader does
  // not judge URLs or digests; validate_lada_manifest does. A repeated addon_id, in contrast, is
  // an error.
  twice.insert(at, "\"model_bundle\":{\"url\":\"u\",\"sha256\":\"s\",\"size\":1},");
  const auto read = parse_lada_release_manifest(twice);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->packages.at("model_bundle").url, good["packages"]["model_bundle"]["url"]);
}

TEST(LadaTrustedManifest, ValidationRulesInOrder) {
  const auto base = test::lada_test_manifest(kTrust);
  ASSERT_TRUE(validate_lada_manifest(base, kTrust));
  const std::string pkg = kTrust.release_base;
  using M = LadaReleaseManifest;
  // Limits are inclusive: a size of 0 and one past the maximum are refused, the maximum itself
  // passes. A package must give its installed size, while the corresponding source may leave it
  // out.
  struct Case {
    const char* name;
    std::function<void(M&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"other version", [](M& m) { m.version = "0.1.1"; },
       "The LADA release manifest does not match Varnica's trusted release identity"},
      {"upper-case revision",
       [](M& m) {
         // The revision is compared case-sensitively, unlike the package digests further down,
         // where upper case is accepted.
         for (auto& c : m.upstream.revision) c = static_cast<char>(std::toupper(c));
       },
       "The LADA release manifest does not match Varnica's trusted release identity"},
      {"slash after source", [](M& m) { m.source_url += "/"; },
       "The LADA release manifest does not match Varnica's trusted release identity"},
      {"three models", [](M& m) { m.models.pop_back(); },
       "The LADA release manifest has an unexpected model set"},
      {"duplicate name", [](M& m) { m.models[1].name = m.models[0].name; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"folder in the name", [](M& m) { m.models[0].name = "x/" + m.models[0].name; },
       "The LADA release manifest contains an unsafe or duplicate model name"},
      {"name outside the table", [](M& m) { m.models[2].name = "other.pt"; },
       "Unexpected LADA model: other.pt"},
      {"other revision in the model URL",
       [](M& m) {
         // "/resolve/" has nine characters, so find() + 9 is the first character of the revision
         // in the URL. Exchanging that one is enough to break the match, provided that the
         // fixture's revision does not already begin with f.
         m.models[0].source_url.replace(m.models[0].source_url.find("/resolve/") + 9, 1, "f");
       },
       "LADA model identity mismatch: " + base.models[0].name},
      {"default differs", [](M& m) { m.models[0].default_model = !m.models[0].default_model; },
       "LADA model identity mismatch: " + base.models[0].name},
      {"cu128 with 560", [](M& m) { m.backend_compatibility.cuda.minimum_driver_major = 560; },
       "The LADA release manifest has incompatible backend metadata"},
      {"cu126 with 560",
       [](M& m) {
         // The lowest driver allowed depends on the CUDA variant: 560 is refused for cu128 in the
         // case above and accepted for cu126, so both fields have to change together.
         m.backend_compatibility.cuda.variant = "cu126";
         m.backend_compatibility.cuda.minimum_driver_major = 560;
       },
       ""},
      {"drivers reversed",
       [](M& m) {
         // The same two drivers in another order are refused, so the list is compared in order and
         // not as a set.
         m.backend_compatibility.xpu.kernel_drivers = {"xe", "i915"};
       },
       "The LADA release manifest has incompatible backend metadata"},
      {"no render node", [](M& m) { m.backend_compatibility.xpu.requires_render_node = false; },
       "The LADA release manifest has incompatible backend metadata"},
      {"extra package", [](M& m) { m.packages["zz"] = m.packages["model_bundle"]; },
       "The LADA release manifest has an unexpected package topology"},
      {"no model bundle", [](M& m) { m.packages.erase("model_bundle"); },
       "The LADA release manifest has an unexpected package topology"},
      {"http package", [](M& m) { m.packages["model_bundle"].url.replace(0, 5, "http"); },
       "model_bundle package URL must use HTTPS"},
      {"other package URL", [](M& m) { m.packages["model_bundle"].url += "x"; },
       "model_bundle has an unexpected package URL"},
      {"size 0", [](M& m) { m.packages["model_bundle"].size = 0; },
       "model_bundle has an invalid download size"},
      {"size at the limit", [](M& m) { m.packages["model_bundle"].size = LADA_MAX_DOWNLOAD_BYTES; },
       ""},
      {"size past the limit",
       [](M& m) { m.packages["model_bundle"].size = LADA_MAX_DOWNLOAD_BYTES + 1; },
       "model_bundle has an invalid download size"},
      {"installed size at the limit",
       [](M& m) { m.packages["model_bundle"].installed_size = LADA_MAX_INSTALLED_BYTES; }, ""},
      {"installed size null", [](M& m) { m.packages["model_bundle"].installed_size.reset(); },
       "model_bundle is missing its installed size"},
      {"63 digits", [](M& m) { m.packages["model_bundle"].sha256.pop_back(); },
       "model_bundle has an invalid SHA-256 digest"},
      {"first faulty package named",
       [](M& m) {
         // model_bundle is broken first, yet the error has to name linux_x86_64_cuda, which sorts
         // before it. The message depends on the order of the packages, not on the order in which
         // they were changed.
         m.packages["model_bundle"].size = 0;
         m.packages["linux_x86_64_cuda"].size = 0;
       },
       "linux_x86_64_cuda has an invalid download size"},
      {"upper-case pinned digest",
       [](M& m) {
         // Only the letter case changes, so both the digest format check and the comparison with
         // the pinned digest have to ignore it.
         for (auto& c : m.packages["linux_x86_64_xpu"].sha256)
           c = static_cast<char>(std::toupper(c));
       },
       ""},
      {"digest not the pinned one", [](M& m) { m.packages["linux_x86_64_common"].sha256[0] = 'a'; },
       "linux_x86_64_common does not match the trusted LADA release"},
      {"source URL", [](M& m) { m.corresponding_source.url += "x"; },
       "The LADA corresponding source has an unexpected URL"},
      {"source digest", [](M& m) { m.corresponding_source.sha256 = "x"; },
       "corresponding_source has an invalid SHA-256 digest"},
      {"source without installed size", [](M& m) { m.corresponding_source.installed_size.reset(); },
       ""},
  };
  for (const auto& c : cases) {
    auto m = base;
    c.change(m);
    const auto r = validate_lada_manifest(m, kTrust);
    // Acceptance is turned into an empty string, so accepted and refused cases share one exact
    // comparison.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // The built-in trust has no release yet: nothing passes it.
  EXPECT_FALSE(
      validate_lada_manifest(test::lada_test_manifest(default_lada_trust()), default_lada_trust()));
}

TEST(LadaTrustedManifest, UrlDigestAndSizeHelpers) {
  // The scheme of a URL is not case-sensitive, so HTTPS in capitals counts as https. The second
  // argument only names the URL in error messages.
  EXPECT_TRUE(parse_https_url("HTTPS://example.org/a", "x"));
  EXPECT_EQ(parse_https_url("http://example.org", "source").error(), "source URL must use HTTPS");
  EXPECT_EQ(parse_https_url("not a url", "source").error().rfind("Invalid source URL: ", 0), 0u);
  // A digest is 64 hexadecimal digits in either letter case. With 65 characters it fails on length
  // alone, although each character is valid.
  EXPECT_TRUE(check_sha256_digest(std::string(64, 'A'), "k"));
  EXPECT_EQ(check_sha256_digest(std::string(65, 'a'), "k").error(),
            "k has an invalid SHA-256 digest");
  auto m = test::lada_test_manifest(kTrust);
  const std::vector<std::string> keys = {"linux_x86_64_common", "linux_x86_64_cuda",
                                         "model_bundle"};
  // Only the packages named in keys are added up, so an install for CUDA does not count the XPU
  // runtime that the manifest also lists.
  EXPECT_EQ(*sum_lada_download_size(m, keys), 3000u);
  EXPECT_EQ(*sum_lada_installed_size(m, keys), 6000u);
  // Adding any other size to the largest 64-bit value would wrap round to a small total, so the
  // sum has to notice this and return an error.
  m.packages["model_bundle"].size = UINT64_MAX;
  EXPECT_EQ(sum_lada_download_size(m, keys).error(), "LADA download size overflow");
}

TEST(LadaTrustedManifest, LocalManifestFile) {
  test::TempDir dir;
  const auto text = *serialize_lada_release_manifest(test::lada_test_manifest(kTrust));
  const fs::path file = dir.write("release/release-manifest.json", text);
  const auto loaded = load_local_lada_manifest(file, kTrust);
  ASSERT_TRUE(loaded) << loaded.error();
  // The loaded manifest remembers which file it came from. std::get throws if the origin holds
  // another alternative, so this line also checks that the release is marked as local.
  EXPECT_EQ(std::get<LocalOrigin>(loaded->origin).manifest, file);
  EXPECT_EQ(load_local_lada_manifest("relative.json", kTrust).error(),
            "VARNICA_LADA_RELEASE_MANIFEST must be an absolute path");
  // An empty setting is treated like a relative path and refused, not taken as a sign that no
  // local release is wanted.
  EXPECT_EQ(load_local_lada_manifest("", kTrust).error(),
            "VARNICA_LADA_RELEASE_MANIFEST must be an absolute path");
  EXPECT_EQ(load_local_lada_manifest(dir / "missing.json", kTrust)
                .error()
                .rfind("Failed to inspect local LADA release manifest: ", 0),
            0u);
  // A folder exists, so it passes the inspection that stops the missing file above and fails one
  // step later, when it is read.
  EXPECT_EQ(load_local_lada_manifest(dir.path(), kTrust)
                .error()
                .rfind("Failed to read local LADA release manifest: ", 0),
            0u);
  // Exactly the cap is read (and fails as JSON); one byte more is not read at all.
  std::string padded = text;
  // Fills the text up with spaces, which JSON allows after the value, so at exactly the cap the
  // manifest still loads. The longer text below differs by one more space, so its error can only
  // come from the size.
  padded.resize(LADA_MANIFEST_MAX_BYTES, ' ');
  EXPECT_TRUE(load_local_lada_manifest(dir.write("cap.json", padded), kTrust));
  padded += ' ';
  EXPECT_EQ(load_local_lada_manifest(dir.write("over.json", padded), kTrust).error(),
            "Local LADA release manifest exceeded its maximum size");
  // An opened object without an end is small enough to be read, so the failure comes from the
  // parser.
  EXPECT_EQ(load_local_lada_manifest(dir.write("bad.json", "{"), kTrust)
                .error()
                .rfind("Failed to parse LADA release manifest: ", 0),
            0u);
}

}  // namespace
}  // namespace varnica::addons::lada
