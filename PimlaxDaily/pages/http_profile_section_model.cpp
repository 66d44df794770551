/*
 * Fills in the localised texts of the HTTP-profile section and checks the profile text on each
 * call, so a caller must build the model again after an edit to refresh the error.
 */
#include "pages/http_profile_section_model.h"

#include "l10n/localized.h"
#include "records/model_http_profile.h"

namespace pages {

HTTPProfileSectionModel httpProfileSection(std::string_view text, std::string versionSummary,
                                           std::optional<bool> versionMatches) {
  HTTPProfileSectionModel s;
  s.header = l10n::L("会話・API設定（モデルごと）");
  s.versionSummary = std::move(versionSummary);
  // Only a definite false warns; an unknown match (nullopt) leaves the warning unset, just as true
  // does.
  if (versionMatches == false)
    s.versionWarning = l10n::L(
        "モデル・llama・zuNORの版が変わりました。設定を確認して保存すると、現在の版用として記録します。以前の"
        "版の設定も残ります。");
  s.disclosure = l10n::L("引数・テンプレート・互換性");
  s.help = l10n::L("AIが調べた設定をここに保存できます。template を省略するとGGUFの定義を使います。");
  s.editorName = l10n::L("モデルの会話・API設定 JSON");
  s.error = ModelHTTPProfile::error(text);
  s.insertExample = l10n::L("設定例を挿入");
  s.clear = l10n::L("追加設定をクリア");
  s.footer = l10n::L(
      "登録／保存に含め、次回Load時に反映します。稼働中のモデルは変わりません。候補が適用できない引数は、Load"
      "前に理由を表示します。");
  return s;
}

}  // namespace pages
