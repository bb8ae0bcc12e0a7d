// Metadata: reading, writing back, key order, typed views and what other YAML readers see.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acq/metadata.h"
#include "acq_test_support.h"

namespace fs = std::filesystem;
using tarn::Metadata;
using tarn::MetadataError;

namespace {

constexpr const char* kText = R"(note: dropped on write
params:
  model: falkenv3
  zeta: 1
  channels: 4
  alpha: [1, 2]
  windows: 8
  samples: 64
  chan_shift: 0x9
  mid: {b: 2, a: 1}
registers:
  z_reg: 5
  a_reg: "0x10"
  m_reg: [1, 2, 3]
)";

std::vector<std::string> keys_of(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.Scalar());
  return keys;
}

TEST(Metadata, ReadsNamedFieldsAndKeepsExtraKeysAndRegistersInFileOrder) {
  auto md = Metadata::from_yaml(kText);
  ASSERT_TRUE(md) << md.error().detail();
  EXPECT_EQ(md->params.model, "falkenv3");
  EXPECT_EQ(md->params.channels, 4u);
  EXPECT_EQ(md->params.windows, 8u);
  EXPECT_EQ(md->params.samples, 64u);
  EXPECT_EQ(keys_of(md->params.extra),
            (std::vector<std::string>{"zeta", "alpha", "chan_shift", "mid"}));
  EXPECT_EQ(keys_of(md->registers), (std::vector<std::string>{"z_reg", "a_reg", "m_reg"}));
  EXPECT_EQ(md->params.extra_uint("chan_shift"), 9u);
}

TEST(Metadata, WritesNamedFieldsFirstThenExtraThenRegistersAndReadsBackTheSame) {
  auto md = Metadata::from_yaml(kText);
  ASSERT_TRUE(md);
  auto text = md->to_yaml();
  ASSERT_TRUE(text) << text.error().detail();

  // The named fields lead `params`, extra keys follow at the same level in their order,
  // then `registers`; the unknown top-level key is gone.
  std::vector<std::string> order = {
      "params:",     "model:", "channels:",  "windows:", "samples:", "zeta:", "alpha:",
      "chan_shift:", "mid:",   "registers:", "z_reg:",   "a_reg:",   "m_reg:"};
  std::size_t pos = 0;
  for (const auto& key : order) {
    auto at = text->find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in:\n" << *text;
    pos = at;
  }
  EXPECT_EQ(text->find("note"), std::string::npos);

  auto again = Metadata::from_yaml(*text);
  ASSERT_TRUE(again) << again.error().detail();
  EXPECT_EQ(keys_of(again->params.extra), keys_of(md->params.extra));
  EXPECT_EQ(again->registers["a_reg"].as<std::string>(), "0x10");
  EXPECT_EQ(again->to_yaml().value(), *text);  // writing is stable
}

// What a node means to readers: strings by text, other scalars by tag and text, null alike
// however it is spelt.
std::string meaning(const YAML::Node& n) {
  if (n.IsNull() || (n.IsScalar() && !tarn::yaml_string(n) && (n.Tag() == "?" || n.Tag().empty()) &&
                     (n.Scalar().empty() || n.Scalar() == "~" || n.Scalar() == "null")))
    return "~";
  if (n.IsScalar())
    return tarn::yaml_string(n) ? "str(" + n.Scalar() + ")" : n.Tag() + "(" + n.Scalar() + ")";
  const std::string tag = (n.Tag() == "?" || n.Tag() == "!") ? "" : n.Tag();
  std::string out = tag + (n.IsMap() ? "{" : "[");
  for (const auto& item : n)
    out += n.IsMap() ? meaning(item.first) + ":" + meaning(item.second) + "," : meaning(item) + ",";
  return out + (n.IsMap() ? "}" : "]");
}

