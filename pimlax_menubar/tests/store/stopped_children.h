#pragma once

// Children of this process stopped as a hung tool is (SIGSTOP), and continued again.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// Calls `each` with the id, the state and the command line of every process started under this one
// (its children, and theirs where a launcher stands between, as under the thread sanitizer).
inline void forEachChild(const std::function<void(pid_t, char, const std::vector<std::string>&)>& each) {
  struct Seen {
    pid_t parent;
    char state;
    std::filesystem::path dir;
  };
  std::map<pid_t, Seen> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is looked at: its files then fail to read, and it is passed over.
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    // After the command's closing parenthesis: the state, then the parent's id.
    all[static_cast<pid_t>(std::stol(name))] = {
        static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10)), text[close + 2],
        entry.path()};
  }
  const pid_t self = getpid();
  for (const auto& [pid, seen] : all) {
    pid_t up = seen.parent;
    for (int depth = 0; depth < 8 && up != self && all.contains(up); ++depth) up = all.at(up).parent;
    if (up != self) continue;
    std::vector<std::string> words;
    try {
      std::ifstream cmdline(seen.dir / "cmdline");
      for (std::string word; std::getline(cmdline, word, '\0');) words.push_back(word);
    } catch (const std::exception&) {
      continue;
    }
    each(pid, seen.state, words);
  }
}

// Stops every running child whose words after its script ("python -B script ...") are `words`;
// how many it stopped.
inline int stopChildren(const std::vector<std::string>& words) {
  int stopped = 0;
  forEachChild([&](pid_t pid, char state, const std::vector<std::string>& line) {
    if (state == 'T' || line.size() < 3 || std::vector<std::string>(line.begin() + 3, line.end()) != words)
      return;
    if (kill(pid, SIGSTOP) == 0) ++stopped;
  });
  return stopped;
}

// Continues every stopped child of this process; how many there were.
inline int continueStoppedChildren() {
  int continued = 0;
  forEachChild([&](pid_t pid, char state, const std::vector<std::string>&) {
    if (state == 'T' && kill(pid, SIGCONT) == 0) ++continued;
  });
  return continued;
}
