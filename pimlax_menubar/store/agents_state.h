#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/client_settings.h"
#include "store/store_types.h"

namespace store {

// The agents' client settings and their port: the store's state of this concern. Only the store writes it,
// through its actions; screens read it through the store's getters and include this header for its types.
class AgentsState {
 private:
  friend class DailyModel;

  std::optional<ClientSettings> clients_{};
  std::optional<std::string> portError_{};
  bool savingPort_ = false;
  bool portReadbackFailed_ = false;
  ClientReads clientReads_;
};

}  // namespace store
