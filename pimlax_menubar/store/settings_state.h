#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/external_api.h"
#include "catalog/model_folder.h"
#include "nodes/node_state.h"
#include "store/store_types.h"

namespace store {

// The two lists' reads, decoded off the interface thread: a list, or why the tool refused it;
// neither for a read that did not run to its end.
struct ListsReading {
  std::optional<std::vector<ModelFolder>> folders;
  std::optional<std::string> folderListError;
  std::optional<std::vector<ExternalAPI>> apis;
  std::optional<std::string> apisError;
};

// The settings lists: model folders, external APIs and network nodes, and the switches: the store's state of
// this concern. Only its object (store/settings_model.h) writes it, through its actions; screens read it
// through the part's getters and include this header for its types.
class SettingsState {
 private:
  friend class SettingsModel;

  // Replaced whole, never written in place: whoever shares one keeps what it was given.
  std::shared_ptr<const std::vector<ModelFolder>> folders_ =
      std::make_shared<const std::vector<ModelFolder>>();
  std::optional<std::string> folderAddError_{};
  std::shared_ptr<const std::vector<ExternalAPI>> externalAPIs_ =
      std::make_shared<const std::vector<ExternalAPI>>();
  std::optional<std::string> apiError_{};
  std::optional<std::string> folderListError_{};
  std::optional<std::string> apisError_{};
  bool showImages_ = false;
  bool comfyEnabled_ = true;
  std::vector<NodeState> nodeStates_{};
  std::optional<std::string> nodeError_{};
  std::optional<std::string> nodeMutationError_{};
};

}  // namespace store
