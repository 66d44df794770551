#pragma once

// Runs the built pimlax-probe as a program, the way the tests of its verbs
// check what it prints.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace probe_runner {

// A word quoted for the shell.
inline std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The arguments with "--lang ja" before them, unless they name a language.
inline std::vector<std::string> inJapanese(std::vector<std::string> args) {
  if (args.empty() || args[0] != "--lang") args.insert(args.begin(), {"--lang", "ja"});
  return args;
}

struct Run {
  std::string command;
  bool started = false;
  int status = -1;  // as pclose gives it
  std::string output;
};

// Runs the probe with `args` through the shell; `before` (such as
// "NAME=VALUE ..." or "env ... timeout 10") goes ahead of the program.
inline Run run(const std::vector<std::string>& args, const std::string& before = "") {
  Run r;
  r.command = before + " " + quoted(PIMLAX_PROBE);
  for (const auto& a : args) r.command += " " + quoted(a);
  FILE* pipe = ::popen(r.command.c_str(), "r");
  if (!pipe) return r;
  r.started = true;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  r.status = ::pclose(pipe);
  return r;
}

// The probe's one line of output, parsed (discarded when it is no JSON);
// the probe must end with success.
inline nlohmann::json line(const std::vector<std::string>& args, const std::string& before = "") {
  const Run r = run(args, before);
  if (!r.started) return nullptr;
  EXPECT_EQ(r.status, 0) << r.command;
  return nlohmann::json::parse(r.output, nullptr, false);
}

// The output with "<exit N>" after it when the probe failed, so that a check
// of the output shows the failure too.
inline std::string reported(const Run& r) {
  if (!r.started) return "<not started>";
  if (r.status != 0) return r.output + "<exit " + std::to_string(r.status) + ">";
  return r.output;
}

// The output as JSON, or as a JSON text when it is no JSON.
inline nlohmann::json lineOrText(const std::string& output) {
  nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(output) : parsed;
}

}  // namespace probe_runner
