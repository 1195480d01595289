#!/bin/sh
# Builds the Debian package of the module for the smbd installed here:
#   build_deb.sh MODULE OUTDIR     (prints the path of the package made)
#
# MODULE is the built tarqvfs_stream.so for smbd 4.17 (target
# tarqvfs_stream_smbd417). The package version, its maintainer and date come
# from the top entry of "changelog" beside this script, the only place they
# are written. The library loads into one server version only, so the package
# depends on exactly the samba package installed at build time, and the build
# refuses a server other than the one the library was written for.
set -eu
umask 022

here=$(cd "$(dirname "$0")" && pwd)
module=${1:?usage: build_deb.sh MODULE OUTDIR}
outdir=${2:?usage: build_deb.sh MODULE OUTDIR}
name=tarqvfs-stream

fail() {
    echo "build_deb.sh: $*" >&2
    exit 1
}

[ -f "$module" ] || fail "no module at $module (build target tarqvfs_stream_smbd417)"
[ -d "$outdir" ] || fail "no folder $outdir"
for tool in dpkg-deb dpkg-parsechangelog dpkg-shlibdeps dpkg-query strip gzip md5sum; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool missing (make deps installs build-essential)"
done

version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
maintainer=$(dpkg-parsechangelog -l "$here/changelog" -S Maintainer)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$here/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)

# The server the library was written for, and the one installed here.
wanted=$(sed -n 's/.*kVersionString = "\(.*\)";.*/\1/p' "$here/../smbd417_abi.h")
[ -x /usr/sbin/smbd ] || fail "/usr/sbin/smbd missing (make deps installs samba)"
running=$(/usr/sbin/smbd -V | sed -n 's/^Version //p')
[ "$running" = "$wanted" ] || fail "the library is written for smbd $wanted, this smbd is $running"
samba_status=$(dpkg-query -W -f='${Status}' samba 2>/dev/null || true)
[ "$samba_status" = "install ok installed" ] || fail "the samba package is not installed"
samba_version=$(dpkg-query -W -f='${Version}' samba)
modulesdir=$(/usr/sbin/smbd -b | sed -n 's/^ *MODULESDIR: //p')
[ -n "$modulesdir" ] || fail "smbd -b names no MODULESDIR"
vfsdir="$modulesdir/vfs"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarqvfs-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
doc="$root/usr/share/doc/$name"

install -d -m 0755 "$root$vfsdir" "$doc" "$root/usr/share/lintian/overrides" "$root/DEBIAN"
install -m 0644 "$module" "$root$vfsdir/tarqvfs_stream.so"
# As dh_strip does for a plugin: no symbols, no notes from the compiler.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root$vfsdir/tarqvfs_stream.so"
install -m 0644 "$here/README" "$here/copyright" "$doc/"
gzip -9nc "$here/changelog" > "$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"
install -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/$name"

# The shared libraries the module needs, as their packages name them.
mkdir "$work/src" "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/src/debian/control"
libs=$(cd "$work/src" && dpkg-shlibdeps -O "-e$root$vfsdir/tarqvfs_stream.so" | sed -n 's/^shlibs:Depends=//p')
[ -n "$libs" ] || fail "dpkg-shlibdeps found no libraries"
depends="$libs, samba (= $samba_version)"

size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@SIZE@|$size|" -e "s|@DEPENDS@|$depends|" -e "s|@SMBD_VERSION@|$wanted|" \
    "$here/control.in" > "$root/DEBIAN/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb="$outdir/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
