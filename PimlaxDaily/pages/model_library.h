#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/model_folder.h"
#include "catalog/model_row.h"

namespace pages {

// Whether a title holds the search text, ignoring letter case but not
// diacritics: both in NFC and case-folded, the search used as typed.
bool titleMatches(std::string_view title, std::string_view search);

// The unregistered GGUF files whose title matches (all of them for an empty
// search), supported files first, each group in list order.
std::vector<ModelRow> ggufList(const std::vector<ModelRow>& rows, std::string_view search);

// The folders files were found in, in order of first appearance; the search
// does not apply.
std::vector<std::string> folderList(const std::vector<ModelRow>& rows);

struct LibraryFile {
  std::string id;
  std::string title;
  std::string subtitle;
  bool supported = true;
  friend bool operator==(const LibraryFile&, const LibraryFile&) = default;
};

// One column of the library: the folder's matching files and "supported / all".
struct LibraryFolder {
  std::string source;
  std::vector<LibraryFile> files;
  std::string count;
  friend bool operator==(const LibraryFolder&, const LibraryFolder&) = default;
};

// Every folder of the folder list with its files after the search; empty
// when no row carries a folder.
std::vector<LibraryFolder> libraryFolders(const std::vector<ModelRow>& rows, std::string_view search);

// What the library says when no file gives it a column: why the folder list cannot be read, that
// the folders hold no GGUF file, or (only when there are none) that there are no folders.
std::string libraryEmptyText(const std::vector<ModelFolder>& folders,
                             const std::optional<std::string>& readError);

// What libraryFolders gives for `search`, from what it gave for no search (`all`): each folder's
// files filtered by title, the counts made again. A key typed in the search reads no row.
std::vector<LibraryFolder> searchedFolders(const std::vector<LibraryFolder>& all, std::string_view search);

}  // namespace pages
