#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Every file the application reads from the daily home and the bundle comes
// through here: opened non-blocking so that a named pipe or a device in its
// place cannot hang the caller, regular files only, and at most `limit`
// bytes so that a huge or endless file cannot fill memory.

// The bound for the home's and the bundle's JSON files (configs, status and
// owner records): each holds a few kilobytes; 4 MiB leaves room for long
// lists and refuses what no tool writes.
inline constexpr std::size_t largestHomeFile = 4 * 1024 * 1024;

// The bytes of a regular file of at most `limit` bytes. Absent for anything
// else; `error`, when given, receives why: the errno of the open or the read
// (ENOENT for a missing file), EISDIR for a folder, EINVAL for anything else
// that is not a regular file and EFBIG for a file larger than the limit.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path, std::size_t limit,
                                                int* error = nullptr);

// Why `path` cannot be read as one of the home's files, in one line naming it ("<path>: cannot be
// read (a named pipe, not a regular file)"); none for a regular file of at most `limit` bytes or
// for no file at all. It only looks (stat, through links), so a named pipe or a device in the
// file's place can neither hang nor flood the look.
std::optional<std::string> homeFileRefusal(const std::filesystem::path& path,
                                           std::size_t limit = largestHomeFile);
