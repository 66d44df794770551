#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The bytes of a regular file of at most `limit` bytes, opened non-blocking
// so that a named pipe in its place cannot hang the caller. Absent for
// anything else: missing, unreadable, not a regular file, or larger.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path, std::size_t limit);
