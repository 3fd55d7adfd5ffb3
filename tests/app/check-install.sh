#!/usr/bin/env bash
# Installs what desktops read (the install rules' desktop component, a part of every installation) into a
# temporary prefix and checks it as a desktop would: the desktop entry is valid and names an icon that the
# installation holds in the icon theme's fallback, the page's own icon.
#   check-install.sh <build-dir> <source-dir>
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/org.velarn.Velarn.desktop"
[ -f "$entry" ] || { echo "no desktop entry at $entry" >&2; exit 1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry"
fi

name=$(sed -n 's/^Icon=//p' "$entry")
[ "$name" = org.velarn.Velarn ] || { echo "the entry names the icon '$name', not the application's id" >&2; exit 1; }
icon="$prefix/share/icons/hicolor/scalable/apps/$name.svg"
[ -f "$icon" ] || { echo "no icon at $icon" >&2; exit 1; }
cmp "$icon" "$src/web/src/shared/org.velarn.Velarn.svg"
