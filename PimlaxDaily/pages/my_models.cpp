#include "pages/my_models.h"

namespace pages {

std::vector<RegisteredModelLine> registeredModelLines(
    const std::vector<ModelRow>& rows, const std::function<bool(const std::string&)>& running,
    const std::function<bool(const std::string&)>& loading) {
  std::vector<RegisteredModelLine> lines;
  for (const auto& row : rows) {
    if (!row.registered) continue;
    RegisteredModelLine line{row.id,    row.title, row.subtitle, "circle", ColourRole::secondary,
                             row.added, !row.metal};
    if (running(row.id)) {
      line.symbol = "circle.fill";
      line.role = ColourRole::ready;
    } else if (loading(row.id)) {
      line.symbol = "hourglass";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<ExternalModelLine> externalModelLines(const std::vector<ExternalAPI>& apis) {
  std::vector<ExternalModelLine> lines;
  for (const auto& api : apis) {
    const std::string baseURL = "http://" + api.address + "/v1";
    for (const auto& id : api.modelIDs()) lines.push_back({id, baseURL});
  }
  return lines;
}

}  // namespace pages
