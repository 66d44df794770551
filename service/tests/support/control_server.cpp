/*
 * Binds the socket in the constructor, so a failure throws there, then serves on a thread. The
 * destructor stops and joins that thread before the temporary directory goes away.
 */
#include "support/control_server.h"

#include <stdexcept>

namespace support {

ControlServer::ControlServer(server::Dispatch dispatch) : socket_(dir_ / "daemon/control.sock") {
  auto bound = server::bind(socket_, server::Directory::derived);
  if (!bound.ok()) throw std::runtime_error(bound.error());
  thread_ = std::jthread(
      [listener = std::move(*bound), dispatch = std::move(dispatch)](std::stop_token stop) mutable {
        // Without a path nothing ends the loop but the stop.
        (void)server::serve(std::move(listener), std::move(dispatch), stop);
      });
}

ControlServer::~ControlServer() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace support
