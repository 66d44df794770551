/*
 * Maps the kind to a localised message at each call; conflictingOverride passes its name twice,
 * once for each prefix in the text.
 */
#include "runtime/daily_error.h"

#include "l10n/localized.h"

std::string DailyError::description() const {
  switch (kind_) {
    case invalidStatus:
      return l10n::L("zuNOR の状態を読めません：%@", payload_);
    case missingConfig:
      return l10n::L("zuNOR の設定がありません：%@", payload_);
    case unreadableConfig:
      return l10n::L("zuNOR の設定ファイルを読めません：%@", payload_);
    case conflictingOverride:
      return l10n::L("ZUNOR_%@ と PIMLAX_%@ が別の場所を指しています", payload_, payload_);
  }
  return payload_;
}
