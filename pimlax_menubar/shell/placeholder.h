#pragma once

#include <QWidget>

namespace shell {

// Stands in for a page that is not built yet: its object name is the page's name and argument
// ("ConfigDetail:c"), and it shows them.
class Placeholder : public QWidget {
  Q_OBJECT
 public:
  Placeholder(const QString& name, const QString& argument, QWidget* parent = nullptr);
  static QString objectNameFor(const QString& name, const QString& argument);
};

}  // namespace shell
