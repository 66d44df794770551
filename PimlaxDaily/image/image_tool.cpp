/*
 * Builds the argument lists and environments for runs of the image and package tools, without
 * starting anything. The word functions return a bare command, and command() puts the language
 * option in front of it. Local runs get an environment captured once, while remote runs get the
 * caller's current one with the daily home set.
 */
#include "image/image_tool.h"

namespace image_tool {

std::string_view languageWord(l10n::UILanguage language) {
  switch (language.value()) {
    case l10n::UILanguage::en:
      return "en";
    case l10n::UILanguage::zh:
      return "zh-Hans";
    default:
      return "ja";
  }
}

std::vector<std::string> command(const std::vector<std::string>& words) {
  // The language is looked up at each call, so a list kept across a language change would still
  // carry the old word.
  std::vector<std::string> arguments{"--lang", std::string(languageWord(l10n::UILanguage::shown()))};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return arguments;
}

std::vector<std::string> status() { return {"status", "--json"}; }
std::vector<std::string> unregistered() { return {"unregistered", "--json"}; }
std::vector<std::string> metal(bool start) { return {"metal", start ? "start" : "stop"}; }
std::vector<std::string> metalAutostart(bool on) { return {"metal", "autostart", on ? "on" : "off"}; }
std::vector<std::string> comfyRestart() { return {"comfyui", "restart"}; }
std::vector<std::string> remoteStatus() { return {"remote", "status"}; }

std::vector<std::string> remoteAdd(const std::string& id, const std::string& url, const std::string& name,
                                   const std::string& authEnv) {
  std::vector<std::string> words{"remote", "add", id, url};
  // Without a name and with authEnv "KEY", the list ends in id, url, "--auth-env", "KEY"; an empty
  // value never leaves an option without its argument.
  if (!name.empty()) words.insert(words.end(), {"--name", name});
  if (!authEnv.empty()) words.insert(words.end(), {"--auth-env", authEnv});
  return words;
}

std::vector<std::string> remoteRemove(const std::string& id) { return {"remote", "remove", id}; }
std::vector<std::string> remoteCancel(const std::string& id, const std::string& jobId) {
  return {"remote", "cancel", id, jobId};
}

Environment localEnvironment(Environment firstCaptured) {
  firstCaptured.erase("PIMLAX_DAILY_HOME");
  return firstCaptured;
}

Environment localEnvironment() {
  // Initialised once, at the first call; later changes to the process environment do not show in
  // local runs.
  static const Environment firstCaptured = localEnvironment(processEnvironment());
  return firstCaptured;
}

Environment remoteEnvironment(Environment current, const std::string& dailyHome) {
  current["PIMLAX_DAILY_HOME"] = dailyHome;
  return current;
}

std::vector<std::string> packageArguments(const std::optional<std::string>& comfyData) {
  std::vector<std::string> arguments{"--recommended", "--json"};
  if (comfyData) arguments.insert(arguments.end(), {"--target", joined(*comfyData, "python-packages")});
  return arguments;
}

std::string joined(const std::string& folder, std::string_view name) {
  // An empty folder gives the bare name, not "/name", so the path stays relative. "/a" and "/a/"
  // with "b" both give "/a/b".
  if (folder.empty()) return std::string(name);
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace image_tool
