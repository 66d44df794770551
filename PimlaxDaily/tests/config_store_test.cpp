// Named configurations: the configurations document, a model's list, free
// names, the objects saved, settings laid over settings, and the GPUs matched
// to the connected ones.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configs/config_store.h"
#include "configs/plan_config_gpus.h"
#include "configs/settings_objects.h"
#include "language_scope.h"

using nlohmann::json;

namespace {

using Names = std::vector<std::string>;

// Parses the text and hands it to ModelSettings::make. A refusal is recorded as a failure without
// stopping the test, since the fatal assertions of GoogleTest cannot be used in a function that
// returns a value; the caller then goes on with settings built from zeros.
ModelSettings settingsOf(const char* object) {
  auto settings = ModelSettings::make(json::parse(object));
  if (!settings) {
    ADD_FAILURE() << object << " was rejected";
    return ModelSettings(0, std::nullopt, std::nullopt, 0, 0);
  }
  return *settings;
}

// Wraps the configurations in a schema 1 document. The rest is pasted straight after the
// configurations' value, so it has to bring its own leading comma: "{}" with ,"defaults":["x"]
// gives {"schema":1,"configurations":{},"defaults":["x"]}.
std::string document(const char* configurations, const char* rest = "") {
  return std::string(R"({"schema":1,"configurations":)") + configurations + rest + "}";
}

// Takes the names in the order the store iterates over them, so the expected lists have to be
// written in that order.
Names namesOf(const ConfigStore& store) {
  Names names;
  for (const auto& [name, configuration] : store.configurations) names.push_back(name);
  return names;
}

TEST(ConfigStore, DocumentsThatGiveNoStore) {
  // The schema has to be the number 1: the text "1" and true are both refused. In the last
  // document "a" is good, yet the 5 under "b" is no object and costs the whole store, unlike an
  // object with bad members, which costs just its own entry.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"configurations":{}})",
      R"({"schema":2,"configurations":{}})",
      R"({"schema":"1","configurations":{}})",
      R"({"schema":true,"configurations":{}})",
      R"({"schema":1})",
      R"({"schema":1,"configurations":[]})",
      document(R"({"a":{"model":"m","settings":{"default_max_tokens":1}},"b":5})"),
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigStore::make(c), std::nullopt) << c;
  EXPECT_EQ(ConfigStore::make(R"({"schema":1,"configurations":{}})"), ConfigStore());
  // 1.0 passes as schema 1, and a member the reader does not know is ignored. Both documents equal
  // a store that was never read, so equality does not count the text a store came from.
  EXPECT_EQ(ConfigStore::make(R"({"schema":1.0,"configurations":{},"other":1})"), ConfigStore());
}

