#pragma once
// The op table: every operation name the control protocol knows, with how
// the daemon admits it. The reader's list of names, the served list, the
// server's read-adapter choice, the client's reads and the handler's routes
// are all read from here, so an op is added or moved in one line.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace protocol {

// How an op is admitted.
enum class Admission : std::uint8_t {
  inline_read,   // answered at once under the daemon mutex
  read_adapter,  // handed to a read-adapter thread; gives the mutex back before its reader child runs
  lifecycle,
  write,
  cancel,
  diagnostic,
  pairing,
  unsupported,  // parsed but not served: refused before it reaches the handler
};

struct Operation {
  std::string_view name;
  Admission admission;

  // Whether the control socket answers it.
  constexpr bool served() const { return admission != Admission::unsupported; }
  // Whether the server hands it to a read-adapter thread.
  constexpr bool read_adapter() const { return admission == Admission::read_adapter; }
  // Whether it only reads: no expectations, nothing written.
  constexpr bool read() const { return admission == Admission::inline_read || read_adapter(); }
};

// One line per op; the order is the order of the lists below.
inline constexpr std::array<Operation, 30> kOperationTable = {{
    {"diagnostics.reserve", Admission::diagnostic},
    {"diagnostics.update", Admission::diagnostic},
    {"diagnostics.accept_return", Admission::diagnostic},
    {"diagnostics.resolve", Admission::diagnostic},
    {"diagnostics.reconcile", Admission::diagnostic},
    {"status", Admission::inline_read},
    {"doctor", Admission::inline_read},
    {"models.list", Admission::inline_read},
    {"models.plan", Admission::read_adapter},
    {"models.serve", Admission::lifecycle},
    {"workers.stop", Admission::lifecycle},
    {"requests.cancel", Admission::unsupported},
    {"settings.get", Admission::read_adapter},
    {"settings.set", Admission::write},
    {"calibration.status", Admission::inline_read},
    {"calibration.show", Admission::read_adapter},
    {"calibration.run", Admission::write},
    {"calibration.cancel", Admission::cancel},
    {"recipes.list", Admission::unsupported},
    {"recipes.apply", Admission::unsupported},
    {"components.list", Admission::read_adapter},
    {"components.register", Admission::write},
    {"operations.get", Admission::inline_read},
    {"metal.status", Admission::read_adapter},
    {"metal.start", Admission::write},
    {"metal.stop", Admission::write},
    {"mcp.pairing.code", Admission::pairing},
    {"mcp.pairing.renew", Admission::pairing},
    {"mcp.pairings.list", Admission::pairing},
    {"mcp.pairings.revoke", Admission::pairing},
}};

// The table's entry for `name`; null for any other text.
constexpr const Operation* operation(std::string_view name) {
  for (const auto& entry : kOperationTable)
    if (entry.name == name) return &entry;
  return nullptr;
}

namespace detail {

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kOperationTable.size(); ++i)
    for (std::size_t j = i + 1; j < kOperationTable.size(); ++j)
      if (kOperationTable[i].name == kOperationTable[j].name) return false;
  return true;
}
static_assert(names_unique(), "an op name appears twice in the op table");

constexpr std::size_t served_count() {
  return static_cast<std::size_t>(std::count_if(kOperationTable.begin(), kOperationTable.end(),
                                                [](const Operation& op) { return op.served(); }));
}

}  // namespace detail

// Every name the reader accepts, in table order.
inline constexpr auto kOperations = [] {
  std::array<std::string_view, kOperationTable.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kOperationTable[i].name;
  return out;
}();

// The names the control socket answers.
inline constexpr auto kServedOperations = [] {
  std::array<std::string_view, detail::served_count()> out{};
  std::size_t i = 0;
  for (const auto& op : kOperationTable)
    if (op.served()) out[i++] = op.name;
  return out;
}();

constexpr bool known_operation(std::string_view op) { return operation(op) != nullptr; }

constexpr bool served_operation(std::string_view op) {
  const Operation* entry = operation(op);
  return entry && entry->served();
}

}  // namespace protocol
