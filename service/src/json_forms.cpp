#include "json_forms.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace json_forms {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool equal(const ordered_json& a, const ordered_json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // Compare without a float conversion: both fit in one of the two kinds.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    const ordered_json& u = a.is_number_unsigned() ? a : b;
    const ordered_json& s = a.is_number_unsigned() ? b : a;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    if (!(a.is_number_float() && b.is_number_float())) return false;
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool swap_remove(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  ordered_json rebuilt = ordered_json::object();
  const std::size_t n = object.size();
  std::size_t removed = static_cast<std::size_t>(std::distance(object.begin(), it));
  std::size_t i = 0;
  for (auto m = object.begin(); m != object.end(); ++m, ++i) {
    if (i == removed) {
      if (removed == n - 1) continue;
      auto last = std::prev(object.end());
      rebuilt[last.key()] = last.value();
    } else if (i == n - 1) {
      continue;
    } else {
      rebuilt[m.key()] = m.value();
    }
  }
  object = std::move(rebuilt);
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(*value) + ")";
}

std::string list_text(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(values[i]);
  }
  out += "]";
  return out;
}

std::string signal_text(int sig) {
  static const struct {
    int number;
    const char* name;
  } names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
               {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
               {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
               {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
               {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
               {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
               {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
               {SIGIO, "SIGIO"},     {SIGSYS, "SIGSYS"}};
  std::string out = "signal: " + std::to_string(sig);
  for (const auto& n : names)
    if (n.number == sig) return out + " (" + n.name + ")";
  return out;
}

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return signal_text(WTERMSIG(wait_status));
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end));
}

std::string tail_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return std::string(text.substr(start));
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++count;
  return count;
}

std::string pretty(const ordered_json& value) { return value.dump(2); }
std::string compact(const ordered_json& value) { return value.dump(); }

}  // namespace json_forms
