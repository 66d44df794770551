#pragma once

#include <map>
#include <optional>
#include <string>

// An environment as a map of names to values, as handed to a child process.
using Environment = std::map<std::string, std::string>;

// This process's own environment.
Environment processEnvironment();

// This process's own value of one variable.
std::optional<std::string> processEnvironmentValue(const std::string& name);
