#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/client_settings.h"
#include "store/store_types.h"

namespace store {

// The agents' client settings and their port: the state of this concern. Only its object
// (store/agents_model.h) writes it, through its actions; screens read it through the part's getters
// and include this header for its types.
class AgentsState {
 private:
  friend class AgentsModel;

  std::optional<ClientSettings> clients_{};
  std::optional<std::string> portError_{};
  bool savingPort_ = false;
  bool portReadbackFailed_ = false;
  ClientReads clientReads_;
};

}  // namespace store
