/*
 * Locates the image tool and reads what its runs print. A home folder's sd-config.json names a
 * bundle, and the bundle yields a runner when its script is readable. After a run, the last
 * non-empty output line is parsed as JSON and becomes either a success flag with a message or a
 * list of files. A listing that cannot be read falls back on the message of the same run, so both
 * readings rest on one line.
 */
#include "image/image_runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "image/image_tool.h"
#include "l10n/localized.h"
#include "records/json_fields.h"
#include "records/json_numbers.h"
#include "records/outside_json.h"
#include "records/texts.h"
#include "runtime/small_file.h"

namespace {

using nlohmann::json;

std::optional<UnregisteredFile> file(const json& value) {
  if (!value.is_object()) return std::nullopt;
  UnregisteredFile file;
  const auto kind = records::textAt(value, "kind");
  const auto name = records::textAt(value, "name");
  const auto path = records::textAt(value, "path");
  if (!kind || !name || !path) return std::nullopt;
  file.kind = *kind;
  file.name = *name;
  file.path = *path;
  // A missing or null "bytes" leaves the size absent, but a present value that is no number
  // rejects the entry, and with it the whole listing.
  if (const auto bytes = value.find("bytes"); bytes != value.end() && !bytes->is_null()) {
    file.bytes = records::number(*bytes);
    if (!file.bytes) return std::nullopt;
  }
  return file;
}

std::optional<std::vector<UnregisteredFile>> listing(const std::string& line) {
  const json parsed = records::parseOutsideJSON(line);
  if (!parsed.is_object()) return std::nullopt;
  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return std::nullopt;
  std::vector<UnregisteredFile> list;
  for (const auto& element : *files) {
    auto item = file(element);
    if (!item) return std::nullopt;
    list.push_back(std::move(*item));
  }
  return list;
}

}  // namespace

bool mayReadFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> activeSDBundle(const std::string& home) {
  const auto text = readSmallRegularFile(image_tool::joined(home, "sd-config.json"), largestHomeFile);
  if (!text) return std::nullopt;
  const json parsed = records::parseOutsideJSON(*text);
  if (!parsed.is_object()) return std::nullopt;
  return records::textAt(parsed, "bundle");
}

std::optional<DailyCLI> imageCLI(const std::optional<std::string>& sdBundle, const ReadableCheck& readable) {
  if (!sdBundle) return std::nullopt;
  const std::string script = image_tool::joined(*sdBundle, image_tool::scriptInBundle);
  if (!readable(script)) return std::nullopt;
  return DailyCLI{std::string(image_tool::systemPython), script, std::nullopt, false};
}

std::string lastNonEmptyLine(std::string_view output) {
  std::size_t end = output.size();
  // Walks back from the end. For "a\n\n", end goes 3, 2, 1, and the piece from 0 to 1 gives "a".
  // The guard keeps end - 1 from wrapping around at zero.
  while (end > 0) {
    const auto feed = output.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (end > start) return std::string(output.substr(start, end - start));
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  return {};
}

ImageCLIResult imageCLIResult(const CommandResult& result) {
  const std::string line = lastNonEmptyLine(result.output);
  const json parsed = records::parseOutsideJSON(line);
  const bool object = parsed.is_object();

  ImageCLIResult reading;
  if (const auto message = object ? records::textAt(parsed, "message") : std::nullopt)
    reading.message = *message;
  else if (!line.empty())
    reading.message = line;
  else
    reading.message = "exit " + records::decimal(result.code);

  if (result.code == 0) {
    const auto ok = object ? parsed.find("ok") : parsed.end();
    // A missing or non-boolean "ok" counts as success here, because the exit code has already said
    // so. Testing object first keeps a non-object away from the iterator.
    reading.ok = object && ok != parsed.end() && ok->is_boolean() ? ok->get<bool>() : true;
  } else {
    // A failing exit code outweighs the object: code 3 with "ok": true is still a failure.
    reading.ok = false;
    if (result.code == 3) reading.message = l10n::L("今はできません：") + reading.message;
  }
  return reading;
}

UnregisteredFile::Listing UnregisteredFile::parse(const CommandResult& result) {
  if (result.code == 0)
    if (auto files = listing(lastNonEmptyLine(result.output))) return {std::move(files), std::nullopt};
  // Also reached with code 0 when the listing is malformed; a run that printed nothing then
  // reports "exit 0".
  return {std::nullopt, imageCLIResult(result).message};
}
