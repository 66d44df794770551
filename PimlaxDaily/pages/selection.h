#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pages {

// What the main window shows: one of its pages, or an item with its id. Its text form (the
// token) appears only at the edges: dumps, traces, the fixtures and the page harness's --select.
class Selection {
 public:
  enum class Kind {
    dashboard,  // the dashboard alone
    library,
    configs,
    models,
    config,  // id: a configuration name
    gpu,     // id: a device id
    image,   // id: an engine id
    model,   // id: a model id of the model list
  };

  Selection() = default;  // the dashboard

  static Selection dashboard() { return {}; }
  static Selection library() { return Selection(Kind::library, {}); }
  static Selection configs() { return Selection(Kind::configs, {}); }
  static Selection models() { return Selection(Kind::models, {}); }
  static Selection config(std::string name) { return Selection(Kind::config, std::move(name)); }
  static Selection gpu(std::string deviceId) { return Selection(Kind::gpu, std::move(deviceId)); }
  static Selection image(std::string engine) { return Selection(Kind::image, std::move(engine)); }
  // A model id never starts with the mark, so its token is the id itself.
  static Selection model(std::string id) { return Selection(Kind::model, std::move(id)); }

  // "◆dashboard", "◆library", "◆configs", "◆models", "◆config:", "◆gpu:" or "◆image:" followed
  // by the id (which may be empty), or a bare model id. Nothing for an empty text or a marked
  // token of no known form (the pages' names are exact, case included).
  static std::optional<Selection> parse(std::string_view token);
  std::string token() const;

  Kind kind() const { return kind_; }
  // The configuration name, device id, engine id or model id; empty for a page.
  const std::string& id() const { return id_; }

  friend bool operator==(const Selection&, const Selection&) = default;

 private:
  Selection(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}

  Kind kind_ = Kind::dashboard;
  std::string id_;
};

// The mark every token but a model id starts with.
inline constexpr std::string_view selectionMark = "◆";

}  // namespace pages
