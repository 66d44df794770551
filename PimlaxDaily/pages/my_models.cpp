/*
 * Turns catalog rows and external endpoints into the lines a model list shows, as plain values
 * with no state kept between calls. The caller passes in the running and loading tests as
 * functions, and both lists keep the order of their input.
 */
#include "pages/my_models.h"

namespace pages {

RegisteredModelLine registeredModelLine(const ModelRow& row, bool running, bool loading) {
  // The values are matched to the struct's fields by position, so reordering those fields silently
  // changes what ends up here; the two flags come from added and from not being metal.
  RegisteredModelLine line{row.id,    row.title, row.subtitle, "circle", ColourRole::secondary,
                           row.added, !row.metal};
  if (running) {
    line.symbol = "circle.fill";
    line.role = ColourRole::ready;
  } else if (loading) {
    line.symbol = "hourglass";
  }
  return line;
}

std::vector<RegisteredModelLine> registeredModelLines(
    const std::vector<ModelRow>& rows, const std::function<bool(const std::string&)>& running,
    const std::function<bool(const std::string&)>& loading) {
  std::vector<RegisteredModelLine> lines;
  for (const auto& row : rows) {
    if (!row.registered) continue;
    // Loading is asked only of a model that does not run.
    const bool runs = running(row.id);
    lines.push_back(registeredModelLine(row, runs, !runs && loading(row.id)));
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
