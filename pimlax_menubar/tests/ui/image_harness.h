#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "harness_run.h"

#include <string>

// The image screens' runs of pimlax_pages, shared by their test files.
namespace image_pages_test {

using Run = harness_run::Run;

// pimlax_pages on a fixture written for the run; `environment` adds "NAME=value" entries.
Run harness(const nlohmann::json& fixture, const QStringList& args, const QStringList& environment = {});
// A hip GPU as the runtime tool lists it.
nlohmann::json gpu(const std::string& name, const std::string& id);
// A fixture with a runner, the R9700 and the W7900, and the given members on top.
nlohmann::json fixtureWith(const nlohmann::json& members);
// Each expected text in order; `why` says which is missing.
bool inOrder(const QStringList& lines, const QStringList& wanted, QString& why);

}  // namespace image_pages_test
