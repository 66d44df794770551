#pragma once
// The control-socket server on a socket in a temporary directory, run on a
// thread of its own with a dispatch the test gives (raw exchanges with it:
// support/unix_socket.h). Runs the service's own server code in-process.

#include "server/server.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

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

}  // namespace support
