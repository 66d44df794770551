#include "kit/text_memo.h"

#include <QFontMetrics>

namespace kit {

QString elidedText(const QFont& font, const QString& text, Qt::TextElideMode mode, int width) {
  thread_local TextMemo<QString> kept;
  return kept.get({font, text, width, 0, int(mode)},
                  [&] { return QFontMetrics(font).elidedText(text, mode, width); });
}

}  // namespace kit
