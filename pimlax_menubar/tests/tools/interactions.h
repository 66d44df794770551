#pragma once

#include <QString>

class QWidget;

// What a user does to a page, as pimlax_pages's steps give it. Each throws
// page_harness::UsageError when nothing under `top` fits.
namespace interactions {

// Clicks the first visible, enabled button (or menu action) under `top` whose
// text, tooltip or accessible name reads `text` (mnemonic marks aside), or a
// button whose object name is `text` (one of many alike, such as a row's).
// "NAME/TEXT", when a visible widget is named NAME, looks only at that
// widget: its own actions, its button's menu, then the buttons inside it.
// A row of a long list is scrolled into sight first when NAME (or the text)
// is its key or one of its buttons' names; a row that is one button is
// clicked by its key or its title.
void click(QWidget* top, const QString& text);
// Replaces the contents of the text field named `name` as typed, then ends
// the edit.
void type(QWidget* top, const QString& name, const QString& text);
// Picks `value` in the control named `name`: a combo box entry's text, a
// button of a group (by text or tooltip), a slider's or spin box's number, or
// "on"/"off" of a checkable button, or a number for a control that offers an
// accessible value.
void choose(QWidget* top, const QString& name, const QString& value);
// Drops `text` as plain text onto the widget named `name`; whether it was taken.
bool drop(QWidget* top, const QString& name, const QString& text);
// Presses the mouse on the middle of the widget named `name`, moves it by
// (dx, dy) and releases it there.
void drag(QWidget* top, const QString& name, int dx, int dy);
// Double-clicks the middle of the visible widget whose object or accessible name is `name`.
void doubleClick(QWidget* top, const QString& name);

// Opens the context menu of the widget of that object name; --click then reaches its items.
void contextMenu(QWidget* top, const QString& name);

// Return or Escape, pressed and released on the focused widget.
void key(const QString& name);

}  // namespace interactions
