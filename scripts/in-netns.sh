#!/usr/bin/env bash
# Runs a command inside a network namespace of its own (loopback only), whose resolv.conf and hosts
# name only loopback, and removes the namespace afterwards. Nothing the command does can leave the machine.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: in-netns.sh COMMAND [ARG...]" >&2; exit 2; }
ns="ravel-t-$$-$RANDOM"
if [ "$(id -u)" -ne 0 ]; then
    if [ "${CI:-}" = "true" ]; then
        echo "in-netns.sh: CI must run as root to make network namespaces" >&2
        exit 1
    fi
    # Without root: a user namespace with a private network still keeps traffic on loopback.
    exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
cleanup() {
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
}
trap cleanup EXIT INT TERM
ip netns add "$ns"
mkdir -p "/etc/netns/$ns"
if [ -e /etc/resolv.conf ]; then
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
else
    echo "in-netns.sh: no /etc/resolv.conf: name lookups inside the namespace fail at once" >&2
fi
# ip netns exec binds these over /etc/<file> only where that file exists.
if [ -e /etc/hosts ]; then
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"/etc/netns/$ns/hosts"
else
    echo "in-netns.sh: no /etc/hosts: 'localhost' does not resolve through the system resolver here" >&2
fi
ip -n "$ns" link set lo up
set +e
ip netns exec "$ns" "$@"
rc=$?
set -e
exit $rc
