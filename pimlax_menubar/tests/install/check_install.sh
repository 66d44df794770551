#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the two programs, the desktop entry that hands zunor:
# links to the installed program, and the icon it names. Where xdg-utils is present, the scheme's
# handler is registered in the scratch HOME's configuration. Then the uninstall the README gives:
# install_manifest.txt lists every file installed, and removing them leaves no file and no handler.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share
# The prefix's entries are the desktop's, as those of /usr/local are.
export XDG_DATA_DIRS=$prefix/share:/usr/share
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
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

handler() { xdg-mime query default x-scheme-handler/zunor 2>/dev/null || true; }
if command -v xdg-mime >/dev/null; then
  grep -q '^x-scheme-handler/zunor=pimlax_menubar.desktop' "$XDG_CONFIG_HOME/mimeapps.list" ||
    fail "xdg-mime did not register the zunor: handler"
  [[ $(handler) == pimlax_menubar.desktop ]] || fail "zunor: links go to '$(handler)'"
fi

manifest=$build/install_manifest.txt
[[ -f $manifest ]] || fail "no install_manifest.txt"
while IFS= read -r -d '' installed; do
  grep -qxF "$installed" "$manifest" || fail "$installed is installed but not in install_manifest.txt"
done < <(find "$prefix" \( -type f -o -type l \) -print0)
xargs rm <"$manifest"
left=$(find "$prefix" \( -type f -o -type l \))
[[ -z $left ]] || fail "left after removing the manifest's files: $left"
if command -v xdg-mime >/dev/null; then
  [[ -z $(handler) ]] || fail "zunor: links still go to '$(handler)' after the uninstall"
fi
echo "check_install: ok"
