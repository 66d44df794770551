#pragma once
// The control-socket server on a socket in a temporary directory, run on a
// thread of its own with a dispatch the test gives; and raw exchanges with it.

#include "server/server.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace support {

class ControlServer {
 public:
  explicit ControlServer(server::Dispatch dispatch);
  // Stops the accept loop and waits for the adapters.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::jthread thread_;
};

// A blocking connection to a Unix socket, or -1.
int connect_unix(const std::filesystem::path& socket);
// Sends every byte (a peer that stops reading is tolerated).
void send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes (or 20 seconds pass).
std::string read_to_end(int fd);
// One connection: sends `bytes`, ends its input, returns all that came back.
std::string exchange(const std::filesystem::path& socket, std::string_view bytes);

}  // namespace support
