/*
 * Carries a JSON fixture into a store in stages that the caller runs in order. The text is first
 * parsed into one object, then its "settings" member goes to user defaults, and the remaining
 * members are pushed into a live DailyModel. Input these functions reject is reported as a
 * UsageError that names the file or the member.
 */
#include "fixture.h"

#include <QByteArray>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_records.h"
#include "page_registry.h"
#include "store/daily_model.h"
#include "store_test_access.h"

namespace fixture {
namespace {

using nlohmann::json;

// The integer test must stand before is_number, which holds for integers too: 3 is stored as a
// qint64, 3.5 as a double.
QVariant settingValue(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return QVariant::fromValue(value.get<qint64>());
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // An empty array passes all_of, so [] becomes an empty QStringList, while [1, "a"] falls through
  // to the JSON text.
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
    QStringList list;
    for (const auto& item : value) list << QString::fromStdString(item.get<std::string>());
    return list;
  }
  // Anything else is kept as its JSON text, as the store keeps records.
  std::string text = value.dump();
  return QByteArray(text.data(), qsizetype(text.size()));
}

DailyCLI runner(const json& value) {
  auto fail = [&] {
    return page_harness::UsageError(
        "fixture member cli: needs {\"python\", \"script\", \"home\", \"metalOnly\"}, not " + value.dump());
  };
  // is_object comes first because value() throws on anything else. A missing key yields the null
  // default and fails the string test like a wrong type.
  if (!value.is_object() || !value.value("python", json()).is_string() ||
      !value.value("script", json()).is_string())
    throw fail();
  DailyCLI cli;
  cli.python = value["python"].get<std::string>();
  cli.script = value["script"].get<std::string>();
  // Absent and null both leave cli.home as DailyCLI sets it.
  json home = value.value("home", json());
  if (home.is_string()) {
    cli.home = home.get<std::string>();
  } else if (!home.is_null()) {
    throw fail();
  }
  // Here an explicit null is refused, since only an absent key takes the default.
  json metalOnly = value.value("metalOnly", json(false));
  if (!metalOnly.is_boolean()) throw fail();
  cli.metalOnly = metalOnly.get<bool>();
  return cli;
}

}  // namespace

nlohmann::json read(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw page_harness::UsageError("--fixture: cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions off, a syntax error or text after the object gives a discarded value, which
  // the next test catches.
  json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object())
    throw page_harness::UsageError("--fixture: " + path + " is not one JSON object");
  return value;
}

void writeSettings(const nlohmann::json& fixture, QSettings& settings) {
  if (!fixture.contains("settings")) return;
  const json& keys = fixture["settings"];
  if (!keys.is_object())
    throw page_harness::UsageError("fixture member settings: not an object: " + keys.dump());
  for (const auto& [key, value] : keys.items()) {
    // Null clears a key that the settings already hold.
    if (value.is_null()) {
      settings.remove(QString::fromStdString(key));
    } else {
      settings.setValue(QString::fromStdString(key), settingValue(value));
    }
  }
}

void apply(const nlohmann::json& fixture, store::DailyModel& store) {
  // Names are checked before anything is set, so a misspelt one leaves the store untouched. A bad
  // value found later can still leave earlier members applied.
  for (const auto& [name, value] : fixture.items()) {
    if (name == "settings" || name == "cli" || bench::propertyNamed(name) ||
        page_harness::findFixtureMember(name))
      continue;
    throw page_harness::UsageError("fixture member " + name +
                                   ": no store property or page member of that name");
  }
  if (fixture.contains("cli")) StoreTestAccess(store).setCli(runner(fixture["cli"]));
  // A json object iterates its keys sorted, not as written, so the order is taken from
  // publishedNames.
  for (const auto& name : bench::publishedNames()) {
    if (!fixture.contains(name)) continue;
    try {
      bench::set(store, name, fixture[name]);
    } catch (const BenchUsageError& error) {
      // The bench's "set: NAME: ..." without the step's own words.
      std::string why = error.what();
      // "set: NAME: not a number" becomes "not a number"; a message without that prefix is kept
      // whole.
      if (std::string prefix = "set: " + name + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
      throw page_harness::UsageError("fixture member " + name + ": " + why);
    }
  }
  for (const auto& [name, value] : fixture.items()) {
    if (const auto* read = page_harness::findFixtureMember(name)) (*read)(value, store);
  }
}

}  // namespace fixture
