#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/ui_language.h"
#include "runtime/environment.h"

// How the image tool and the package tool of the runtime bundle are run: the
// arguments, time limits and environments that every caller shares, so that
// none spells them again. Running them is runCLI's job.
namespace image_tool {

// Where the tool lies inside an SD bundle, and the package tool inside a torch bundle.
inline constexpr std::string_view scriptInBundle = "native-hip/sdcpp/comfyui/pimlax_image.py";
inline constexpr std::string_view packageScriptInBundle = "native-hip/torch/pimlax_comfy_pip.py";
// The interpreter of the image tool found in an SD bundle.
inline constexpr std::string_view systemPython = "/usr/bin/python3";

// The language of the texts the tool writes: "en", "zh-Hans", or "ja" otherwise.
std::string_view languageWord(l10n::UILanguage language);
// "--lang", the word for the language shown now, then the words.
std::vector<std::string> command(const std::vector<std::string>& words);

// The words of each command (command() puts the language in front).
std::vector<std::string> status();                 // "status", "--json"
std::vector<std::string> unregistered();           // "unregistered", "--json"
std::vector<std::string> metal(bool start);        // "metal", "start" | "stop"
std::vector<std::string> metalAutostart(bool on);  // "metal", "autostart", "on" | "off"
std::vector<std::string> comfyRestart();           // "comfyui", "restart"
std::vector<std::string> remoteStatus();           // "remote", "status"
// "remote", "add", id, url, then "--name" and "--auth-env" when not empty.
std::vector<std::string> remoteAdd(const std::string& id, const std::string& url, const std::string& name,
                                   const std::string& authEnv);
std::vector<std::string> remoteRemove(const std::string& id);
std::vector<std::string> remoteCancel(const std::string& id, const std::string& jobId);

// Time limits in seconds; the "metal autostart" and "comfyui" runs have none.
inline constexpr double statusTimeout = 30;
// "metal start" and "metal stop": a run that hangs would hold every image action for good, so it
// gets the longest limit the other runs have.
inline constexpr double metalTimeout = 120;
inline constexpr double idleWaitTimeout = 120;  // the whole wait for "idle"
inline constexpr double idleWaitPause = 1;      // the longest pause between two reads
inline constexpr double unregisteredTimeout = 120;
inline constexpr double remoteTimeout = 15;

// "status", "unregistered", "metal" and "comfyui" run with the application's
// environment as first captured, without PIMLAX_DAILY_HOME.
Environment localEnvironment(Environment firstCaptured);
// The same of this process's environment as it was at the first call.
Environment localEnvironment();
// "remote" runs and the package tool run with the current environment and
// PIMLAX_DAILY_HOME set to the daily home.
Environment remoteEnvironment(Environment current, const std::string& dailyHome);

// The package tool's arguments: "--recommended", "--json", and "--target"
// with the lane's "<comfyData>/python-packages" when it has a data folder.
std::vector<std::string> packageArguments(const std::optional<std::string>& comfyData);

// A folder and a name below it with one "/" between them.
std::string joined(const std::string& folder, std::string_view name);

}  // namespace image_tool
