/*
 * Turns a zunor link into a choice of view: the host picks images or the dashboard, and the window
 * is activated afterwards. A link with another scheme or host changes nothing.
 */
#include <QUrl>

#include "client/daemon_client.h"
#include "l10n/localized.h"
#include "records/shown_text.h"
#include "records/texts.h"
#include "store/agents_model.h"
#include "store/daily_model_background.h"
#include "store/settings_model.h"
#include "store/store_state.h"
#include "unicode/graphemes.h"
#include "unicode/utf8.h"

namespace store {

std::optional<AgentSettingsRecommendation> DailyModel::agentSettings() const {
  return agents_->agentSettings();
}

void DailyModel::open(const QUrl& url) {
  if (recorded("open", nlohmann::json::array({url.toString().toStdString()}))) return;
  assertMainThread();
  if (url.scheme().toLower() != QLatin1String("zunor")) return;
  QString host = url.host().toLower();
  if (host == QLatin1String("image")) {
    // With ComfyUI disabled an image link ends here, so the window is not activated either.
    if (!settings_->comfyEnabled()) return;
    setShowImages(true);
  } else if (host == QLatin1String("llm")) {
    setShowImages(false);
    setSelection(pages::Selection::dashboard());
  } else {
    return;
  }
  // Reached only by the two known hosts.
  if (dependencies_.ui) dependencies_.ui->activate();
}

}  // namespace store
