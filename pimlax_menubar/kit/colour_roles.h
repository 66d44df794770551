#pragma once

#include <QColor>
#include <QString>
#include <optional>

#include "look/colour_role.h"

class QPalette;
class QWidget;

namespace kit {

// The page models' colour meanings, resolved at paint time against the widget's palette through
// the one table in colour_roles.cpp, so that a theme change repaints in the other appearance.
using ColourRole = pages::ColourRole;

// Dark when the window colour's lightness is below 128: Qt 6.4 gives no colour-scheme hint.
bool isDark(const QPalette& palette);
QColor colour(ColourRole role, const QPalette& palette);
QColor colour(ColourRole role, const QWidget* widget);
// The meaning's name, as the page harness's dump shows it ("secondary").
QString roleName(ColourRole role);

// The palette `widget` inherits, without its own tint: a role's text colour derives from it, so that
// tinting again (each live update, each theme change) gives the same colour, never a fainter one.
QPalette inheritedPalette(const QWidget* widget);
// The least contrast a text of the role keeps against the backgrounds texts stand on (the window,
// a field or panel, the bottom panel): 4.5:1 for body text and words in a colour (a state is text
// a user must read), 3:1 for secondary texts; none (0) for placeholders, disabled marks and
// dividers.
double contrastGoal(ColourRole role);
// WCAG's contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(QColor a, QColor b);
// `ink` as drawn on the palette's backgrounds, made darker (light appearance) or lighter (dark) just
// enough to reach `goal` against each of them; unchanged when it already does.
QColor readable(QColor ink, const QPalette& palette, double goal);
// The role's colour as an opaque surface that `ink` is drawn on (a GPU card's fill, a work bar),
// made darker or lighter just enough for body text in `ink` to be read on it; unchanged when it
// already can be.
QColor surfaceUnder(ColourRole role, const QPalette& palette, QColor ink);
// The same for a surface of any colour (a role's hue at an opacity, over the window).
QColor surfaceUnder(QColor surface, const QPalette& palette, QColor ink);
// The role's colour for a text drawn on `widget`, from the palette it inherits, readable to the
// role's goal: the one place the contrast goals hold for tinted texts.
QColor textColour(ColourRole role, const QWidget* widget);
QColor textColour(ColourRole role, const QPalette& palette);
// The role's colour for a text drawn on `background` (a tinted bar, a band of the diagram), made
// darker or lighter just enough to reach the role's goal there.
QColor textColourOn(ColourRole role, const QPalette& palette, QColor background);
// Draws the widget's text (WindowText and Text) in the role's colour, names the role for the page
// harness's dump, and keeps the colour on a change of appearance.
void tint(QWidget* widget, ColourRole role);
// Which of a widget's palette texts `setTextColour` colours: labels draw WindowText; fields, lists
// and selectable texts draw Text; a menu's items draw all three, ButtonText too.
enum class TextParts { windowText, windowAndFieldText, windowFieldAndButtonText };
// Sets the widget's text to `ink` once, as given: no contrast step and no new colour on a change of
// appearance (unlike `tint`), for texts whose colour the caller chose and keeps. Names the role for
// the page harness's dump.
void setTextColour(QWidget* widget, ColourRole role, QColor ink, TextParts parts = TextParts::windowText);
// Draws the widget's disabled texts in `ink`, as given, for texts shown disabled that must still be
// read (a menu's lines that only tell, a GPU that cannot be chosen); the enabled texts stay as they
// are. Sets nothing when they already are `ink`, so that it may follow each change of palette.
void setDisabledTextColour(QWidget* widget, QColor ink, TextParts parts = TextParts::windowText);
// The role `tint` last gave the widget, if any.
std::optional<ColourRole> tintedRole(const QWidget* widget);
// A form's label in the role's colour, resolved against `reference` (the form), that dims while
// disabled: a disabled form still shows what it holds, fainter, at 3:1. Not `tint`, which draws a
// disabled text as an enabled one and resolves against the label's own parent on every change of
// palette; a form retints its labels itself (`retintLabels`) once its own palette has changed.
void tintLabel(QWidget* label, ColourRole role, const QWidget* reference);
// Resolves every label under `top` that `tintLabel` tinted again, against `top`.
void retintLabels(QWidget* top);

}  // namespace kit
