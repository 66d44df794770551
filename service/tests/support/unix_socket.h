#pragma once
// Raw, blocking exchanges with a Unix-domain stream socket, for tests that
// talk to a server byte for byte.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A listening Unix socket (close-on-exec) at `socket`, or -1 with errno set
// (ENAMETOOLONG for a path that does not fit).
int listen_unix(const std::filesystem::path& socket, int backlog);
// A blocking connection to a Unix socket, or -1.
int connect_unix(const std::filesystem::path& socket);
// Sends every byte (a peer that stops reading is tolerated).
void send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes (or 20 seconds pass).
std::string read_to_end(int fd);
// Everything the peer sends until it closes, or what came within `limit`.
std::string read_within(int fd, std::chrono::milliseconds limit);
// One connection: sends `bytes`, ends its input, returns all that came back.
std::string exchange(const std::filesystem::path& socket, std::string_view bytes);

}  // namespace support