// Without a model an entry has nowhere to be listed; one whose settings cannot be used is listed,
// marked with the reason, on the placeholder's settings.
TEST(ConfigStore, EntriesAreReadMarkedOrLeftOut) {
  struct Case {
    const char* configurations;
    Names names;                       // the entries kept
    // Looked at just where "a" was kept; for an entry left out it stays empty and is not compared.
    std::optional<std::string> fault;  // of "a"
  };
  // A settings value that is a list reads like an object without members, hence "missing" and not
  // a fault about its type. An image entry is kept for a model name the engines know, compared
  // with its case: "sd15" stays and "SD15" goes. The same name under the kind "LLM" is an ordinary
  // model name and needs settings.
  const Case cases[] = {
      {R"({"a":{"settings":{"default_max_tokens":1}},"b":{"model":"m","settings":{"default_max_tokens":1}}})",
       {"b"},
       std::nullopt},
      {R"({"a":{"model":5,"settings":{"default_max_tokens":1}}})", {}, std::nullopt},
      {R"({"a":{"model":"m"}})", {"a"}, "settings.default_max_tokens: missing"},
      {R"({"a":{"model":"m","settings":{"default_max_tokens":1,"speculative_mode":"fast"}}})",
       {"a"},
       R"(settings.speculative_mode: unknown ("fast"))"},
      {R"({"a":{"model":"m","settings":[1]}})", {"a"}, "settings.default_max_tokens: missing"},
      {R"({"a":{"model":"m","settings":{"default_max_tokens":"lots"}}})",
       {"a"},
       R"(settings.default_max_tokens: not an integer ("lots"))"},
      {R"({"a":{"kind":"comfyui","model":"sd15"},"b":{"kind":"comfyui","model":"SD15"}})",
       {"a"},
       std::nullopt},
      {R"({"a":{"kind":"LLM","model":"sd15","settings":{"default_max_tokens":1}}})", {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto store = ConfigStore::make(document(c.configurations));
    ASSERT_TRUE(store) << c.configurations;
    EXPECT_EQ(namesOf(*store), c.names) << c.configurations;
    // The name list above has already proved that "a" is rightly absent, and at() would throw
    // here.
    if (!store->configurations.contains("a")) continue;
    const Configuration& a = store->configurations.at("a");
    EXPECT_EQ(a.fault, c.fault) << c.configurations;
    if (a.fault) {
      EXPECT_EQ(a.settings.defaultMaxTokens, placeholder().defaultMaxTokens);
    }
  }
}

// Figures the service would never take are the configuration's fault: layers below 0 or beyond
// the request's count, Contexts and limits beyond what can be asked for, and layers that are a
// text or a fraction.
TEST(ConfigStore, FiguresOutOfTheirRangeMarkTheConfiguration) {
  // The layers and the total are pasted in as raw JSON, so a case can pass a quoted text or a
  // fraction as well as a number. The total of 32 is what the device's layers are held against
  // unless a case gives another.
  const auto placement = [](const char* layers, const char* total = "32") {
    return std::string(R"({"default_max_tokens":1,"gpu_placement":{"version":1,"total_layers":)") + total +
           R"(,"devices":[{"device_id":"d","backend":"hip","connection_epoch":"e","layers":)" + layers +
           "}]}}";
  };
  // Both ends of a range are allowed, so 0 and 32 of 32 layers pass. With 10000 for both figures
  // the layers would fit their total, and the fault names the total, which is beyond 4096. A
  // default_max_tokens of -1 is accepted beside a context_tokens, while 0 is refused. The largest
  // signed 64-bit number is still read as an integer and then refused by range, with its digits
  // intact in the message.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {placement("32"), std::nullopt},
      {placement("0"), std::nullopt},
      {placement("-5"), "settings.gpu_placement.devices[0].layers: -5 is outside 0-32"},
      {placement("10000"), "settings.gpu_placement.devices[0].layers: 10000 is outside 0-32"},
      {placement("10000", "10000"), "settings.gpu_placement.total_layers: 10000 is outside 1-4096"},
      {placement(R"("5")"), "settings.gpu_placement.devices[0].layers: not an integer"},
      {placement("2.5"), "settings.gpu_placement.devices[0].layers: not an integer"},
      {R"({"default_max_tokens":1,"amd_layers":-5})", "settings.amd_layers: -5 is outside 0-4096"},
      {R"({"default_max_tokens":-1,"context_tokens":32768})", std::nullopt},
      {R"({"default_max_tokens":1,"context_tokens":9223372036854775807})",
       "settings.context_tokens: 9223372036854775807 is outside 512-262144"},
      {R"({"default_max_tokens":0})", "settings.default_max_tokens: 0 is outside 1-262144"},
      {R"({"default_max_tokens":1,"power_w":-1})", "settings.power_w: -1 is below 0"},
  };
  for (const auto& [settings, fault] : cases) {
    // The temporary string behind c_str() lives until the end of this full expression, and
    // document() copies the characters into its own result before that.
    const auto store = ConfigStore::make(
        document((std::string(R"({"a":{"model":"m","settings":)") + settings + "}}").c_str()));
    ASSERT_TRUE(store) << settings;
    ASSERT_TRUE(store->configurations.contains("a")) << settings;
    EXPECT_EQ(store->configurations.at("a")->fault, fault) << settings;
  }
}

// The fault as the user reads it: its point first (a card or a list row keeps only a line's start),
// in the user's language, the file's member last; a placement's own refusal stays as it is.
TEST(ConfigStore, FaultTextLeadsWithItsPointInTheUsersLanguage) {
  struct Case {
    const char* fault;
    const char* ja;
    const char* en;
  };
  // The text drops "settings." and puts the offending value first when the fault carries one.
  // Without a value the member's path leads, as in "default_max_tokens is missing". The plain
  // hyphen of a range becomes a wave dash in Japanese and an en dash in English. The last fault
  // has no member and colon, so what follows the prefix comes back unchanged in both languages.
  const Case cases[] = {
      {"settings.amd_layers: -5 is outside 0-4096", "-5 は 0〜4096 の範囲外です（amd_layers）",
       "-5 is outside 0–4096 (amd_layers)"},
      {"settings.gpu_placement.devices[0].layers: -5 is outside 0-32",
       "-5 は 0〜32 の範囲外です（gpu_placement.devices[0].layers）",
       "-5 is outside 0–32 (gpu_placement.devices[0].layers)"},
      {"settings.power_w: -1 is below 0", "-1 は 0 未満です（power_w）", "-1 is below 0 (power_w)"},
      {"settings.default_max_tokens: missing", "default_max_tokens がありません",
       "default_max_tokens is missing"},
      {"settings.default_max_tokens: not an integer (\"12\")",
       "\"12\" は整数ではありません（default_max_tokens）", "\"12\" is not an integer (default_max_tokens)"},
      {"settings.gpu_placement.devices[0].layers: not an integer",
       "gpu_placement.devices[0].layers が整数ではありません",
       "gpu_placement.devices[0].layers is not an integer"},
      {"settings.draft_device: unknown (\"gpu\")", "\"gpu\" は不明な値です（draft_device）",
       "\"gpu\" is not a known value (draft_device)"},
      {"settings.gpu_placement: not an object", "gpu_placement がオブジェクトではありません",
       "gpu_placement is not an object"},
      {"settings.GPU 選択が不正です", "GPU 選択が不正です", "GPU 選択が不正です"},
  };
  for (const auto& each : cases) {
    {
      // The inner block ends the Japanese scope before the English one begins, so the two never
      // overlap.
      LanguageScope scope("ja");
      EXPECT_EQ(configFaultText(each.fault), each.ja) << each.fault;
    }
    LanguageScope scope("en");
    EXPECT_EQ(configFaultText(each.fault), each.en) << each.fault;
  }
  // Every fault the reader makes has a shape the text knows.
  const auto store = ConfigStore::make(
      document(R"({"a":{"model":"m","settings":{"default_max_tokens":1,"amd_layers":-5}}})"));
  ASSERT_TRUE(store);
  LanguageScope scope("en");
  // Joins the two halves: the fault comes from the reader itself and not from a literal. If the
  // reader's wording changed without configFaultText following, the table above would still pass
  // and this would fail.
  EXPECT_EQ(configFaultText(store->configurations.at("a")->fault.value_or("")),
            "-5 is outside 0–4096 (amd_layers)");
}

TEST(ConfigStore, ImageAndLanguageModelEntries) {
  // One document holds both kinds, with members missing, null or of the wrong type. None of these
  // costs an entry or marks a fault as long as a language model's settings can be used.
  const auto store = ConfigStore::make(document(R"({
      "img":{"kind":"comfyui","model":"sd15"},
      "img2":{"kind":"comfyui","model":"qwen-image","id":"u2","i2p_autostart":true,
              "settings":{"checkpoint":"c.safetensors","vae":null,"speed":"fast"}},
      "img3":{"kind":"comfyui","model":"torch-comfyui","i2p_autostart":1,
              "settings":{"checkpoint":5,"vae":"v.pt","speed":3}},
      "llm":{"kind":"LLM","model":"m","id":5,"settings":{"default_max_tokens":4096,"power_w":250}},
      "llm2":{"model":"m","id":"u","settings":{"default_max_tokens":4096,"gpu_placement":null}}})"));
  ASSERT_TRUE(store);
  const auto& c = store->configurations;
  // An image entry without settings takes the engine's defaults for its image part and the
  // placeholder for its language model settings, with no GPUs and no id.
  EXPECT_EQ(*c.at("img"), Configuration("img", "sd15", Configuration::Kind::comfyui, placeholder(), {},
                                        ComfySettings(ComfyEngine::sd15)));
  EXPECT_EQ(c.at("img2")->comfy,
            ComfySettings(ComfyEngine::qwenImage, "c.safetensors", std::nullopt, "fast", true));
  EXPECT_EQ(c.at("img2")->id, "u2");
  // A member of the wrong type falls back on its own: the checkpoint 5 becomes none, the speed 3
  // becomes "quality" and an i2p_autostart of 1 is not taken as true, while the vae beside them is
  // a text and is kept.
  EXPECT_EQ(c.at("img3")->comfy, ComfySettings(ComfyEngine::torch, std::nullopt, "v.pt", "quality", false));

  ModelSettings llm = settingsOf(R"({"default_max_tokens":4096,"power_w":250})");
  // Reading a configuration marks the GPU placement as edited even where its settings name none,
  // so the expected settings need the flag before they can compare equal.
  llm.gpuPlacementEdited = true;
  // The expected configuration is built without an id, which shows that the number 5 under "id" is
  // dropped and not turned into a text.
  EXPECT_EQ(*c.at("llm"), Configuration("llm", "m", Configuration::Kind::llm, llm, {}));
  EXPECT_EQ(c.at("llm2")->id, "u");
  EXPECT_TRUE(c.at("llm2")->settings.gpuPlacementEdited);
  // This entry gives no power_w, and the flag keeps that apart from a figure that was given.
  // applying() relies on the difference when it chooses between two power figures.
  EXPECT_FALSE(c.at("llm2")->settings.powerWSet);
}

TEST(ConfigStore, GPUListsAndDefaults) {
  struct Case {
    std::string gpus;
    std::vector<ConfigGPU> expected;
  };
  const ConfigGPU r9700{"pci:1002:7551:3", "hip", "R9700"};
  const char* complete = R"({"device_id":"pci:1002:7551:3","backend":"hip","name":"R9700","extra":1})";
  // An object with a missing or null name is skipped and its neighbours stay, but an element that
  // is no object empties the list: the 7 takes the complete GPU before it along. Unknown members
  // such as "extra" are ignored. Whatever the list looks like, the configuration itself is kept.
  const Case cases[] = {
      {"[]", {}},
      {"null", {}},
      {R"({"a":1})", {}},
      {std::string(R"([{"device_id":"pci:1","backend":"hip"},)") + complete + "]", {r9700}},
      {std::string("[") + complete + ",7]", {}},
      {R"([{"device_id":"pci:1","backend":"hip","name":null}])", {}},
  };
  for (const auto& c : cases) {
    const std::string entries =
        std::string(R"({"a":{"model":"m","settings":{"default_max_tokens":1},"gpus":)") + c.gpus + "}}";
    const auto store = ConfigStore::make(document(entries.c_str()));
    ASSERT_TRUE(store) << c.gpus;
    EXPECT_EQ(store->configurations.at("a")->gpus, c.expected) << c.gpus;
  }

  using Defaults = std::map<std::string, std::string>;
  // The defaults are taken whole or not at all: the 1 under "b" also drops the good "x" under "a".
  // Bad defaults do not cost the store.
  const std::pair<const char*, Defaults> defaults[] = {
      {R"(,"defaults":{"a":"x","b":"y"})", {{"a", "x"}, {"b", "y"}}},
      {R"(,"defaults":{"a":"x","b":1})", {}},
      {R"(,"defaults":["x"])", {}},
      {"", {}},
  };
  for (const auto& [rest, expected] : defaults)
    EXPECT_EQ(ConfigStore::make(document("{}", rest))->defaults, expected) << rest;
}

TEST(ConfigStore, ModelsConfigurationsInScalarOrder) {
  // The entry "other" belongs to "M", so its absence from the result shows that models are matched
  // with their case.
  const auto store = ConfigStore::make(document(R"({
      "ax":{"model":"m","settings":{"default_max_tokens":1}},
      "a\u0308":{"model":"m","settings":{"default_max_tokens":1}},
      "b":{"model":"m","settings":{"default_max_tokens":1}},
      "Bx":{"model":"m","settings":{"default_max_tokens":1}},
      "a":{"model":"m","settings":{"default_max_tokens":1}},
      "other":{"model":"M","settings":{"default_max_tokens":1}}})"));
  ASSERT_TRUE(store);
  Names names;
  for (const auto& c : store->of("m")) names.push_back(c.name);
  // Upper case sorts first because B is U+0042 and a is U+0061. The last name is an a followed by
  // U+0308, which is compared as the composed letter U+00E4 and so comes after b, U+0062. Compared
  // piece by piece it would stand between "ax" and "b". The name itself is returned as it was
  // written, uncomposed.
  EXPECT_EQ(names, (Names{"Bx", "a", "ax", "b", "a\u0308"}));
  EXPECT_TRUE(store->of("n").empty());
}

TEST(ConfigStore, FreeNames) {
  const auto store = ConfigStore::make(document(R"({
      "m":{"model":"x","settings":{"default_max_tokens":1}},
      "m 2":{"model":"x","settings":{"default_max_tokens":1}}})"));
  ASSERT_TRUE(store);
  // A free name is returned as it is; a taken one gets a space and a number, counted up from 2
  // until nothing holds it. Here "m" and "m 2" are in the store, so the answer is "m 3".
  EXPECT_EQ(store->freeName("m"), "m 3");
  // The second argument adds names that count as taken although the store does not have them: 2 is
  // taken by the store, 3 and 4 by the list, which leaves 5.
  EXPECT_EQ(store->freeName("m", {"m 3", "m 4"}), "m 5");
  EXPECT_EQ(store->freeName("n"), "n");
  EXPECT_EQ(ConfigStore().freeName("m", {"m"}), "m 2");
  // The empty name follows the same rule, and the separating space remains in front of the number.
  EXPECT_EQ(ConfigStore().freeName("", {""}), " 2");
}

// Two reads compare by their texts; a copy, made to be edited, keeps no text and compares member by
// member, so that an edit made on it is never taken for the read it came from.
TEST(ConfigStore, ReadsDifferByTextCopiesByMembers) {
  const std::string a = document(R"({"a":{"model":"m","settings":{"default_max_tokens":1}}})");
  const std::string b = document(R"({"a":{"model":"m","settings":{"default_max_tokens":2}}})");
  // The same configurations in another form: the tool writes one form, so another text counts as
  // another content.
  const std::string spaced = document(R"({ "a" : {"model":"m","settings":{"default_max_tokens":1}}})");
  const auto readA = ConfigStore::make(a);
  ASSERT_TRUE(readA);
  EXPECT_FALSE(readA->differs(*ConfigStore::make(a)));
  EXPECT_TRUE(readA->differs(*ConfigStore::make(b)));
  EXPECT_TRUE(readA->differs(*ConfigStore::make(spaced)));
  // Equality looks at the contents, so the two spellings are equal here although differs() has
  // just told them apart. Code that wants to know whether the contents changed must not take one
  // for the other.
  EXPECT_EQ(*readA, *ConfigStore::make(spaced));

  ConfigStore copy = *readA;
  // With no text on one side both directions have to fall back to the members, whichever store is
  // asked.
  EXPECT_FALSE(copy.differs(*readA));
  EXPECT_FALSE(readA->differs(copy));
  // edit() has to give the copy an entry of its own. If the change reached the entry shared with
  // the first read, the two stores would still agree and the next two checks would fail.
  copy.configurations.at("a").edit().model = "other";
  EXPECT_TRUE(copy.differs(*readA));
  EXPECT_TRUE(readA->differs(copy));
  // Assigned over a read, a copy takes no text either.
  ConfigStore assigned = *ConfigStore::make(b);
  // The target still holds the text of the second document at this point. The assignment has to
  // drop it, or that text would speak for contents it no longer describes.
  assigned = copy;
  EXPECT_TRUE(assigned.differs(*readA));
  EXPECT_FALSE(assigned.differs(copy));
  // Moved, a read keeps its text.
  ConfigStore moved = std::move(*ConfigStore::make(a));
  EXPECT_FALSE(moved.differs(*readA));
  EXPECT_TRUE(moved.differs(*ConfigStore::make(b)));
}

// The names a change touched: two reads compare each configuration by its text's digest, a copy
// member by member; a default that moved touches both names.
TEST(ConfigStore, ChangedNamesAreThoseWhoseEntriesDiffer) {
  // A lambda that returns a store cannot use a fatal assertion, so a document that fails to read
  // is recorded and an empty store goes on into the comparison.
  const auto read = [](const char* configurations, const char* rest = "") {
    auto store = ConfigStore::make(document(configurations, rest));
    EXPECT_TRUE(store);
    return store ? *store : ConfigStore();
  };
  const char* three = R"({"a":{"model":"m","settings":{"default_max_tokens":1}},)"
                      R"("b":{"model":"m","settings":{"default_max_tokens":1}},)"
                      R"("c":{"model":"n","settings":{"default_max_tokens":1}}})";
  // The starting point: "a" and "b" belong to the model "m", "c" to "n", and the default of "m" is
  // "a". Each case below changes one thing against it.
  const ConfigStore before = read(three, R"(,"defaults":{"m":"a"})");
  struct Case {
    const char* what;
    ConfigStore after;
    Names changed;
  };
  ConfigStore copyEdited = before;
  copyEdited.configurations.at("c").edit().model = "m";
  ConfigStore renamed = before;
  // The entry is put under its new key before the old one is erased, because it is read from the
  // store itself. Just the key changes, so the entry under "z" is the one that stood under "b".
  renamed.configurations.insert_or_assign("z", renamed.configurations.at("b"));
  renamed.configurations.erase("b");
  // A rename counts as one name gone and one name new. For defaults the names reported are the
  // configurations pointed at, not the models: moving the default of "m" from "a" to "b" gives
  // both, adding one for "n" gives "c", and dropping the only one gives "a".
  const std::vector<Case> cases{
      {"read again as it was", read(three, R"(,"defaults":{"m":"a"})"), {}},
      {"a copy as it was", ConfigStore(before), {}},
      {"one edited and read",
       read(R"({"a":{"model":"m","settings":{"default_max_tokens":1}},)"
            R"("b":{"model":"m","settings":{"default_max_tokens":2}},)"
            R"("c":{"model":"n","settings":{"default_max_tokens":1}}})",
            R"(,"defaults":{"m":"a"})"),
       {"b"}},
      {"one edited on a copy", copyEdited, {"c"}},
      {"renamed on a copy", renamed, {"b", "z"}},
      {"one removed and one added",
       read(R"({"a":{"model":"m","settings":{"default_max_tokens":1}},)"
            R"("c":{"model":"n","settings":{"default_max_tokens":1}},)"
            R"("d":{"model":"n","settings":{"default_max_tokens":1}}})",
            R"(,"defaults":{"m":"a"})"),
       {"b", "d"}},
      {"the default moved", read(three, R"(,"defaults":{"m":"b"})"), {"a", "b"}},
      {"a default added", read(three, R"(,"defaults":{"m":"a","n":"c"})"), {"c"}},
      {"the default dropped", read(three), {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(before.changedNames(c.after), c.changed) << c.what;
    // The result must not depend on which store is the older one: a name that was added seen from
    // one side was removed seen from the other, and both report it.
    EXPECT_EQ(c.after.changedNames(before), c.changed) << c.what << ", the other way";
  }
}

// A read that keeps the last read's entries parses only the entries written otherwise than before,
// and gives what a whole parse gives: the same store, the same digests, or none for the same
// documents. After each case, the first document read again through the same memo is whole too.
// The first store is changed as the application changes its own (a rename, a load that gives an
// id) before the next read: the entries it shares with the memo must stay as read.
TEST(ConfigStore, AReadKeepingTheLastEntriesGivesTheWholeParse) {
  const std::string a = R"("a":{"model":"m","settings":{"default_max_tokens":1}})";
  const std::string b = R"("b":{"model":"m","settings":{"default_max_tokens":2}})";
  // The strings in this entry hold braces, a bracket and an escaped quote. A search for the
  // entry's end that counted brackets without skipping strings would stop in the wrong place.
  const std::string c =
      R"("c":{"model":"n","settings":{"default_max_tokens":3},"gpus":[{"device_id":"d}\"{","backend":"hip","name":"]"}]})";
  // Unlike document(), this takes the entries without their surrounding braces, so that cases can
  // join, reorder and space them freely.
  const auto doc = [](const std::string& entries, const std::string& rest = R"(,"defaults":{"m":"a"})") {
    return R"({"schema":1,"configurations":{)" + entries + "}" + rest + "}";
  };
  const std::string first = doc(a + "," + b + "," + c);
  struct Case {
    const char* what;
    std::string next;
    std::size_t parsed;  // for a document that gives a store
  };
  // Entries are recognised by their own text: spaces between entries cost nothing, while a single
  // space inside "b" makes it count as new. An entry that is parsed and then left out still
  // counts. With the list's own name written with escapes, "a" is parsed again although its text
  // is as before. Where the document gives no store, the 0 is not checked.
  const std::vector<Case> cases{
      {"read again as it was", first, 0},
      {"one added", doc(a + "," + b + "," + c + R"(,"d":{"model":"n","settings":{"default_max_tokens":4}})"),
       1},
      {"one removed", doc(a + "," + c), 0},
      {"one edited", doc(a + R"(,"b":{"model":"m","settings":{"default_max_tokens":9}},)" + c), 1},
      {"reordered", doc(c + "," + a + "," + b), 0},
      {"spaced otherwise", doc(a + ", " + b + " ,\n" + c + " ") + " ", 0},
      {"one written in another form",
       doc(a + R"(,"b":{"model": "m","settings":{"default_max_tokens":2}},)" + c), 1},
      // Only what lies between the first and the last difference is read again.
      {"two edited, the one between as it was",
       doc(R"("a":{"model":"m","settings":{"default_max_tokens":7}},)" + b + "," +
           R"("c":{"model":"n","settings":{"default_max_tokens":8},"gpus":[{"device_id":"d}\"{","backend":"hip","name":"]"}]})"),
       2},
      // Brackets open as deep as a document may hold them, counting the two around the entry.
      {"an entry nested too deep in the document",
       doc(a + R"(,"b":{"model":"m","x":)" + std::string(125, '[') + std::string(125, ']') + "}," + c), 0},
      {"a name no parse reads", doc(a + ",\"b\tb\":{\"model\":\"m\"}," + c), 0},
      {"a name written with escapes",
       doc(R"("\u0061":{"model":"m","settings":{"default_max_tokens":1}},)" + b), 0},
      {"a name twice, the later stands",
       doc(a + "," + b + R"(,"a":{"model":"n","settings":{"default_max_tokens":7}})"), 1},
      {"two lists, the later stands", doc(a, R"(,"configurations":{)" + b + "}"), 0},
      {"the list's name written with escapes", R"({"schema":1,"configur\u0061tions":{)" + a + "}}", 1},
      {"an entry left out", doc(a + R"(,"b":{"settings":{"default_max_tokens":2}})"), 1},
      {"the defaults changed", doc(a + "," + b + "," + c, R"(,"defaults":{"n":"c"})"), 0},
      {"a broken entry", doc(a + R"(,"b":{"model":"m",},)" + c), 0},
      {"an entry that is no object", doc(a + R"(,"b":[1])"), 0},
      {"broken between entries", doc(a + " " + b), 0},
      {"broken after the list", doc(a, ",}"), 0},
      {"a name not closed", R"({"schema":1,"configurations":{"a:{}}})", 0},
      {"another schema", R"({"schema":2,"configurations":{)" + a + "}}", 0},
      {"no list", R"({"schema":1})", 0},
      {"not a document", "[1,2]", 0},
  };
  // Compares a read through the memo with a whole parse: first whether there is a store at all,
  // then its contents, then the digests and names kept about its text. Its fatal assertions leave
  // this lambda and not the test around it.
  const auto same = [](const std::optional<ConfigStore>& kept, const std::optional<ConfigStore>& whole,
                       const std::string& what) {
    ASSERT_EQ(kept.has_value(), whole.has_value()) << what;
    if (!whole) return;
    EXPECT_EQ(*kept, *whole) << what;
    // Equal contents alone would hide a read that lost its digests, and changedNames() compares
    // two reads by them. Both pointers are checked before they are followed below.
    ASSERT_TRUE(kept->source.entries() && whole->source.entries()) << what;
    EXPECT_EQ(*kept->source.entries(), *whole->source.entries()) << what;
    EXPECT_EQ(kept->source.names(), whole->source.names()) << what;
    EXPECT_FALSE(kept->differs(*whole)) << what;
  };
  for (const Case& next : cases) {
    // Each case gets a memo of its own, so the entries kept from one document cannot help or spoil
    // the next case.
    ConfigReadMemo memo;
    std::optional<ConfigStore> firstRead = ConfigStore::make(first, memo);
    same(firstRead, ConfigStore::make(first), next.what);
    // An empty memo has nothing to reuse, so the three entries of the first document are all
    // parsed.
    EXPECT_EQ(memo.lastParsed(), 3u) << next.what;
    for (auto& [name, configuration] : firstRead->configurations) {
      // If edit() wrote into the entry the memo holds, "given" and 77 would turn up in the next
      // read, which takes unchanged entries from there, and the comparison with a whole parse
      // would show them.
      configuration.edit().id = "given";
      configuration.edit().settings.defaultMaxTokens = 77;
    }
    const std::optional<ConfigStore> whole = ConfigStore::make(next.next);
    same(ConfigStore::make(next.next, memo), whole, next.what);
    if (whole) {
      EXPECT_EQ(memo.lastParsed(), next.parsed) << next.what;
    }
    // Whatever the second document was, even one that gives no store, the memo must not have taken
    // anything from it that makes the first document read differently now.
    same(ConfigStore::make(first, memo), ConfigStore::make(first),
         std::string(next.what) + ", then the first");
  }
}

