#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
# The Debian package: built by packaging/build-deb.sh (CPack, from a tree
# configured for the system's folders and Debian's flags), it holds exactly what
# `cmake --install` of that tree installs and the package's documents, with
# the same modes, owned by root; its control data names the dependencies, a
# maintainer and marks the files under /etc as conffiles; the backend lands
# in the folder where the system's dll meta-backend looks, the udev files in
# the one whose changes make dpkg update the hwdb; the copyright file gives
# the terms of LICENSE and the changelogs the version; and the tool in it
# finds that backend.
#   package_deb.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
# WORK_DIR keeps the package tree between runs, so that a second run only
# rebuilds what changed; the package stays there for the tests after this one.
set -eu
src=$1 tree=$2/tree cc=$3 cxx=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tamrik-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in cpack dpkg-buildflags dpkg-deb dpkg-shlibdeps; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "$*"; }; }
# The README's recipe. An empty TAMRIK_UDEVDIR is udev's own folder, also in
# a tree that cached another one before; the maintainer is the default one,
# whatever a tree of an older version cached.
quiet sh "$src/packaging/build-deb.sh" "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_WERROR=ON \
    -DTAMRIK_SANITIZE=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTAMRIK_UDEVDIR= \
    -UTAMRIK_PACKAGE_MAINTAINER
deb=$(ls "$tree"/*.deb)
echo "package: $(basename "$deb")"

# The package's files against the install of the same tree.
DESTDIR=$work/root quiet cmake --install "$tree" --strip
DESTDIR=$work/root quiet cmake --install "$tree" --component debian
dpkg-deb -c "$deb" >"$work/contents"
awk '{ print $2 }' "$work/contents" | sort -u >"$work/owners"
[ "$(cat "$work/owners")" = root/root ] || fail "owners: $(cat "$work/owners")"
# mode and path (and a link's target), directories without their slash
awk '$6 != "./" { p = substr($6, 2); sub(/\/$/, "", p); line = $1 " " p
                  if ($7 == "->") line = line " -> " $8; print line }' "$work/contents" |
    sort >"$work/packed"
(cd "$work/root" && find . -mindepth 1 ! -type l -printf '%M /%P\n' &&
     find . -type l -printf '%M /%P -> %l\n') | sort >"$work/installed"
diff -u "$work/installed" "$work/packed" || fail "package and install differ"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = libsane-tamrik ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$(sed -n 's/^project(tamrik VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")-1" ] ||
    fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in libsane1 libc6 libstdc++6 libusb-1.0-0 libjpeg62-turbo; do
    case ", $depends," in
    *", $dep,"* | *", $dep ("*) ;;
    *) fail "Depends lacks $dep: $depends" ;;
    esac
done
[ "$(field Recommends)" = sane-utils ] || fail "Recommends: $(field Recommends)"
maintainer=$(sed -n 's/^TAMRIK_PACKAGE_MAINTAINER:STRING=//p' "$tree/CMakeCache.txt")
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer), not '$maintainer'"
case $maintainer in
*root@* | *@localhost* | *"<>"*) fail "Maintainer: $maintainer" ;;
*?" <"?*@?*.?*">") ;;
*) fail "Maintainer is not NAME <ADDRESS>: $maintainer" ;;
esac

dpkg-deb -e "$deb" "$work/control"
sort "$work/control/conffiles" >"$work/conffiles"
grep ' /etc/' "$work/installed" | grep -v '^d' | sed 's/^[^ ]* //' | sort |
    diff -u - "$work/conffiles" || fail "conffiles are not the files under /etc"

# Where the system's dll meta-backend finds its backends.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
grep -qx "lrwxrwxrwx /usr/lib/$multiarch/sane/libsane-tamrik.so.1 -> libsane-tamrik.so.1.0.0" \
    "$work/installed" || fail "backend not in /usr/lib/$multiarch/sane"
if dpkg -L libsane1 >"$work/libsane1" 2>/dev/null; then
    grep -q "^/usr/lib/$multiarch/sane/libsane-[a-z0-9]*\.so\.1$" "$work/libsane1" ||
        fail "libsane1 keeps its backends elsewhere"
fi

# dpkg's trigger for the hwdb watches udev's own folder, which is not the
# same path for dpkg on a merged /usr.
udev_triggers=/var/lib/dpkg/info/udev.triggers
if [ -f $udev_triggers ]; then
    watched=$(sed -n 's|^interest[a-z-]* \(/.*/hwdb\.d\)$|\1|p' $udev_triggers)
    grep -q "^-rw-r--r-- $watched/60-libsane-tamrik.hwdb\$" "$work/packed" ||
        fail "the hwdb entries are not in $watched, which udev's trigger watches"
fi

dpkg-deb -x "$deb" "$work/unpacked"
doc=$work/unpacked/usr/share/doc/libsane-tamrik
# The copyright file's terms are LICENSE's, up to the text of the GPL that
# it names in common-licenses; both with blanks squeezed.
squeeze() { tr -s ' \n' '  '; }
awk '/^License: / { body = ""; next } { body = body $0 "\n" } END { printf "%s", body }' \
    "$doc/copyright" | sed 's/^ //; s/^\.$//' |
    sed '/^On Debian systems/,$d' | squeeze >"$work/terms.deb"
sed -n '4,/^The text of the GNU General Public License/p' "$src/LICENSE" | sed '$d' |
    sed 's/^ *//' | squeeze >"$work/terms.license"
cmp -s "$work/terms.deb" "$work/terms.license" ||
    { diff "$work/terms.license" "$work/terms.deb"; fail "the copyright file's terms are not LICENSE's"; }
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$doc/copyright" ||
    fail "the copyright file is not in the machine-readable format"
# The changelogs' newest entries are this version.
version=$(field Version)
[ "$(gzip -dc "$doc/changelog.Debian.gz" | sed -n '1s/^libsane-tamrik (\([^)]*\)).*/\1/p')" = "$version" ] ||
    fail "changelog.Debian.gz does not start with $version"
gzip -dc "$doc/changelog.gz" | grep -m1 '^[0-9]' | grep -q "^${version%-*} " ||
    fail "changelog.gz (NEWS) does not start with ${version%-*}"
# and the README names it.
grep -q "^This is tamrik ${version%-*}\.\$" "$src/README.md" || fail "README.md does not say version ${version%-*}"
grep -q "libsane-tamrik_${version}_" "$src/README.md" || fail "README.md does not name the package $version"

# Log lines name the backend's files relative to the tree, as users quote
# them, with Debian's flags too.
backend=$work/unpacked/usr/lib/$multiarch/sane/libsane-tamrik.so.1.0.0
grep -aq 'sane_api/entry\.cpp' "$backend" && ! grep -aq -e '\./sane_api/entry\.cpp' -e "$src/sane_api" "$backend" ||
    fail "the packaged backend does not name its files relative to the tree"

# The tool of the unpacked package runs on the package's backend.
tool=$work/unpacked/usr/bin/tamrik-tool
env -u LD_LIBRARY_PATH "$tool" --help | grep -q '^usage: tamrik-tool' || fail "packaged tool does not run"
loaded=$(env -u LD_LIBRARY_PATH ldd "$tool" | sed -n 's/.*libsane-tamrik\.so\.1 => \([^ ]*\).*/\1/p')
[ "$(realpath "$loaded")" = "$work/unpacked/usr/lib/$multiarch/sane/libsane-tamrik.so.1.0.0" ] ||
    fail "packaged tool loads '$loaded'"
echo PASS
