// Client connection settings: the decoder with its port and export lines, the
// snippets and opencode text adjusted to a recommendation, and equality.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/client_settings.h"
#include "clients/url_port.h"
#include "language_scope.h"

namespace {

ClientSettings decodedClient(const std::string& input) {
  const auto settings = ClientSettings::decode(input);
  EXPECT_TRUE(settings.has_value()) << input;
  return settings.value_or(ClientSettings{});
}

const AgentSettingsRecommendation recommendation{"zunor", 65536, 8192};

TEST(ClientSettingsDecode, NeedsAnObjectWithAStringBaseURL) {
  for (const char* input : {R"({})", R"({"base_url":9000})", R"([{"base_url":"http://h:1"}])", "not json",
                            R"({"base_url":null})"})
    EXPECT_EQ(ClientSettings::decode(input), std::nullopt) << input;

  const ClientSettings s = decodedClient(R"({"base_url":"http://127.0.0.1:9000/v1"})");
  EXPECT_EQ(s.baseURL, "http://127.0.0.1:9000/v1");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.model, "zunor");
  EXPECT_EQ(s.note, "");
  EXPECT_EQ(s.env, "");
  EXPECT_EQ(s.opencode, "{}");
  EXPECT_TRUE(s.snippets.empty());

  const ClientSettings named = decodedClient(R"({"base_url":"x","model":"m","note":"n"})");
  EXPECT_EQ(named.model, "m");
  EXPECT_EQ(named.note, "n");
  const ClientSettings wrongTypes = decodedClient(R"({"base_url":"x","model":5,"note":["n"]})");
  EXPECT_EQ(wrongTypes.model, "zunor");
  EXPECT_EQ(wrongTypes.note, "");
}

TEST(ClientSettingsDecode, PortComesFromItsKeyElseTheBaseURL) {
  struct Case {
    const char* json;
    std::int64_t port;
  };
  const Case cases[] = {
      {R"({"base_url":"http://127.0.0.1:9000/v1"})", 9000},
      {R"({"base_url":"http://[::1]:9001/v1"})", 9001},
      {R"({"base_url":"x"})", 8080},
      {R"({"base_url":"http://127.0.0.1/v1"})", 8080},
      {R"({"base_url":"http://127.0.0.1:9000/v1","port":8081})", 8081},
      {R"({"base_url":"http://127.0.0.1:9000/v1","port":8081.7})", 8081},
      {R"({"base_url":"http://127.0.0.1:9000/v1","port":"8081"})", 9000},
      {R"({"base_url":"http://127.0.0.1:9000/v1","port":true})", 9000},
      // Beyond the 64-bit range a number counts as no number.
      {R"({"base_url":"http://127.0.0.1:9000/v1","port":1e300})", 9000},
      {R"({"base_url":"x","port":-1e300})", 8080},
  };
  for (const auto& c : cases) EXPECT_EQ(decodedClient(c.json).port, c.port) << c.json;
}

TEST(ClientSettingsDecode, URLPortReadsTheAuthorityOnly) {
  struct Case {
    const char* url;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/v1", 9000},
      {"http://[::1]:9001/v1", 9001},
      {"http://user:secret@host:9002", 9002},
      {"http://a@b@host:9003?x=1", 9003},
      {"http://host:9004#frag", 9004},
      {"http://host:65535", 65535},
      {"http://host:00080/", 80},
      {"http://host:65536", std::nullopt},
      {"http://host:123456", std::nullopt},
      {"http://host:/v1", std::nullopt},
      {"http://host:9x/v1", std::nullopt},
      {"http://host:80:90", std::nullopt},
      {"http://host/v1:9000", std::nullopt},
      {"http://[::1]/v1", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x:9000", std::nullopt},
      {"host:9000", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clients::urlPort(c.url), c.port) << c.url;
}

TEST(ClientSettingsDecode, EnvBecomesSafeExportLinesInKeyOrder) {
  struct Case {
    const char* env;
    const char* lines;
  };
  const Case cases[] = {
      {R"({"B":"2","A":"1"})", "export A=1\nexport B=2"},
      {R"({"URL":"http://127.0.0.1:9000/v1","K":"a+b=c,d-e%f@g_h.i"})",
       "export K=a+b=c,d-e%f@g_h.i\nexport URL=http://127.0.0.1:9000/v1"},
      {R"({"E":""})", "export E="},
      {R"({"A":"x y; rm -rf ~"})", "export A='x y; rm -rf ~'"},
      {R"({"A":"it's"})", "export A='it'\\''s'"},
      {R"({"A":"$(id)`id`","B":"a\nb","C":"ü"})", "export A='$(id)`id`'\nexport B='a\nb'\nexport C='ü'"},
      {R"({"A;B":"1","_ok9":"2","9no":"3","":"4","a b":"5"})", "export _ok9=2"},
      {R"({"A":"1","B":2})", ""},
      {R"(["A=1"])", ""},
  };
  for (const auto& c : cases) {
    const std::string document = std::string(R"({"base_url":"x","env":)") + c.env + "}";
    EXPECT_EQ(decodedClient(document).env, c.lines) << c.env;
  }
}

TEST(ClientSettingsDecode, SnippetsNeedAnObjectOfStringsWithYAML) {
  LanguageScope en("en");
  const ClientSettings s = decodedClient(R"({"base_url":"x",
      "hermes":{"yaml":"h: 1"},
      "dsh":{"file":"f.yaml","note":"n"}})");
  ASSERT_EQ(s.snippets.size(), 1u);
  EXPECT_EQ(s.snippets[0],
            (ClientSettings::Snippet{"Hermes Agent (Nous Research)", "",
                                     "Add it to providers as a custom endpoint and choose pimlax "
                                     "with /model (your main model stays).",
                                     "h: 1"}));

  const ClientSettings both = decodedClient(R"({"base_url":"x",
      "dsh":{"file":"~/.dsh/config.yaml","yaml":"d: 1"},
      "hermes":{"yaml":"h: 1","file":5}})");
  ASSERT_EQ(both.snippets.size(), 1u) << "a Hermes object with a number in it adds nothing";
  EXPECT_EQ(
      both.snippets[0],
      (ClientSettings::Snippet{"DeepSeek Harness", "~/.dsh/config.yaml",
                               "If an llm-pi-ai entry exists, add pimlax to its providers; otherwise append "
                               "this entry (desktop = app).",
                               "d: 1"}));

  LanguageScope ja("ja");
  const ClientSettings japanese =
      decodedClient(R"({"base_url":"x","hermes":{"yaml":"h"},"dsh":{"yaml":"d"}})");
  ASSERT_EQ(japanese.snippets.size(), 2u);
  EXPECT_EQ(japanese.snippets[0].title, "Hermes Agent（Nous Research）");
  EXPECT_EQ(japanese.snippets[1].title, "DeepSeek Harness");
}

TEST(ClientSettingsSnippets, DeepSeekHarnessTakesTheRecommendedLimits) {
  LanguageScope ja("ja");
  const std::string dsh =
      "providers:\n"
      "  pimlax:\n"
      "    contextWindow: 32768\n"
      "maxTokens:\n"
      "\tmaxTokens: 1\n"
      " \t contextWindow:x  \n"
      "\n"
      "  name: maxTokens: 3";
  nlohmann::json output = {{"base_url", "x"}, {"hermes", {{"yaml", dsh}}}, {"dsh", {{"yaml", dsh}}}};
  const ClientSettings s = decodedClient(output.dump());
  EXPECT_EQ(s.connectionSnippets(std::nullopt), s.snippets);

  const auto adjusted = s.connectionSnippets(recommendation);
  ASSERT_EQ(adjusted.size(), 2u);
  EXPECT_EQ(adjusted[0], s.snippets[0]) << "Hermes stays as it was";
  EXPECT_EQ(adjusted[1].text,
            "providers:\n"
            "  pimlax:\n"
            "    contextWindow: 65536\n"
            "maxTokens: 8192\n"
            "maxTokens: 8192\n"
            " contextWindow: 65536\n"
            "\n"
            "  name: maxTokens: 3");
  EXPECT_EQ(adjusted[1].how,
            "llm-pi-ai のエントリが既にあればその providers に pimlax "
            "を追加、なければこのエントリを追記します（desktop = "
            "アプリ）。Context / Max output はロード中モデルの推奨値です。");
  EXPECT_EQ(adjusted[1].title, "DeepSeek Harness");
  EXPECT_EQ(adjusted[1].file, "");
}

// The note on the recommended limits continues the DeepSeek Harness instruction as one text in
// every language: one sentence end between the two, never two.
TEST(ClientSettingsSnippets, RecommendationNoteReadsOnInEachLanguage) {
  const struct {
    const char* language;
    std::string how;
  } rows[] = {
      {"ja",
       "llm-pi-ai のエントリが既にあればその providers に pimlax "
       "を追加、なければこのエントリを追記します（desktop = "
       "アプリ）。Context / Max output はロード中モデルの推奨値です。"},
      {"en",
       "If an llm-pi-ai entry exists, add pimlax to its providers; otherwise append this entry (desktop = "
       "app). "
       "Context / Max output are recommendations for the loaded model."},
      {"zh",
       "如果已有 llm-pi-ai 条目，则在其 providers 中添加 pimlax，否则追加此条目（desktop = 应用）。Context / "
       "Max "
       "output 是加载中模型的推荐值。"},
  };
  for (const auto& row : rows) {
    LanguageScope scope(row.language);
    const ClientSettings s = decodedClient(R"({"base_url":"x","dsh":{"yaml":"d: 1"}})");
    const auto adjusted = s.connectionSnippets(recommendation);
    ASSERT_EQ(adjusted.size(), 1u);
    EXPECT_EQ(adjusted[0].how, row.how) << row.language;
  }
}

TEST(ClientSettingsOpencode, SetsTheModelsLimitAlongItsPath) {
  const nlohmann::json config = {
      {"$schema", "https://opencode.ai/config.json"},
      {"provider",
       {{"pimlax",
         {{"models", {{"zunor", {{"name", "a/b"}, {"limit", {{"context", 1}}}}}}}, {"npm", "x"}}}}}};
  const ClientSettings s = decodedClient(nlohmann::json{{"base_url", "x"}, {"opencode", config}}.dump());
  EXPECT_EQ(s.opencode, config.dump(2)) << "pretty-printed with sorted keys";
  EXPECT_NE(s.opencode.find("\"a/b\""), std::string::npos) << "no escaped slash";
  EXPECT_EQ(s.opencodeConfiguration(std::nullopt), s.opencode);

  nlohmann::json expected = config;
  expected["provider"]["pimlax"]["models"]["zunor"]["limit"] = {{"context", 65536}, {"output", 8192}};
  EXPECT_EQ(s.opencodeConfiguration(recommendation), expected.dump(2));

  const char* unchanged[] = {
      R"({"provider":{"pimlax":{"models":{"other":{}}}}})",
      R"({"provider":{"pimlax":{"models":{"zunor":5}}}})",
      R"({"provider":{"pimlax":[]}})",
      R"({"provider":"pimlax"})",
      R"([1,2])",
      R"("text")",
      R"(5)",
      R"(true)",
  };
  for (const char* opencode : unchanged) {
    const ClientSettings other =
        decodedClient(std::string(R"({"base_url":"x","opencode":)") + opencode + "}");
    EXPECT_EQ(other.opencodeConfiguration(recommendation), other.opencode) << opencode;
  }
}

TEST(ClientSettingsOpencode, KeepsTextAndNullAsTheOutputHasThem) {
  struct Case {
    const char* opencode;
    const char* text;
  };
  const Case cases[] = {
      {"null", "{}"},
      {R"("é/x")", R"("é/x")"},
      {"5", "5"},
      {"false", "false"},
      {R"({"b":1,"a":"日本"})", "{\n  \"a\": \"日本\",\n  \"b\": 1\n}"},
  };
  for (const auto& c : cases) {
    const ClientSettings s = decodedClient(std::string(R"({"base_url":"x","opencode":)") + c.opencode + "}");
    EXPECT_EQ(s.opencode, c.text) << c.opencode;
  }
}

TEST(ClientSettingsEquality, ComparesWhatTheUserCopies) {
  const std::string base = R"({"base_url":"x","note":"n","env":{"A":"1"},"hermes":{"yaml":"h","file":"f"})";
  const ClientSettings a = decodedClient(base + "}");
  EXPECT_EQ(a, decodedClient(base + R"(,"model":"other"})"));
  ClientSettings renamed = a;
  renamed.snippets[0].title = "t";
  renamed.snippets[0].file = "g";
  renamed.snippets[0].how = "h";
  EXPECT_EQ(a, renamed);

  ClientSettings changed = a;
  changed.snippets[0].text = "other";
  EXPECT_NE(a, changed);
  EXPECT_NE(a, decodedClient(base + R"(,"port":1})"));
  EXPECT_NE(a, decodedClient(R"({"base_url":"x","note":"n","env":{"A":"1"}})"));
  EXPECT_NE(a, decodedClient(R"({"base_url":"y","note":"n","env":{"A":"1"},"hermes":{"yaml":"h"}})"));
}

}  // namespace