TEST(ConfigObjects, SettingsObjectOfALanguageModel) {
  // What is written when the settings give just default_max_tokens: these members are present even
  // at their defaults or as null. There is no power_w, metal_level or context_placement, because
  // those appear under conditions of their own.
  const json base = {{"amd_layers", 0},           {"amd_layers_min", nullptr},
                     {"amd_layers_max", nullptr}, {"default_max_tokens", 4096},
                     {"context_tokens", 32768},   {"speculative_mode", "off"},
                     {"draft_device", "metal"},   {"gpu_placement", nullptr}};
  const json placement = json::parse(
      R"({"version":1,"total_layers":4,"devices":[{"device_id":"pci:1","backend":"hip","connection_epoch":"e","layers":4}]})");
  const json emptyPlacement = json::parse(R"({"version":1,"total_layers":4,"devices":[]})");
  // update() replaces members that exist and adds the others, at the top level, so a case names
  // just what differs from the base.
  const auto with = [&base](json members) {
    json out = base;
    out.update(members);
    return out;
  };
  struct Case {
    std::string settings;
    json expected;
  };
  // The metal_level is written when the metal_levels list holds it: "low" is omitted beside
  // ["high"] and written beside ["high","low"]. A context_placement that was given without devices
  // is written as null, but a gpu_placement without devices is written as it is.
  const Case cases[] = {
      {R"({"default_max_tokens":4096})", base},
      {R"({"default_max_tokens":4096,"metal_levels":["high"],"metal_level":"low"})", base},
      {R"({"default_max_tokens":4096,"metal_levels":["high","low"],"metal_level":"low"})",
       with({{"metal_level", "low"}})},
      {R"({"default_max_tokens":4096,"power_w":300,"amd_layers":40.0,"amd_layers_min":2,
           "speculative_mode":"glm_mtp","draft_device":"amd","context_tokens":8192})",
       with({{"power_w", 300},
             {"amd_layers", 40},
             {"amd_layers_min", 2},
             {"speculative_mode", "glm_mtp"},
             {"draft_device", "amd"},
             {"context_tokens", 8192}})},
      {R"({"default_max_tokens":4096,"context_placement":null})", with({{"context_placement", nullptr}})},
      {R"({"default_max_tokens":4096,"context_placement":)" + emptyPlacement.dump() + "}",
       with({{"context_placement", nullptr}})},
      {R"({"default_max_tokens":4096,"context_placement":)" + placement.dump() + "}",
       with({{"context_placement", placement}})},
      {R"({"default_max_tokens":4096,"gpu_placement":)" + emptyPlacement.dump() + "}",
       with({{"gpu_placement", emptyPlacement}})},
      {R"({"default_max_tokens":4096,"gpu_placement":)" + placement.dump() + "}",
       with({{"gpu_placement", placement}})},
  };
  for (const auto& c : cases) {
    const json object = configObject(settingsOf(c.settings.c_str()));
    EXPECT_EQ(object, c.expected) << c.settings;
    // The JSON library treats 40 and 40.0 as equal, so the comparison above would let a fraction
    // type through. The type is checked on its own because the 40.0 that was read has to leave as
    // an integer.
    EXPECT_TRUE(object["amd_layers"].is_number_integer()) << c.settings;
  }

  // A placement edited away after it was read.
  ModelSettings edited = settingsOf(R"({"default_max_tokens":4096,"context_placement":{"version":1,
      "total_layers":4,"devices":[{"device_id":"pci:1","backend":"hip","connection_epoch":"e","layers":4}]}})");
  // A placement taken away again is not the same as one never given: the member is still written,
  // as null, where the base object has none.
  edited.contextPlacement.reset();
  EXPECT_EQ(configObject(edited), with({{"context_placement", nullptr}}));
}

