#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// An in-process stand-in for the control socket, only for replies the real
// service never gives: frames at the size limits, broken envelopes, a reply
// without its line feed, silence. Each connection's request line is logged;
// the script turns it into the bytes written back before the connection is
// closed. Without a script the socket reads and never answers.
class ScriptedControlSocket {
 public:
  using Script = std::function<std::string(const std::string& requestLine)>;

  ScriptedControlSocket(std::filesystem::path socket, std::optional<Script> script);
  ~ScriptedControlSocket();
  ScriptedControlSocket(const ScriptedControlSocket&) = delete;
  ScriptedControlSocket& operator=(const ScriptedControlSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int connections() const { return connections_.load(); }
  // Every request line received, line feed removed.
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::filesystem::path path_;
  std::optional<Script> script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// A script that answers with `build(id)` (one JSON line) for the request's
// own "id".
ScriptedControlSocket::Script envelopeReply(std::function<nlohmann::json(const std::string& id)> build);