// Whatever reads is written in one form that reads back to the same values and writes back
// to the same text: exotic keys, tags and text that has no plain form.
TEST(Metadata, WritesAnyReadableDocumentInOneFormThatReadsBackTheSame) {
  struct Case {
    const char* registers;
    const char* written;
  };
  const Case cases[] = {
      // Values of normal use keep their plain form (PyYAML reads `yes` as it did before).
      {"{v: 1200, w: fa5a, h: 0x10, y: yes, s: a b, t: 1:20}",
       "  v: 1200\n  w: fa5a\n  h: 0x10\n  y: yes\n  s: a b\n  t: 1:20\n"},
      {"{a: \"b\\r\"}", "  a: \"b\\r\"\n"},            // quoted control character
      {"{a: \"x\\u2028y\"}", "  a: \"x\\u2028y\"\n"},  // a line break to YAML 1.1
      {"{a: \"x\\NUL\"}", "  a: \"x\\x85UL\"\n"},      // the escapes yaml-cpp decodes
      {"{a: \"x\\_y\\_\"}", "  a: x\u00a0y\u00a0\n"},  // to single bytes
      {"\n  e {a: b}]", "  \"e {a\": \"b}]\"\n"},      // flow indicators in plain text
      {"{! : 1}", "  \"\": 1\n"},                      // tag without text as key
      {"{!x : 1}", "  !x \"\": 1\n"},
      {"\n  ? !x [1]\n  : 2", "  ? !x\n    - 1\n  : 2\n"},  // tagged sequence as key
      {"{a: !<![x> 1}", "  a: !<![x> 1\n"},                 // tag with no short form
      {"{a: !<?> \"\"}", "  a: ~\n"},                       // null under a verbatim `?`
      {"{a: !!str , b: !!int \"7\"}", "  a: !!str \"\"\n  b: !!int 7\n"},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string("params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: ") +
        c.registers + "\n";
    auto md = Metadata::from_yaml(text);
    ASSERT_TRUE(md) << text << md.error().detail();
    auto written = md->to_yaml();
    ASSERT_TRUE(written) << text << written.error().detail();
    EXPECT_NE(written->find(std::string("registers:\n") + c.written), std::string::npos)
        << text << "wrote:\n"
        << *written;
    auto again = Metadata::from_yaml(*written);
    ASSERT_TRUE(again) << *written << again.error().detail();
    EXPECT_EQ(meaning(again->registers), meaning(md->registers)) << *written;
    EXPECT_EQ(again->to_yaml().value(), *written);
  }
}

TEST(Metadata, UnreadableDocumentsAreYamlErrors) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "params: {model: m, channels: 1, windows: 1}\nregisters: {}\n",  // no samples
      "params: {model: m, channels: 1, windows: 1, samples: 1}\n",     // no registers
      "registers: {}\n",                                               // no params
      "params: {model: m, model: n, channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: -1, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: '4', windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: 1.5, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: 18446744073709551616, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: 12, channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: [1, 2]\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: ~\n",
      "params: [1]\nregisters: {}\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: 1, a: 2}\n",
      "params: {model: [m\n",  // syntax
      "- 1\n- 2\n",
      "",
      "a: 1\n---\nb: 2\n",
      ",a\n",  // yaml-cpp's own multi-document loop never ends on this
      "params: {model: s\xd3o, channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: \"a\xff"
      "b\", channels: 1, windows: 1, samples: 1}\nregisters: {}\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a\x00: 1}\n"s,
      // Keys differ by text only, so tags without text clash, and so do two null keys.
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {!x : 1, !y : 2}\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {~: 1, null: 2}\n",
      "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {!<?> \"\": 1, : 2}\n",
      // A tag from a %TAG prefix that is not URI text has no written form.
      "%TAG !e! {x}\n---\nparams: {model: m, channels: 1, windows: 1, samples: 1}\n"
      "registers: {a: !e!y 1}\n",
  };
  for (const std::string& text : cases) {
    auto md = Metadata::from_yaml(text);
    ASSERT_FALSE(md) << text;
    EXPECT_EQ(md.error().kind(), MetadataError::Kind::Yaml) << text;
    EXPECT_EQ(md.error().message(), "failed to serialized");
    EXPECT_FALSE(md.error().detail().empty()) << text;
  }
}

TEST(Metadata, ReadsUnsignedIntegersInEveryCoreForm) {
  auto md = Metadata::from_yaml(
      "params: {model: \"m\", channels: 0x10, windows: 0o17, samples: +18446744073709551615}\n"
      "registers: {}\n");
  ASSERT_TRUE(md) << md.error().detail();
  EXPECT_EQ(md->params.channels, 16u);
  EXPECT_EQ(md->params.windows, 15u);
  EXPECT_EQ(md->params.samples, 18446744073709551615u);
}

TEST(Metadata, TypedViewsOfExtraKeys) {
  auto md = Metadata::from_yaml(R"(params:
  model: m
  channels: 1
  windows: 1
  samples: 1
  plain: 5
  quoted: '5'
  tagged_int: !!int 7
  custom_tag: !mine 9
  negative: -1
  hex: 0x1F
  too_big: 18446744073709551616
  word: FA5A
  number: 1234
  quoted_digits: "00ff"
  null_value: ~
  list: [1]
registers: {}
)");
  ASSERT_TRUE(md) << md.error().detail();
  const auto& p = md->params;
  struct UintCase {
    const char* key;
    std::optional<std::uint64_t> want;
  };
  for (auto c : {UintCase{"plain", 5}, UintCase{"quoted", std::nullopt}, UintCase{"tagged_int", 7},
                 UintCase{"custom_tag", 9}, UintCase{"negative", std::nullopt}, UintCase{"hex", 31},
                 UintCase{"too_big", std::nullopt}, UintCase{"word", std::nullopt},
                 UintCase{"null_value", std::nullopt}, UintCase{"list", std::nullopt},
                 UintCase{"absent", std::nullopt}})
    EXPECT_EQ(p.extra_uint(c.key), c.want) << c.key;
  struct StrCase {
    const char* key;
    std::optional<std::string> want;
  };
  for (auto c : {StrCase{"word", "FA5A"}, StrCase{"quoted_digits", "00ff"}, StrCase{"quoted", "5"},
                 StrCase{"number", std::nullopt}, StrCase{"null_value", std::nullopt},
                 StrCase{"list", std::nullopt}, StrCase{"absent", std::nullopt}})
    EXPECT_EQ(p.extra_string(c.key), c.want) << c.key;
}

