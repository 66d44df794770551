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

}  // namespace pages
