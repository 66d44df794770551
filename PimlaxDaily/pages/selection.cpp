#include "pages/selection.h"

#include <array>
#include <utility>

namespace pages {

namespace {

struct SelectionForm {
  Selection::Kind kind;
  std::string_view token;  // the whole token, or the prefix of one that carries an id
  bool carriesId;
};

constexpr std::array<SelectionForm, 7> selectionForms{{
    {Selection::Kind::dashboard, "◆dashboard", false},
    {Selection::Kind::library, "◆library", false},
    {Selection::Kind::configs, "◆configs", false},
    {Selection::Kind::models, "◆models", false},
    {Selection::Kind::config, "◆config:", true},
    {Selection::Kind::gpu, "◆gpu:", true},
    {Selection::Kind::image, "◆image:", true},
}};

constexpr std::string_view llmSlotToken = "◆slot:llm";
constexpr std::string_view comfySlotToken = "◆slot:comfyui";
constexpr std::string_view previewPrefix = "◆editing:";

}  // namespace

std::optional<Selection> Selection::parse(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (!token.starts_with(selectionMark)) return model(std::string(token));
  for (const SelectionForm& form : selectionForms) {
    if (!form.carriesId && token == form.token) return Selection(form.kind, {});
    // UTF-8 never starts a character inside another, so a byte prefix is a character prefix.
    if (form.carriesId && token.starts_with(form.token))
      return Selection(form.kind, std::string(token.substr(form.token.size())));
  }
  return std::nullopt;
}

std::string Selection::token() const {
  if (kind_ == Kind::model) return id_;
  for (const SelectionForm& form : selectionForms)
    if (form.kind == kind_) return std::string(form.token) + id_;
  return id_;
}

WorkloadId WorkloadId::llmSlot() { return WorkloadId(Kind::llmSlot, std::string(llmSlotToken)); }

WorkloadId WorkloadId::comfySlot() { return WorkloadId(Kind::comfySlot, std::string(comfySlotToken)); }

WorkloadId WorkloadId::preview(const std::optional<Selection>& selection) {
  // Marked as a selection's token is, so that no model's id meets it, but of no selection's form.
  return WorkloadId(Kind::preview,
                    std::string(previewPrefix) + (selection ? selection->token() : std::string()));
}

WorkloadId WorkloadId::parse(std::string_view token) {
  if (token == llmSlotToken) return llmSlot();
  if (token == comfySlotToken) return comfySlot();
  if (token.starts_with(previewPrefix)) return WorkloadId(Kind::preview, std::string(token));
  return WorkloadId(Kind::selection, std::string(token));
}

std::optional<Selection> WorkloadId::selection() const {
  if (kind_ != Kind::selection) return std::nullopt;
  return Selection::parse(token_);
}

}  // namespace pages
