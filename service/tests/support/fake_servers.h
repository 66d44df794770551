#pragma once
// Small in-process servers that stand in for an owner broker (a Unix socket
// answering one line) and a model server (HTTP on 127.0.0.1). Each serves
// from its own thread until destroyed and keeps what it received.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class FakeBroker {
 public:
  struct Behaviour {
    // Written one by one after the request line was read, `gap` apart.
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap{0};
    bool silent = false;       // reads and never answers
    bool close_after = false;  // closes once the chunks are written
  };
  FakeBroker(std::filesystem::path socket, Behaviour behaviour);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::filesystem::path path_;
  Behaviour behaviour_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class FakeHttp {
 public:
  // Answers every connection with `reply` after reading the request head,
  // then closes.
  explicit FakeHttp(std::string reply);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace support
