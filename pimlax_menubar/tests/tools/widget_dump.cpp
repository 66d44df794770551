/*
 * Writes a widget tree as indented text, two spaces a level, each parent before its children.
 * dumpWidget goes depth first: it builds a widget's line from its class, texts and state, then
 * lists the menus and rows belonging to it, then its child widgets. Actions go through
 * dumpActions, which follows submenus the same way. All of them append to one vector, so the order
 * of the calls is the order of the dump.
 */
#include "widget_dump.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>

#include <charconv>

#include <nlohmann/json.hpp>

#include "kit/row_list.h"
#include "kit/text_field.h"
#include "kit/text_lines.h"

namespace {

// JSON quoting escapes quotes and line breaks, which keeps a value on one line. Non-ASCII text
// stays readable, and a bad UTF-8 sequence is replaced instead of throwing.
std::string quoted(const QString& text) {
  return nlohmann::json(text.toStdString()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string number(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Rich text as it reads on the screen; plain text as it is.
QString asShown(const QString& text, Qt::TextFormat format) {
  if (format == Qt::PlainText || format == Qt::MarkdownText ||
      (format == Qt::AutoText && !Qt::mightBeRichText(text)))
    return text;
  // The document drops the tags and decodes entities: "<b>A</b> &amp; B" becomes "A & B".
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// What the widget shows as its text.
QString shownText(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return asShown(label->text(), label->textFormat());
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
  if (auto* field = qobject_cast<const kit::TextField*>(widget)) return field->text();
  if (auto* edit = qobject_cast<const QPlainTextEdit*>(widget)) return edit->toPlainText();
  if (auto* lines = qobject_cast<const kit::TextLines*>(widget)) return lines->text();
  if (auto* edit = qobject_cast<const QTextEdit*>(widget)) return edit->toPlainText();
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
  if (auto* box = qobject_cast<const QGroupBox*>(widget)) return box->title();
  if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) return spin->text();
  // This is the raw value, where controlState prints the filled share: 30 on a bar from 0 to 120
  // gives text="30" and value=0.250.
  if (auto* bar = qobject_cast<const QProgressBar*>(widget)) return QString::number(bar->value());
  if (auto* slider = qobject_cast<const QAbstractSlider*>(widget)) return QString::number(slider->value());
  // Reached only by widgets of none of the classes above, so a window's title never replaces a
  // control's own text.
  if (widget->isWindow()) return widget->windowTitle();
  return {};
}

// An empty value leaves out the whole field, so a missing name in the dump means empty.
void field(std::string& line, const char* name, const QString& value) {
  if (value.isEmpty()) return;
  line += ' ';
  line += name;
  line += '=';
  line += quoted(value);
}

std::string decimals(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3).ptr;
  return std::string(buffer, end);
}

// What a control is set to: a slider's range and value in the figures its
// positions stand for, a progress bar's fill, a combo box's current entry
// and its entries (disabled ones marked).
void controlState(const QWidget* widget, std::string& line) {
  if (auto* slider = qobject_cast<const QAbstractSlider*>(widget)) {
    // With shownBase 0.5 and shownStep 0.25, a slider from 0 to 10 at position 4 with a single
    // step of 1 prints range=0.5..3 step=0.25 value=1.5. Without the properties the positions
    // print as they are.
    const double base =
        slider->property("shownBase").isValid() ? slider->property("shownBase").toDouble() : 0;
    const double step =
        slider->property("shownStep").isValid() ? slider->property("shownStep").toDouble() : 1;
    auto shown = [&](int position) { return number(base + position * step); };
    line += " range=" + shown(slider->minimum()) + ".." + shown(slider->maximum()) +
            " step=" + number(step * slider->singleStep()) + " value=" + shown(slider->value());
  } else if (auto* bar = qobject_cast<const QProgressBar*>(widget)) {
    // Equal bounds leave no span to divide by; Qt itself shows a bar from 0 to 0 as busy.
    if (bar->maximum() == bar->minimum()) {
      line += " value=busy";
    } else {
      line += " value=" + decimals(double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum()));
    }
  } else if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
    line += " current=" + quoted(combo->currentText()) + " entries=";
    // Only a standard item model is asked which entries are disabled; with another model the cast
    // gives null and the entries are listed unmarked.
    auto* items = qobject_cast<const QStandardItemModel*>(combo->model());
    for (int i = 0; i < combo->count(); ++i) {
      if (i > 0) line += ',';
      line += quoted(combo->itemText(i));
      if (items && items->item(i) && !items->item(i)->isEnabled()) line += "(disabled)";
    }
  }
}

void dumpActions(const QList<QAction*>& actions, int depth, std::vector<std::string>& out) {
  for (const QAction* action : actions) {
    // Skipping a hidden action skips its submenu as well.
    if (!action->isVisible()) continue;
    std::string line(std::size_t(depth) * 2, ' ');
    line += "QAction";
    if (action->isSeparator()) {
      out.push_back(line + " separator");
      continue;
    }
    field(line, "text", action->text());
    // Without a tooltip of its own, an action reports one made from its text. "Copy" for "&Copy"
    // says nothing new and is left out.
    field(line, "tooltip",
          action->toolTip() == QString(action->text()).remove(QLatin1Char('&')) ? QString()
                                                                                : action->toolTip());
    if (!action->isEnabled()) line += " enabled=false";
    if (action->isCheckable()) line += action->isChecked() ? " checked=true" : " checked=false";
    out.push_back(line);
    if (action->menu()) dumpActions(action->menu()->actions(), depth + 1, out);
  }
}

void dumpWidget(const QWidget* widget, int depth, std::vector<std::string>& out) {
  std::string line(std::size_t(depth) * 2, ' ');
  line += widget->metaObject()->className();
  field(line, "name", widget->objectName());
  field(line, "text", shownText(widget));
  field(line, "tooltip", asShown(widget->toolTip(), Qt::AutoText));
  // isEnabled() is also false under a disabled parent, so the mark appears on the children of a
  // disabled widget too.
  if (!widget->isEnabled()) line += " enabled=false";
  if (auto* button = qobject_cast<const QAbstractButton*>(widget); button && button->isCheckable())
    line += button->isChecked() ? " checked=true" : " checked=false";
  // The widget's own effect only; opacities of parents are not multiplied in but stand on their
  // own lines.
  if (auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
      effect && effect->isEnabled() && effect->opacity() < 1) {
    line += " opacity=" + number(effect->opacity());
  }
  controlState(widget, line);
  field(line, "symbol", widget->property("symbol").toString());
  field(line, "role", widget->property("role").toString());
  field(line, "paint", widget->property("paint").toString());
  out.push_back(line);
  if (auto* menu = qobject_cast<const QMenu*>(widget)) dumpActions(menu->actions(), depth + 1, out);
  // A tool button's menu and a widget's context-menu actions are shown by it.
  if (auto* button = qobject_cast<const QToolButton*>(widget); button && button->menu())
    dumpActions(button->menu()->actions(), depth + 1, out);
  // A QMenu's actions were listed just above; without the exclusion they would appear twice.
  if (widget->contextMenuPolicy() == Qt::ActionsContextMenu && !qobject_cast<const QMenu*>(widget))
    dumpActions(widget->actions(), depth + 1, out);
  // A menu bar lists its menus, each with its items beneath.
  if (auto* bar = qobject_cast<const QMenuBar*>(widget)) {
    // Titles sit one level below the bar and their items two, so the depth passed on must stay one
    // more than the entry's indent.
    for (const QAction* title : bar->actions()) {
      if (!title->isVisible()) continue;
      std::string entry(std::size_t(depth + 1) * 2, ' ');
      entry += "QMenu";
      field(entry, "text", title->text());
      out.push_back(entry);
      if (title->menu()) dumpActions(title->menu()->actions(), depth + 2, out);
    }
  }
  // A long list's rows, in sight or not, as the model gives them; the buttons of the rows in sight
  // are the same rows once more.
  const auto* rows = qobject_cast<const kit::RowListView*>(widget);
  // `rows` is used again in the child loop below, where it keeps the row widgets from being listed
  // a second time.
  if (rows) {
    const std::string indent(std::size_t(depth + 1) * 2, ' ');
    for (const auto& row : rows->rowModel()->rows())
      for (const QString& shown : kit::rowDumpLines(row)) out.push_back(indent + shown.toStdString());
  }
  // Under a row list only popups pass. isHidden() asks about the widget itself, not its ancestors,
  // so children can be listed even while the top widget is off screen.
  for (const QObject* child : widget->children()) {
    auto* sub = qobject_cast<const QWidget*>(child);
    if (rows && !(sub && sub->windowType() == Qt::Popup)) continue;
    // An open popup (a context menu, a popover) is listed under the widget it belongs to.
    if (!sub || (sub->isWindow() && sub->windowType() != Qt::Popup) || sub->isHidden()) continue;
    dumpWidget(sub, depth + 1, out);
  }
}

}  // namespace

// `top` must not be null. It is listed at depth 0 even when hidden or a window, since those tests
// apply only to children.
std::vector<std::string> dumpWidgets(const QWidget* top) {
  std::vector<std::string> out;
  dumpWidget(top, 0, out);
  return out;
}
