/*
 * Checks how generation settings are read from two sources: the A1111 parameter text and the
 * ComfyUI node graph in JSON. The A1111 text is cut into prompt, negative prompt and a settings
 * line, and the two helpers that find that line and read one value from it are also tested alone.
 * In a ComfyUI graph the prompts come from node ids the caller names, while seed, steps and the
 * like come from sampler nodes. Unusable values stay unset instead of failing the parse. The last
 * case covers the result constructors and their status texts.
 */
#include "services/metadata/generation.hpp"

#include <gtest/gtest.h>

namespace varnica::services::metadata {
namespace {

TEST(A1111, PromptNegativeAndSettings) {
  const auto m = parse_a1111_metadata(
      "a cat\nNegative prompt: ugly\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 123, "
      "Model: sdxl");
  EXPECT_EQ(m.source, "a1111");
  EXPECT_EQ(m.prompt, "a cat");
  EXPECT_EQ(m.negative_prompt, "ugly");
  EXPECT_EQ(m.steps, 20);
  EXPECT_EQ(m.sampler, "Euler a");
  EXPECT_EQ(m.cfg_scale, 7.0);
  EXPECT_EQ(m.seed, "123");
  EXPECT_EQ(m.model_name, "sdxl");
}

TEST(A1111, WithoutNegativePrompt) {
  // With no negative marker the prompt is everything above the settings line, its own line break
  // included.
  const auto m = parse_a1111_metadata("sunset over sea\nwide shot\nSteps: 30, Seed: -1");
  EXPECT_EQ(m.prompt, "sunset over sea\nwide shot");
  EXPECT_EQ(m.negative_prompt, std::nullopt);
  EXPECT_EQ(m.steps, 30);
  EXPECT_EQ(m.seed, std::nullopt);  // not digits only
}

TEST(A1111, KeyShapedLineCountsWhenStepsHasNoDigit) {
  // "Steps: abc" still has the shape of a settings line, so it is cut from the prompt although no
  // step count can be read from it.
  const auto m = parse_a1111_metadata("portrait\nSteps: abc");
  EXPECT_EQ(m.prompt, "portrait");
  EXPECT_EQ(m.steps, std::nullopt);
}

TEST(A1111, EdgeShapes) {
  // Only a prompt: no settings line (the first line never is one).
  auto m = parse_a1111_metadata("  Steps: 5  ");
  EXPECT_EQ(m.prompt, "Steps: 5");
  EXPECT_EQ(m.steps, std::nullopt);
  // A negative prompt without settings keeps all of its text.
  m = parse_a1111_metadata("cat\nNegative prompt:  blurry, dark \n");
  EXPECT_EQ(m.prompt, "cat");
  EXPECT_EQ(m.negative_prompt, "blurry, dark");
  // Empty parts are still set.
  m = parse_a1111_metadata("Negative prompt:\nSteps: 4");
  EXPECT_EQ(m.prompt, "");
  EXPECT_EQ(m.negative_prompt, "");
  EXPECT_EQ(m.steps, 4);
  // Values that do not parse stay unset; an explicit "+" is fine for steps.
  m = parse_a1111_metadata("x\nSteps: +12, CFG scale: high, Seed: 12a, Sampler: , Model: m1");
  EXPECT_EQ(m.steps, 12);
  EXPECT_EQ(m.cfg_scale, std::nullopt);
  EXPECT_EQ(m.seed, std::nullopt);
  EXPECT_EQ(m.sampler, std::nullopt);
  EXPECT_EQ(m.model_name, "m1");
  m = parse_a1111_metadata("x\nSteps: 99999999999, CFG scale: 4.5");
  EXPECT_EQ(m.steps, std::nullopt);  // beyond 32 bits
  EXPECT_EQ(m.cfg_scale, 4.5);
}

TEST(A1111, SettingsLineSearch) {
  // The result is a byte offset: "a" and its line break take 2 bytes. In the next check "Steps:x"
  // and its break add 8 more, so the accepted line starts at 10.
  EXPECT_EQ(find_settings_line("a\nSteps: 3"), 2u);
  EXPECT_EQ(find_settings_line("a\nSteps:x\nSteps:  7"), 10u);
  // Neither a key starting in lower case nor an overlong one makes a settings line. Below, digits,
  // underscores and spaces are allowed in a key, but a hyphen or a missing colon is not.
  EXPECT_EQ(find_settings_line("a\nlower: no\nVery long key name here: v"), std::nullopt);
  EXPECT_EQ(find_settings_line("a\nKey_1 x: v"), 2u);
  EXPECT_EQ(find_settings_line("a\nKey-1: v"), std::nullopt);
  EXPECT_EQ(find_settings_line("a\nAB"), std::nullopt);
  // A value ends at a comma or a line break, and the key must be followed by a colon and a space,
  // which is why "Model:x" gives nothing.
  EXPECT_EQ(settings_value("Steps: 20, Sampler: DPM++ 2M\nModel: x", "Sampler"), "DPM++ 2M");
  EXPECT_EQ(settings_value("Model: x\nnext", "Model"), "x");
  EXPECT_EQ(settings_value("Model:x", "Model"), std::nullopt);
}

TEST(ComfyUi, PromptsComeOnlyFromConfiguredNodes) {
  // Node 4 has a blank "text", so its "clip_l" is used, and node 6 has a number there, so
  // "negative" is used.
  const std::string graph = R"({
    "4": {"class_type": "CLIPTextEncode", "inputs": {"text": "  ", "clip_l": "sky"}},
    "5": {"class_type": "CLIPTextEncode", "inputs": {"text": "sea"}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"negative": "blur", "text": 3}},
    "7": "not an object"
  })";
  // Id 99 is not in the graph and node 7 is no object; both are skipped without spoiling the
  // others, and the two prompts found are joined by a line break.
  auto r = parse_comfyui_metadata(graph, {"4", "5", "99", "7"}, {"6"});
  EXPECT_EQ(r.metadata.source, "comfyui");
  EXPECT_EQ(r.metadata.prompt, "sky\nsea");
  EXPECT_EQ(r.metadata.negative_prompt, "blur");
  EXPECT_TRUE(r.found_prompts);
  EXPECT_EQ(r.metadata.model_name, std::nullopt);

  // The same graph without configured ids gives no prompts: text nodes are not searched for by
  // class.
  r = parse_comfyui_metadata(graph, {}, {});
  EXPECT_EQ(r.metadata.prompt, std::nullopt);
  EXPECT_EQ(r.metadata.negative_prompt, std::nullopt);
  EXPECT_FALSE(r.found_prompts);
}

