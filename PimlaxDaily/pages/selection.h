#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A workload of the dashboard's diagram: the selection a click on it opens, one of the two empty
// slots, or the preview of a page's unsaved settings (which open no selection of their own). Held
// as its text form, which orders workloads and shows at the edges (dumps, the page harness).
class WorkloadId {
 public:
  enum class Kind { selection, llmSlot, comfySlot, preview };

  WorkloadId() = default;
  static WorkloadId of(const Selection& selection) { return WorkloadId(Kind::selection, selection.token()); }
  static WorkloadId llmSlot();
  static WorkloadId comfySlot();
  // The preview of what the page showing `selection` would run.
  static WorkloadId preview(const std::optional<Selection>& selection);
  // A slot's or a preview's text form, else a selection's token.
  static WorkloadId parse(std::string_view token);

  Kind kind() const { return kind_; }
  // What a click on it opens: a selection's, none for a slot or a preview.
  std::optional<Selection> selection() const;
  const std::string& token() const { return token_; }

  friend bool operator==(const WorkloadId& a, const WorkloadId& b) { return a.token_ == b.token_; }
  friend auto operator<=>(const WorkloadId& a, const WorkloadId& b) { return a.token_ <=> b.token_; }

 private:
  WorkloadId(Kind kind, std::string token) : kind_(kind), token_(std::move(token)) {}

  Kind kind_ = Kind::selection;
  std::string token_;
};

}  // namespace pages