TEST(ConfigObjects, ImageSettingsAndConfigurationObjects) {
  // For sd15 a missing checkpoint becomes an empty text and a missing vae becomes null, so the
  // three members are present either way. The other two engines give an empty object, even with a
  // checkpoint set.
  EXPECT_EQ(ComfySettings(ComfyEngine::sd15).settingsObject(),
            json::parse(R"({"checkpoint":"","vae":null,"speed":"quality"})"));
  EXPECT_EQ(ComfySettings(ComfyEngine::sd15, "c", "v", "fast").settingsObject(),
            json::parse(R"({"checkpoint":"c","vae":"v","speed":"fast"})"));
  EXPECT_EQ(ComfySettings(ComfyEngine::qwenImage, "c").settingsObject(), json::object());
  EXPECT_EQ(ComfySettings(ComfyEngine::torch, "c").settingsObject(), json::object());

  const std::vector<ConfigGPU> gpus{{"pci:1", "hip", "R9700"}, {"metal:0", "metal", "M4"}};
  const json gpuArray = json::parse(R"([{"device_id":"pci:1","backend":"hip","name":"R9700"},
      {"device_id":"metal:0","backend":"metal","name":"M4"}])");
  const ModelSettings settings = settingsOf(R"({"default_max_tokens":4096})");

  // Built as a language model but with image settings. The image settings decide: the object says
  // "comfyui", carries their members and the autostart flag, and has nothing of the language model
  // settings.
  const Configuration mixed("c", "sd15", Configuration::Kind::llm, settings, gpus,
                            ComfySettings(ComfyEngine::sd15, std::nullopt, std::nullopt, "quality", true));
  EXPECT_EQ(mixed.object(), (json{{"kind", "comfyui"},
                                  {"settings", {{"checkpoint", ""}, {"vae", nullptr}, {"speed", "quality"}}},
                                  {"gpus", gpuArray},
                                  {"i2p_autostart", true}}));

  const Configuration llm("c", "m", Configuration::Kind::llm, settings, gpus);
  // The object holds neither the name, the model nor an id, and a language model has no
  // i2p_autostart member.
  EXPECT_EQ(llm.object(), (json{{"kind", "llm"}, {"settings", configObject(settings)}, {"gpus", gpuArray}}));
  // Without image settings the kind given to the constructor decides, and an empty GPU list is
  // written as an empty array and not as null.
  const Configuration image("c", "m", Configuration::Kind::comfyui, settings, {});
  EXPECT_EQ(image.object()["kind"], "comfyui");
  EXPECT_EQ(image.object()["gpus"], json::array());
}

