/*
 * Turns the loosely typed values of QSettings into a string list or an optional flag, choosing by
 * the type actually held rather than by what QVariant could convert.
 */
#include "store/setting_values.h"

#include <QStringList>

namespace store {

std::vector<std::string> listSetting(const QVariant& value) {
  std::vector<std::string> list;
  if (value.typeId() == QMetaType::QString) {
    if (!value.toString().isEmpty()) list.push_back(value.toString().toStdString());
    return list;
  }
  if (value.typeId() == QMetaType::QStringList) {
    for (const QString& text : value.toStringList()) list.push_back(text.toStdString());
    return list;
  }
  if (value.typeId() == QMetaType::QVariantList) {
    for (const QVariant& item : value.toList()) {
      // One item that is not a text voids the whole list, with the texts already gathered: ["ja",
      // 3] gives an empty list, not ["ja"].
      if (item.typeId() != QMetaType::QString) return {};
      list.push_back(item.toString().toStdString());
    }
  }
  return list;
}

std::optional<bool> flagSetting(const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    if (value.toString() == QLatin1String("true")) return true;
    if (value.toString() == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

}  // namespace store
