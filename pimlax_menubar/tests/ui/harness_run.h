#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

// Runs of the built pimlax_pages for the screens' tests: one way to start it,
// wait for it and read what it printed.
namespace harness_run {

struct Run {
  int code = -1;
  QStringList lines;  // standard output, one entry a line, empty lines dropped
  QString errors;     // standard error, or why the run could not finish
};

// A fixture of tests/tools/fixtures by its name without ".json".
QString fixturePath(const QString& name);
nlohmann::json readFixture(const QString& name);

// pimlax_pages with `args`; `environment` adds "NAME=value" entries to the test's own.
Run run(const QStringList& args, const QStringList& environment = {});
// The same over `fixture`, written to a temporary file and passed first as --fixture.
Run runFixture(const nlohmann::json& fixture, const QStringList& args, const QStringList& environment = {});

// Whether some line holds every piece.
bool anyLine(const QStringList& lines, const QStringList& pieces);

}  // namespace harness_run
