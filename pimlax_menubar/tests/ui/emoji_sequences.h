#pragma once

#include <QString>

#include <utility>
#include <vector>

// One of each kind of emoji sequence, and characters drawn as text beside them: a name and the
// sequence's graphemes, in order.
struct EmojiSequence {
  QString name;
  QStringList graphemes;
  bool emoji = true;  // drawn as emoji, not as text
  QString text() const { return graphemes.join(QString()); }
};

inline std::vector<EmojiSequence> emojiSequences() {
  return {
      {QStringLiteral("flag"), {QStringLiteral("🇯🇵")}},
      {QStringLiteral("odd regional indicator"), {QStringLiteral("🇯🇵"), QStringLiteral("🇯")}},
      {QStringLiteral("joined"), {QStringLiteral("👨\u200D👩\u200D👧")}},
      {QStringLiteral("skin tone"), {QStringLiteral("👍🏽")}},
      {QStringLiteral("keycap"), {QStringLiteral("1\uFE0F\u20E3")}},
      {QStringLiteral("emoji selector"), {QStringLiteral("☺\uFE0F")}},
      {QStringLiteral("text selector"), {QStringLiteral("☺\uFE0E")}, false},
      {QStringLiteral("tags"),
       {QStringLiteral("🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F")}},
      {QStringLiteral("emoji presentation"), {QStringLiteral("🦙")}},
      {QStringLiteral("text presentation"), {QStringLiteral("❤")}, false},
  };
}

// Plain text of a script the sequences stand in.
inline std::vector<std::pair<QString, QString>> sequenceContexts() {
  return {{QStringLiteral("latin"), QStringLiteral("node")},
          {QStringLiteral("japanese"), QStringLiteral("日本語")},
          {QStringLiteral("arabic"), QStringLiteral("نموذج")}};
}