TEST(ComfyUi, SamplerValuesFollowByteOrderOfNodeIds) {
  // Each value is taken from the first sampler node that has a usable one. Node "10" supplies the
  // seed, but its steps "x" is no number, so steps come from "3". The text cfg "7" of node "2" is
  // not taken, and the Loader's seed is ignored although "1" sorts first.
  const std::string graph = R"({
    "3": {"class_type": "KSampler",
          "inputs": {"seed": 5, "steps": 25, "cfg": 6.5, "sampler_name": "euler"}},
    "10": {"class_type": "KSamplerAdvanced", "inputs": {"seed": 7, "steps": "x"}},
    "2": {"class_type": "SamplerCustom", "inputs": {"cfg": "7"}},
    "1": {"class_type": "Loader", "inputs": {"seed": 1}}
  })";
  const auto r = parse_comfyui_metadata(graph, {}, {});
  EXPECT_EQ(r.metadata.seed, "7");  // "10" sorts before "3"
  EXPECT_EQ(r.metadata.steps, 25);
  EXPECT_EQ(r.metadata.cfg_scale, 6.5);
  EXPECT_EQ(r.metadata.sampler, "euler");
}

TEST(ComfyUi, NumberConversions) {
  struct Case {
    const char* seed;
    const char* expected;
  };
  // Seeds outside the 64-bit range are clamped and fractions are cut off, not rounded. The last
  // entry is the largest unsigned 64-bit value, which stays exact although it does not fit a
  // signed one.
  const Case cases[] = {
      {"1e20", "9223372036854775807"},
      {"-1e20", "-9223372036854775808"},
      {"12.9", "12"},
      // Integers stay exact; a double would turn this one into ...768.
      {"1234567890123456789", "1234567890123456789"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const auto r = parse_comfyui_metadata(
        std::string(R"({"1": {"class_type": "KSampler", "inputs": {"seed": )") + c.seed +
            R"(, "steps": 1e12}}})",
        {}, {});
    EXPECT_EQ(r.metadata.seed, c.expected) << c.seed;
    // 1e12 is clamped to the largest 32-bit integer, whereas the A1111 text leaves a step count
    // that is too large unset.
    EXPECT_EQ(r.metadata.steps, 2147483647) << c.seed;
  }
}

TEST(ComfyUi, InvalidGraphAndDetection) {
  // An array is valid JSON but holds no nodes by id. The source is still set, so found_prompts is
  // what tells the caller that nothing came of it.
  const auto r = parse_comfyui_metadata("[1, 2]", {"1"}, {});
  EXPECT_EQ(r.metadata.source, "comfyui");
  EXPECT_FALSE(r.found_prompts);
  EXPECT_FALSE(parse_comfyui_metadata("{broken", {"1"}, {}).found_prompts);

  // Detection asks only whether the "prompt" entry parses as JSON, so a bare 42 passes; the
  // graph's shape is not examined.
  EXPECT_TRUE(has_comfyui_prompt({{"prompt", "42"}}));
  EXPECT_TRUE(has_comfyui_prompt({{"prompt", "{\"a\": 1}"}}));
  EXPECT_FALSE(has_comfyui_prompt({{"prompt", "{nope"}}));
  EXPECT_FALSE(has_comfyui_prompt({{"parameters", "{}"}}));
}

TEST(Outcome, Constructors) {
  GenerationMetadata m;
  m.source = "a1111";
  const auto ok = metadata_result_success(m);
  EXPECT_EQ(metadata_status_text(ok.status), "success");
  EXPECT_TRUE(ok.metadata.has_value());
  EXPECT_FALSE(ok.message.has_value());
  // Here neither field is set, so only the status tells this result from the other two; a mismatch
  // carries a message but no metadata.
  const auto none = metadata_result_no_metadata();
  EXPECT_EQ(metadata_status_text(none.status), "no_metadata");
  EXPECT_FALSE(none.metadata || none.message);
  const auto mismatch = metadata_result_config_mismatch("why");
  EXPECT_EQ(metadata_status_text(mismatch.status), "config_mismatch");
  EXPECT_EQ(mismatch.message, "why");
  EXPECT_FALSE(mismatch.metadata);
}

}  // namespace
}  // namespace varnica::services::metadata