TEST(ConfigObjects, ApplyingSettingsOverAPlansSettings) {
  ModelSettings base(8, std::nullopt, std::nullopt, 2048, 250);
  base.metal = true;
  base.metalLevel = "low";
  base.metalLevels = {"high", "low"};
  base.httpProfileJSON = R"({"version":1})";
  base.httpProfileBindingMatches = false;
  base.httpProfileVersionSummary = "summary";
  base.httpProfileChanges = {"change"};

  ModelSettings applied(10, 2, 20, 512, 300);
  // Marks the 300 as a figure nobody set, so the base's 250 has to win over it.
  applied.powerWSet = false;
  applied.contextTokens = 8192;
  applied.speculativeMode = SpeculativeMode::glmMtp;
  applied.draftDevice = DraftDevice::amd;
  applied.metalLevel = "mid";
  applied.gpuPlacement = GPUPlacementRequest(4, {{"pci:1", "hip", "e", 4}});
  applied.contextPlacementEdited = true;

  // The expected result starts from the applied settings, so the layers, tokens, Context,
  // speculative mode, draft device and placements come from there. What is overwritten below is
  // what the base keeps: its power, its metal members and its HTTP profile.
  ModelSettings expected = applied;
  expected.setPowerW(250);
  // Has to follow setPowerW(), which marks the power as set; the other way round the flag would
  // end up true.
  expected.powerWSet = false;
  expected.metal = true;
  expected.metalLevel = "low";
  expected.metalLevels = {"high", "low"};
  expected.metalLevelSet = true;
  expected.httpProfileJSON = base.httpProfileJSON;
  expected.httpProfileBindingMatches = false;
  expected.httpProfileVersionSummary = "summary";
  expected.httpProfileChanges = {"change"};
  EXPECT_EQ(applying(base, applied), expected);

  // The figure is the same 300 as before. What changes is that it now counts as set, and so it
  // replaces the base's 250.
  applied.setPowerW(300);
  applied.metalLevelSet = true;
  expected.setPowerW(300);
  // Once marked as set, the applied level wins although "mid" is not among the base's levels:
  // applying() does not check it against that list.
  expected.metalLevel = "mid";
  EXPECT_EQ(applying(base, applied), expected);
}

