#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The longest a ComfyUI server may take to answer "/queue" before its queue
// counts as idle.
inline constexpr std::chrono::milliseconds comfyQueueDeadline{5000};

// The first port whose ComfyUI queue runs or holds a workflow, asking the
// ports in order on 127.0.0.1 and stopping at the first busy one. Any failure
// to reach or read a server counts as idle. Blocks the calling thread up to
// `deadline` per port, the reading of the reply included (never call it on the UI thread); ports outside 1 to
// 65535 are skipped. A stop request ends the wait at once (idle).
std::optional<int> comfyBusyQueue(const std::vector<int>& ports,
                                  std::chrono::milliseconds deadline = comfyQueueDeadline,
                                  const std::stop_token& stop = {});

// Whether a "/queue" body says that something runs or waits: a JSON object
// whose "queue_running", else "queue_pending", is a non-empty array. A body
// still being read at the deadline counts as idle. Builds no document, so its
// memory does not grow with the body.
bool comfyQueueBodyBusy(std::string_view body, std::chrono::steady_clock::time_point deadline =
                                                   std::chrono::steady_clock::time_point::max());

using ComfyBusyCheck = std::function<std::optional<int>(const std::vector<int>& ports)>;

// The text that refuses the action word ("Load" or "Eject") while a queue is
// busy, in the language shown now; nothing when the check finds no busy port.
std::optional<std::string> radeonQueueRefusal(const std::string& action, const std::vector<int>& ports,
                                              const ComfyBusyCheck& busy);
