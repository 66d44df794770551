#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Sits in front of a service's control socket: each request frame that
// arrives on `front` is logged (its op and params as one JSON line in
// `log`), forwarded unchanged to `target`, and the reply is handed back.
// Its log is the service log of the store's tests.
class RecordingRelay {
 public:
  RecordingRelay(std::filesystem::path front, std::filesystem::path target, std::filesystem::path log);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  // The logged requests so far, {"op": ..., "params": ...} each.
  std::vector<nlohmann::json> requests() const;
  // The ops so far, in order.
  std::vector<std::string> ops() const;
  // The most requests of `op` that were waiting for their replies at once.
  int mostOpen(const std::string& op) const;

 private:
  void accept();
  void relay(int fd);

  std::filesystem::path listen_;
  std::filesystem::path target_;
  std::filesystem::path log_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  std::map<std::string, int> open_;
  std::map<std::string, int> mostOpen_;
  std::list<std::thread> connections_;
  std::thread thread_;
};
