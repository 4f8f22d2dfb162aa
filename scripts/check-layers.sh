#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not depend on (see docs/architecture.md):
# dependencies point down only, and the base and OS layers include nothing above themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # allowed FOLDER -> the project folders its files may include from
    case "$1" in
        base) echo "base" ;;
        platform/linux) echo "base platform/linux" ;;
        platform) echo "base platform platform/linux" ;;
        ipc) echo "base platform platform/linux ipc" ;;
        protocol) echo "base platform platform/linux protocol" ;;
        engine) echo "base platform platform/linux ipc protocol engine" ;;
        service) echo "base platform platform/linux ipc service" ;;
        modules) echo "base platform platform/linux ipc modules" ;;
        client) echo "base platform platform/linux ipc protocol engine client" ;;
        client/window) echo "base client client/window" ;;
        *) echo "*" ;;
    esac
}

layer_of() {  # layer_of PATH -> the layer folder of a file or of an included header
    case "$1" in
        platform/linux/*) echo "platform/linux" ;;
        client/window/*) echo "client/window" ;;
        */*) echo "${1%%/*}" ;;
        *) echo "" ;;
    esac
}

bad=0
while IFS= read -r file; do
    from=$(layer_of "$file")
    ok=$(allowed "$from")
    [ "$ok" = "*" ] && continue
    while IFS= read -r header; do
        to=$(layer_of "$header")
        [ -z "$to" ] && continue
        [ -d "$to" ] || continue  # a third-party header such as "httplib.h" or "json/json.h"
        if [[ " $ok " != *" $to "* ]]; then
            echo "$file includes \"$header\": layer $from may not depend on $to"
            bad=1
        fi
    done < <(sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.h' | grep -v -E '^(tests|tools|bench)/')
# The OS facilities that platform/linux/ wraps are reached through it alone: above it, no system header
# of files, sockets, processes, links or modules (plain type headers such as <sys/types.h> and thread
# names through <pthread.h> are allowed).
while IFS= read -r hit; do
    echo "$hit: an OS header above platform/linux/"
    bad=1
done < <(git ls-files '*.cpp' '*.h' | grep -v -E '^(tests|tools|bench|modules|platform/linux)/' |
         xargs grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/(socket|stat|file|mman|wait|ioctl|epoll|signalfd|timerfd|prctl|syscall)|systemd/|syslog\.h|unistd\.h|fcntl\.h|netinet/|arpa/|net/|poll\.h|dirent\.h|ifaddrs\.h|linux/|dlfcn\.h|spawn\.h|signal\.h|netdb\.h)' || true)
if [ "$bad" -ne 0 ]; then
    echo "layer check failed (docs/architecture.md lists what each folder may include)"
    exit 1
fi
echo "layer check: every include points down"
