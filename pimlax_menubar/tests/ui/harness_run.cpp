/*
 * Starts the harness executable as a child process and hands back its exit code and output as text
 * that tests can search. runFixture writes JSON to a temporary file and goes through run, which
 * blocks until the child ends or the wait expires; anyLine then searches the collected lines.
 */
#include "harness_run.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace harness_run {

QString fixturePath(const QString& name) {
  return QStringLiteral(PIMLAX_PAGES_FIXTURES "/") + name + QStringLiteral(".json");
}

nlohmann::json readFixture(const QString& name) {
  QFile file(fixturePath(name));
  // A file that cannot be opened gives an empty object, while malformed JSON makes parse throw.
  if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::object();
  return nlohmann::json::parse(file.readAll().toStdString());
}

Run run(const QStringList& args, const QStringList& environment) {
  QProcess process;
  if (!environment.isEmpty()) {
    QProcessEnvironment added = QProcessEnvironment::systemEnvironment();
    // Splits at the first '=' alone, so "A=b=c" sets A to "b=c"; a name already present is
    // replaced.
    for (const auto& entry : environment) added.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(added);
  }
  process.start(QStringLiteral(PIMLAX_PAGES), args);
  Run result;
  // Generous: it counts only when the harness hangs, on a loaded machine.
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    result.errors = QStringLiteral("pimlax_pages did not finish");
    return result;
  }
  // A crash has no meaningful exit code, so it becomes -1 and cannot pass for success.
  result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.lines =
      QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  result.errors = QString::fromUtf8(process.readAllStandardError());
  return result;
}

Run runFixture(const nlohmann::json& fixture, const QStringList& args, const QStringList& environment) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("fixture.json"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {-1, {}, QStringLiteral("no temporary fixture")};
  file.write(QByteArray::fromStdString(fixture.dump()));
  // Flushes the text before the child reads it; dir, which deletes its contents, lives until run
  // has returned.
  file.close();
  return run(QStringList{QStringLiteral("--fixture"), path} + args, environment);
}

bool anyLine(const QStringList& lines, const QStringList& pieces) {
  return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const QString& piece) { return line.contains(piece); });
  });
}

}  // namespace harness_run