TEST(ConfigGPUs, MatchedToConnectedDevicesOrShownDetached) {
  const auto device = [](std::string id, std::string backend) {
    GPUDevice d;
    d.device_id = std::move(id);
    d.backend = std::move(backend);
    return d;
  };
  const Configuration saved("c", "m", Configuration::Kind::llm, placeholder(),
                            {{"pci:1002:7551:3", "hip", "R9700"}, {"metal:0", "metal", "M4"}});
  struct Case {
    std::vector<GPUDevice> present;
    // One element for each saved GPU, in the saved order.
    std::vector<std::string> matchedTo;  // ids the saved GPUs are matched to, "" for none
  };
  // A card saved as pci:1002:7551:3 is found again under another last part, here 9, if the backend
  // is the same and it is the only such device. With both 9 and 10 present the choice is ambiguous
  // and nothing is matched. Under another backend the changed id does not match, but the identical
  // id does.
  const Case cases[] = {
      {{device("pci:1002:7551:9", "hip"), device("metal:0", "metal")}, {"pci:1002:7551:9", "metal:0"}},
      {{device("pci:1002:7551:9", "hip"), device("pci:1002:7551:10", "hip")}, {"", ""}},
      {{device("pci:1002:7551:9", "vulkan")}, {"", ""}},
      {{device("pci:1002:7551:3", "vulkan")}, {"pci:1002:7551:3", ""}},
      {{}, {"", ""}},
  };
  for (const auto& c : cases) {
    const auto map = saved.matching(c.present);
    std::vector<std::string> matchedTo, missing;
    for (const auto& gpu : saved.gpus) {
      // The map goes from the saved id to the connected device, whose id may be a different one,
      // so it is searched by the saved id.
      const auto it = map.find(gpu.device_id);
      matchedTo.push_back(it == map.end() ? "" : it->second.device_id);
      if (it == map.end()) missing.push_back(gpu.name);
    }
    EXPECT_EQ(matchedTo, c.matchedTo);
    // missing() has to be the exact complement of matching(): the names of the GPUs without a
    // match, in the saved order.
    EXPECT_EQ(saved.missing(c.present), missing);
  }

  const ConfigGPU gpu{"pci:1002:7551:3", "hip", "R9700"};
  struct Language {
    const char* language;
    const char *memoryKind, *support;
  };
  for (const auto& l :
       {Language{"ja", "未接続", "接続されていません"}, Language{"en", "Not connected", "Not connected"}}) {
    // The scope has to be in place before detached() is called below, as the texts are chosen by
    // the current language. The id, the backend and the name are carried over from the saved GPU.
    LanguageScope scope(l.language);
    GPUDevice expected = device("pci:1002:7551:3", "hip");
    expected.name = "R9700";
    expected.memory_kind = l.memoryKind;
    expected.support = l.support;
    EXPECT_EQ(gpu.detached(), expected);
  }
}

