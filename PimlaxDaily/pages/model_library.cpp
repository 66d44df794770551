/*
 * Groups the model files found on disk into one column per source folder and filters them by a
 * typed search. libraryFolders builds the columns from the catalog rows; searchedFolders narrows
 * columns already built with an empty search, so typing need not go back to the rows. Both match
 * through the same normalised key and must give the same result for the same search.
 */
#include "pages/model_library.h"

#include <algorithm>
#include <unordered_map>

#include "l10n/localized.h"
#include "records/texts.h"
#include "unicode/case_fold.h"
#include "unicode/normalization.h"

namespace pages {

namespace {

// Composing first makes a letter typed as base plus accent equal to its single-character form,
// while a bare "e" still does not match "é".
std::string libraryKey(std::string_view text) { return unicode::caseFold(unicode::nfc(text)); }

// A title's key, kept: each key typed in the library folds every file's title again otherwise.
// Bounded; each thread keeps its own.
const std::string& titleKey(const std::string& title) {
  thread_local std::unordered_map<std::string, std::string> kept;
  // The whole cache is dropped at 4096 titles. A returned reference may therefore die at the next
  // call, so callers use it at once and do not keep it.
  if (kept.size() >= 4096) kept.clear();
  auto [found, made] = kept.try_emplace(title);
  if (made) found->second = libraryKey(title);
  return found->second;
}

}  // namespace

bool titleMatches(std::string_view title, std::string_view search) {
  if (search.empty()) return true;
  return libraryKey(title).find(libraryKey(search)) != std::string::npos;
}

std::vector<ModelRow> ggufList(const std::vector<ModelRow>& rows, std::string_view search) {
  // The search's key made once, not once a row: a key typed in the library filters every file.
  const std::string key = libraryKey(search);
  std::vector<ModelRow> files;
  for (const auto& row : rows)
    if (row.source && (search.empty() || titleKey(row.title).find(key) != std::string::npos))
      files.push_back(row);
  // A stable partition is needed: a plain one could shuffle the list order within the supported
  // and unsupported groups.
  std::stable_partition(files.begin(), files.end(), [](const ModelRow& row) { return row.supported; });
  return files;
}

std::vector<std::string> folderList(const std::vector<ModelRow>& rows) {
  std::vector<std::string> folders;
  for (const auto& row : rows)
    if (row.source && std::find(folders.begin(), folders.end(), *row.source) == folders.end())
      folders.push_back(*row.source);
  return folders;
}

namespace {

std::string folderCount(const std::vector<LibraryFile>& files) {
  const auto supported =
      std::count_if(files.begin(), files.end(), [](const LibraryFile& f) { return f.supported; });
  // Three supported files out of five give "3 / 5".
  return records::decimal(static_cast<std::int64_t>(supported)) + " / " +
         records::decimal(static_cast<std::int64_t>(files.size()));
}

}  // namespace

std::vector<LibraryFolder> libraryFolders(const std::vector<ModelRow>& rows, std::string_view search) {
  const std::vector<ModelRow> files = ggufList(rows, search);
  std::vector<LibraryFolder> folders;
  // Folders come from the unfiltered rows, so a folder whose files all miss the search keeps its
  // column, with no files and a count of zero.
  for (const auto& source : folderList(rows)) {
    LibraryFolder folder{source, {}, {}};
    for (const auto& file : files) {
      if (file.source != source) continue;
      folder.files.push_back({file.id, file.title, file.subtitle, file.supported});
    }
    folder.count = folderCount(folder.files);
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::vector<LibraryFolder> searchedFolders(const std::vector<LibraryFolder>& all, std::string_view search) {
  if (search.empty()) return all;
  const std::string key = libraryKey(search);
  std::vector<LibraryFolder> folders;
  folders.reserve(all.size());
  for (const auto& every : all) {
    // Each folder's files are already supported first, in list order: filtering keeps that order.
    LibraryFolder folder{every.source, {}, {}};
    for (const auto& file : every.files)
      if (titleKey(file.title).find(key) != std::string::npos) folder.files.push_back(file);
    folder.count = folderCount(folder.files);
    folders.push_back(std::move(folder));
  }
  return folders;
}

std::string libraryEmptyText(const std::vector<ModelFolder>& folders,
                             const std::optional<std::string>& readError) {
  // A read error comes first, because the folder list says nothing reliable when it could not be
  // read.
  if (readError) return *readError;
  if (!folders.empty()) return l10n::L("モデルフォルダに GGUF ファイルがありません。");
  return l10n::L("モデルフォルダがありません。設定で追加します。");
}

}  // namespace pages
