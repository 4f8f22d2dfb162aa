#!/usr/bin/env bash
# Builds the Debian package of a build folder (cpack) and lists it: the program folder and its modes, the
# unit, the tmpfiles.d / sysusers.d pair, the maintainer scripts and the dependencies from dpkg-shlibdeps.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack"; }
deb=$(find "$out" -maxdepth 1 -name "*.deb" | head -n 1)
[ -n "$deb" ] || fail "no .deb made"
listing=$(dpkg-deb -c "$deb")
info=$(dpkg-deb -I "$deb")
echo "$listing"
echo "$info"

# path mode: every file of the program folder and the system files, owned by root, writable by root only.
expect() {  # expect MODE PATH
    grep -E "^$1 root/root .* \./$2$" <<<"$listing" >/dev/null || fail "$2 missing or not $1 root/root"
}
expect '-rwxr-xr-x' 'opt/ravel/RavelService'
expect '-rwxr-xr-x' 'opt/ravel/ravelctl'
expect '-rwxr-xr-x' 'opt/ravel/ZURizUveviDavari'
expect '-rw-r--r--' 'opt/ravel/DADazEdi.so'
expect '-rwxr-xr-x' 'opt/ravel/pelorinDDNS'
expect '-rw-r--r--' 'opt/ravel/DLL_STUN.so'
expect '-rw-r--r--' 'opt/ravel/ddnswindow.so'
expect '-rw-r--r--' 'opt/ravel/ddnsinterface.rcc'
expect '-rw-r--r--' 'opt/ravel/pelorin.html'
expect '-rw-r--r--' 'opt/ravel/skin/TarselFree.qss'
expect '-rw-r--r--' 'opt/ravel/skin/TarselFree.ico'
expect '-rw-r--r--' 'opt/ravel/skin/bitmap11.skn'
expect '-rw-r--r--' 'opt/ravel/AutoUpdate.so'
expect '-rw-r--r--' 'opt/ravel/Language.ini'
expect '-rw-r--r--' 'opt/ravel/RavelService.service.in'
expect '-rw-r--r--' 'usr/lib/systemd/system/RavelService.service'
expect '-rw-r--r--' 'usr/lib/tmpfiles.d/ravel.conf'
expect '-rw-r--r--' 'usr/lib/sysusers.d/ravel.conf'
expect '-rw-r--r--' 'usr/share/polkit-1/actions/org.pelorin.ravel.service.policy'
if grep -E '^.{5}w|^.{8}w' <<<"$listing" | grep -v '^l' >/dev/null; then
    fail "a file or folder writable by group or others"
fi
if grep -v ' root/root ' <<<"$listing" >/dev/null; then
    fail "a file not owned by root"
fi

depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libstdc++6 libsystemd0 systemd; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
for script in postinst prerm postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "no executable $script"
done
# The maintainer scripts start nothing.
dpkg-deb -e "$deb" "$out/control"
if grep -Eq 'systemctl (start|restart|enable)|--now' "$out/control/postinst"; then
    fail "postinst starts or enables the service"
fi
# The polkit action names the installed service program.
dpkg-deb -x "$deb" "$out/root"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/opt/ravel/RavelService</annotate>' \
    "$out/root/usr/share/polkit-1/actions/org.pelorin.ravel.service.policy" || fail "polkit action exec.path"
echo "package listing ok"