TEST(ConfigGPUs, NamedFromThePlansPlacement) {
  const auto device = [](std::string id, std::string name) {
    GPUDevice d;
    d.device_id = std::move(id);
    d.backend = "hip";
    d.name = std::move(name);
    return d;
  };
  PlacementPlan plan;
  ModelSettings settings(0, std::nullopt, std::nullopt, 4096, 300);
  // Without a placement in the settings there is nothing to name, and the list is empty.
  EXPECT_TRUE(configGPUs(plan, settings).empty());

  // The placement decides which GPUs are listed and in what order. The plan knows no devices yet,
  // so each GPU gets its id as its name.
  settings.gpuPlacement = GPUPlacementRequest(
      48, {{"pci:1", "hip", "e", 10}, {"metal:0", "metal", "e", 30}, {"rpc:n/0", "rpc-metal", "e", 8}});
  EXPECT_EQ(configGPUs(plan, settings), (std::vector<ConfigGPU>{
                                            {"pci:1", "hip", "pci:1"},
                                            {"metal:0", "metal", "metal:0"},
                                            {"rpc:n/0", "rpc-metal", "rpc:n/0"},
                                        }));

  // The inventory is optional and has to exist before its devices are assigned.
  plan.gpuInventory = GPUInventory{};
  plan.gpuInventory->devices = {device("pci:1", "R9700"), device("pci:1", "second")};
  plan.known = {device("pci:1", "known R9700"), device("metal:0", "M4 Max")};
  // Names are looked up in the inventory first, then among the known devices, and the id is the
  // last resort. So pci:1 is "R9700" and not "known R9700", and the first of two devices with one
  // id wins over "second"; metal:0 is found among the known ones and rpc:n/0 nowhere.
  EXPECT_EQ(configGPUs(plan, settings), (std::vector<ConfigGPU>{
                                            {"pci:1", "hip", "R9700"},
                                            {"metal:0", "metal", "M4 Max"},
                                            {"rpc:n/0", "rpc-metal", "rpc:n/0"},
                                        }));
}

}  // namespace