TEST(Metadata, StringsThatLookLikeOtherTypesStayStrings) {
  YAML::Node extra(YAML::NodeType::Map);
  for (const char* s : {"yes", "123", "0x1F", "~", "", "1.5", "true", "Off", "-", "a: b", "#x"}) {
    YAML::Node v(s);
    v.SetTag("!");
    extra[std::string("k") + std::to_string(extra.size())] = v;
  }
  Metadata md(tarn::Params("007", 1, 2, 3, extra), YAML::Node());
  auto text = md.to_yaml();
  ASSERT_TRUE(text) << text.error().detail();
  auto back = Metadata::from_yaml(*text);
  ASSERT_TRUE(back) << back.error().detail() << "\n" << *text;
  EXPECT_EQ(back->params.model, "007");
  for (const auto& kv : md.params.extra)
    EXPECT_EQ(back->params.extra_string(kv.first.Scalar()), kv.second.Scalar()) << *text;
  EXPECT_TRUE(back->registers.IsMap());
  EXPECT_EQ(back->registers.size(), 0u);
}

TEST(Metadata, WritingRefusesWhatCannotBeWrittenBackAsTheSameMetadata) {
  YAML::Node clash(YAML::NodeType::Map);
  clash["model"] = "other";
  EXPECT_FALSE(Metadata(tarn::Params("m", 1, 1, 1, clash), YAML::Node()).to_yaml());

  YAML::Node seq(YAML::NodeType::Sequence);
  seq.push_back(1);
  EXPECT_FALSE(Metadata(tarn::Params("m", 1, 1, 1), seq).to_yaml());

  YAML::Node cycle(YAML::NodeType::Map);
  cycle["self"] = cycle;
  auto r = Metadata(tarn::Params("m", 1, 1, 1), cycle).to_yaml();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MetadataError::Kind::Yaml);
}

TEST(Metadata, CopiesDoNotShareNodes) {
  auto md = Metadata::from_yaml(kText).value();
  Metadata copy = md;
  copy.params.extra["zeta"] = 99;
  copy.registers["z_reg"] = 0;
  EXPECT_EQ(md.params.extra_uint("zeta"), 1u);
  EXPECT_EQ(md.registers["z_reg"].as<int>(), 5);
}

// The file must read back with the same values in PyYAML, the reader clients use.
TEST(Metadata, PyYamlReadsTheWrittenFileWithTheSameValues) {
  // A key that escapes make longer than YAML allows a simple key (1024 characters) is
  // written in `? key` form: 803 bytes here, over 1600 characters once written.
  std::string long_key = "\u2028";
  std::string long_key_json = "\\u2028";
  for (int i = 0; i < 400; ++i) long_key += "\u00e9", long_key_json += "\\u00e9";
  auto md = Metadata::from_yaml(R"(params:
  model: "123"
  channels: 4
  windows: 8
  samples: 64
  flag: 'yes'
  stop_word: "fa5a"
  ratio: 0.5
  nested: {x: [1, "2"], y: ~}
  cr: "b\r"
  ls: "x\u2028y"
  nel: "a\Nb\_"
registers:
  reg_b: 17
  reg_a: "on"
  e {a: b}]
  ? ")" + long_key + "\"\n  : 1\n");
  ASSERT_TRUE(md) << md.error().detail();
  acqtest::ScratchDir dir;
  auto file = dir / "metadata.yml";
  acqtest::write_file(file, md->to_yaml().value());

  // The project's environment has PyYAML; fall back to the system interpreter elsewhere.
  const fs::path venv_python = fs::path(TARN_SOURCE_DIR) / ".venv" / "bin" / "python";
  const std::string python = fs::exists(venv_python) ? venv_python.string() : "python3";
  std::string cmd =
      "'" + python +
      "' -c \"import json, sys, yaml; "
      "print(json.dumps(yaml.safe_load(open(sys.argv[1])), separators=(',', ':')))\" '" +
      file.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // json.dumps keeps dict insertion order, i.e. file order.
  EXPECT_EQ(out, R"({"params":{"model":"123","channels":4,"windows":8,"samples":64,"flag":"yes",)"
                 R"("stop_word":"fa5a","ratio":0.5,"nested":{"x":[1,"2"],"y":null},)"
                 R"("cr":"b\r","ls":"x\u2028y","nel":"a\u0085b\u00a0"},)"
                 R"("registers":{"reg_b":17,"reg_a":"on","e {a":"b}]",")" +
                     long_key_json +
                     R"(":1}})"
                     "\n");
}

}  // namespace
