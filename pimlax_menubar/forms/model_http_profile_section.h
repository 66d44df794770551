#pragma once

#include <optional>
#include <string>

#include "kit/form_kit.h"
#include "pages/http_profile_section_model.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kit {
class DisclosureButton;
}  // namespace kit

namespace forms {

// The per-model HTTP-profile editor: version line and warning, a disclosure
// group with the JSON editor, its live error and the two buttons, then the
// closing note. The profile text belongs to the caller: `setProfile` hands
// the current text in (the editor's text is replaced only when it differs,
// so typing keeps the cursor), and every edit is signalled by `edited`. The
// disclosure state is the section's own and survives every `setProfile`.
class ModelHTTPProfileSection : public kit::form::Section {
  Q_OBJECT
 public:
  explicit ModelHTTPProfileSection(bool expanded, QWidget* parent = nullptr);
  void setProfile(const std::string& text, const std::string& versionSummary,
                  std::optional<bool> versionMatches);
  bool expanded() const;
  void setExpanded(bool open);
  QPlainTextEdit* editor() const { return editor_; }

 signals:
  void edited(const std::string& text);

 private:
  void redraw();
  std::string text_;
  std::string versionSummary_;
  std::optional<bool> versionMatches_;
  QLabel* summary_;
  QLabel* warning_;
  kit::DisclosureButton* disclosure_;
  QWidget* body_;
  QLabel* help_;
  QPlainTextEdit* editor_;
  QLabel* error_;
  QPushButton* example_;
  QPushButton* clear_;
  QLabel* footer_;
};

}  // namespace forms
