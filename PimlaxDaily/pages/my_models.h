#pragma once

#include <functional>
#include <string>
#include <vector>

#include "catalog/external_api.h"
#include "catalog/model_row.h"
#include "look/colour_role.h"

namespace pages {

// One registered model of the list: its state mark and which buttons it has.
struct RegisteredModelLine {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string symbol;                       // "circle.fill", "hourglass" or "circle"
  ColourRole role = ColourRole::secondary;  // ready while running
  bool unverified = false;                  // "未検証"
  bool makesConfiguration = true;           // "構成を作る": not for Mac GPU models
  friend bool operator==(const RegisteredModelLine&, const RegisteredModelLine&) = default;
};

// The line of one registered row; running wins over loading.
RegisteredModelLine registeredModelLine(const ModelRow& row, bool running, bool loading);

// The registered rows in list order.
std::vector<RegisteredModelLine> registeredModelLines(const std::vector<ModelRow>& rows,
                                                      const std::function<bool(const std::string&)>& running,
                                                      const std::function<bool(const std::string&)>& loading);

// One model an external endpoint offers: "<api>/<model>" and the endpoint's base URL.
struct ExternalModelLine {
  std::string id;
  std::string baseURL;
  friend bool operator==(const ExternalModelLine&, const ExternalModelLine&) = default;
};

// Each endpoint's models in order; the base URL is http, the registered
// address and /v1.
std::vector<ExternalModelLine> externalModelLines(const std::vector<ExternalAPI>& apis);

}  // namespace pages
