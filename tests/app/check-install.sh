#!/usr/bin/env bash
# Installs what desktops read (the install rules' desktop component, a part of every installation) into a
# temporary prefix and checks it as a desktop would: the desktop entry is valid and names an icon that the
# installation holds in the icon theme's fallback, the page's own icon.
#
# Given a desktop-session script and node, it then installs the whole program under another prefix than the
# configured one, moves that tree elsewhere, and has a viewer join the installed program there (the viewer test
# of web/test/app, run in a private desktop session against the installed program): the program finds its
# status plug-in and its capture tools from its own place, and the tools it runs are the installed ones. The
# moved plug-in's status item names the application's icon where a tray finds it in the moved tree (the
# status item's icon test of the status integration tests, which VELARN_STATUS_TESTS names, run against it).
#   check-install.sh <build-dir> <source-dir> [<desktop-session.sh> <node>]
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

[ $# -ge 4 ] || exit 0
session=$3 node=$4
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$prefix/installed" >/dev/null
mv "$prefix/installed" "$prefix/moved"
tree="$prefix/moved"
[ "$tree" != "$configured" ]
for file in bin/velarn lib/velarn/libVelarnStatus.so libexec/velarn/velarn-capture libexec/velarn/velarn-shrink; do
  [ -x "$tree/$file" ] || [ -f "$tree/$file" ] || { echo "the installation holds no $file" >&2; exit 1; }
done

# The installed icon lies in the moved tree, and the moved plug-in's status item leads a tray there.
: "${VELARN_STATUS_TESTS:?VELARN_STATUS_TESTS names the status integration tests}"
VELARN_STATUS_PLUGIN_UNDER_TEST="$tree/lib/velarn/libVelarnStatus.so" "$session" -- "$VELARN_STATUS_TESTS" \
  --gtest_filter=StatusItemTest.CarriesTheApplicationsIconWhereATrayLooksForIt

# Each installed tool notes that it ran, then runs as itself: a frame made by another copy of the tools (one at
# the configured prefix, one in the build tree) does not count.
runs="$prefix/tool-runs"
for tool in velarn-capture velarn-shrink; do
  mv "$tree/libexec/velarn/$tool" "$tree/libexec/velarn/$tool.installed"
  printf '#!/bin/sh\necho %s >>"%s"\nexec "%s" "$@"\n' "$tool" "$runs" "$tree/libexec/velarn/$tool.installed" \
    >"$tree/libexec/velarn/$tool"
  chmod 755 "$tree/libexec/velarn/$tool"
done

cd "$src/web"
VELARN_APP="$tree/bin/velarn" "$session" -- "$node" --test build/test/app/viewer.test.mjs
for tool in velarn-capture velarn-shrink; do
  grep -qx "$tool" "$runs" 2>/dev/null || { echo "the installed $tool never ran" >&2; exit 1; }
done
