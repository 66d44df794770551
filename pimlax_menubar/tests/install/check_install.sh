#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the two programs, the desktop entry that hands zunor:
# links to the installed program, and the icon it names. Where xdg-utils is present, the scheme's
# handler is registered in the scratch HOME's configuration.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "install failed"; }

for program in pimlax_menubar pimlax-service; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program is missing"
done
entry=$prefix/share/applications/pimlax_menubar.desktop
[[ -f $entry ]] || fail "the desktop entry is missing"
grep -qx "Exec=$prefix/bin/pimlax_menubar %u" "$entry" || fail "the entry does not start the installed program: $(grep ^Exec= "$entry")"
grep -qx 'MimeType=x-scheme-handler/zunor;' "$entry" || fail "the entry does not take zunor: links"
icon_name=$(sed -n 's/^Icon=//p' "$entry")
[[ -n $icon_name ]] || fail "the entry names no icon"
icon=$prefix/share/icons/hicolor/scalable/apps/$icon_name.svg
[[ -f $icon ]] || fail "the icon $icon_name is not installed"
grep -q '<svg' "$icon" || fail "the icon is no SVG"

if command -v xdg-mime >/dev/null; then
  grep -q '^x-scheme-handler/zunor=pimlax_menubar.desktop' "$XDG_CONFIG_HOME/mimeapps.list" ||
    fail "xdg-mime did not register the zunor: handler"
fi
echo "check_install: ok"
