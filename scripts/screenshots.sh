#!/usr/bin/env bash
# Pictures of the desktop window: runs the client program (interactive, with its window module) on a
# private X server (Xvfb, 800x600x24 at 96 dpi) with a private session bus and a tray host, logged in to
# the reference service on loopback, and saves one PNG per shot. Runs inside a network namespace of its
# own (scripts/in-netns.sh); every process it starts is ended and its temporary folder removed on exit.
#
#   scripts/screenshots.sh [--update] [--out DIR] [--build DIR]
#     --update   write docs/screenshots/ (default: a new temporary folder, printed at the end)
#     --out DIR  write DIR
#     --build    the build folder (default build/; it needs the targets pelorinDDNS ddnswindow
#                ddnsinterface_rcc ravelctl refsvc DADazEdi fake_tray_host screen_capture)
#
# A shot is a function shot_NAME that drives the program and ends with "capture TARGET NAME"; the list
# `shots` below gives their order (each starts where the one before left the program). A dialog opened
# from the tray menu, for example:
#   shot_options() { tray "click $(text Menu Menu9)" clicked; capture dialog:TarselFree options; tool key Escape; }
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
out=""
usage() { echo "usage: scripts/screenshots.sh [--update] [--out DIR] [--build DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --update) out="$here/docs/screenshots"; shift ;;
        --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
        --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
        *) usage ;;
    esac
done
build=$(cd "$build" && pwd)
if [ -z "$out" ]; then
    out=$(mktemp -d /tmp/ravel-screenshots-XXXXXX)
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Nothing the program does may leave the machine: the run goes on in a namespace of its own.
if [ -z "${RAVEL_SHOTS_INSIDE:-}" ]; then
    export RAVEL_SHOTS_INSIDE=1
    exec "$here/scripts/in-netns.sh" "$0" --out "$out" --build "$build"
fi

stage="$build/stage"
capture_tool="$build/tests/window/screen_capture"
tray_host="$build/tests/window/fake_tray_host"
for f in "$stage/pelorinDDNS" "$stage/ddnswindow.so" "$stage/ravelctl" "$stage/refsvc" "$capture_tool" \
         "$tray_host"; do
    [ -x "$f" ] || { echo "screenshots.sh: $f is missing: build its target first" >&2; exit 1; }
done
for program in Xvfb dbus-daemon; do
    command -v "$program" >/dev/null || { echo "screenshots.sh: $program is not installed" >&2; exit 1; }
done

account=enterprise1
work=$(mktemp -d /tmp/ravel-shots-work-XXXXXX)
pids=()
cleanup() {
    local rc=$? pid i
    # Last started first: the client before its tray host, bus and X server.
    for (( i=${#pids[@]}-1; i>=0; i-- )); do
        pid=${pids[$i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$rc" -ne 0 ] && [ -d "$work" ]; then
        for log in "$work"/*.log "$work"/state/*.log; do
            [ -f "$log" ] && { echo "---- $(basename "$log")"; tail -n 15 "$log"; } >&2
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "screenshots.sh: $*" >&2; exit 1; }

# Starts a program in the background, ended with this script (also when the script is killed).
start() {  # start LOG PROGRAM [ARG...]
    local log=$1
    shift
    setpriv --pdeathsig KILL -- "$@" </dev/null >>"$log" 2>&1 &
    pids+=("$!")
}

# Waits (bounded) until a file holds a line matching a pattern.
wait_line() {  # wait_line FILE PATTERN SECONDS
    local i
    for (( i=0; i<$3*20; i++ )); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# ---- the private desktop and the service ----------------------------------------------------------------
mkdir -p "$work/state" "$work/home/.config" "$work/home/Desktop" "$work/runtime" "$work/tray" "$work/bin"
chmod 700 "$work/runtime"
# A recording opener: a web link clicked by accident opens nothing.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
export PATH="$work/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
       XDG_DATA_HOME="$work/home/.local/share" XDG_DESKTOP_DIR="$work/home/Desktop" \
       XDG_RUNTIME_DIR="$work/runtime" RAVEL_STATE_DIR="$work/state" RAVEL_SHM_PREFIX="ravelshots$$_" \
       RAVEL_SESSION_ID=77 RAVEL_SERVICE_MANAGER=file LANG=C.UTF-8 QT_QPA_PLATFORM=xcb
unset SESSION_MANAGER DESKTOP_SESSION XDG_CURRENT_DESKTOP

# -displayfd: the server picks a free display and writes its number once it takes connections.
start "$work/xvfb.log" Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 -dpi 96 -noreset 3>"$work/display"
wait_line "$work/display" '^[0-9]' 20 || die "Xvfb did not start"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
start "$work/bus.log" dbus-daemon --session --nofork --nopidfile --nosyslog \
    "--address=unix:path=$work/bus" --print-address=3 3>"$work/bus-address"
wait_line "$work/bus-address" '^unix:' 20 || die "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus-address")
start "$work/tray.log" "$tray_host" "$work/tray"
wait_line "$work/tray/events" '^ready' 20 || die "the tray host did not start"

api1=127.0.0.10
api2=127.0.0.20
start "$work/refsvc.log" "$stage/refsvc" --api "$api1" --api "$api2" --control "unix:$work/refsvc.sock" \
    --owner-pid $$ --state-dir "$work/refsvc" --ready-file "$work/refsvc.ready"
wait_line "$work/refsvc.ready" 'ready' 20 || die "refsvc did not start"
# The address the service tells the client: a public one (from the documentation range).
"$stage/refsvc" probe http http://refsvc/echo --data '{"address": "203.0.113.10"}' \
    --unix "$work/refsvc.sock" >/dev/null || die "refsvc does not take its echo address"

# Every host the client asks for is the service on loopback.
ctl() { "$stage/ravelctl" "$@" >/dev/null; }
for name in HostFreeCom HostPaidCom HostAltLine HostNatServer HostYunServer HostPing HostWebCom HostWebCn \
            HostProbe1 HostProbe2 HostProbe3 HostProbe4; do
    ctl settings set "$name" "$api1"
done
for name in HostFreeCn HostPaidCn HostEchoSecondLine; do
    ctl settings set "$name" "$api2"
done
ctl settings set IPEchoPage "http://$api1:5353/client_ipinfo.php"
# A paid account that is not offered the purchase (a still picture: the offer's link is animated).
ctl settings set --user "$account" vu 1
# The operation log records (the log dialog then shows the login's entries).
ctl settings set isLog 1
ctl settings set --user "$account" isLog 1
echo "${account}pass" | "$stage/ravelctl" profile add --user "$account" --password-stdin >/dev/null

# ---- driving the program ----------------------------------------------------------------------------------
text() {  # text SECTION KEY: a text of the program's Language.ini
    awk -v section="[$1]" -v key="$2" -F= '
        /^\[/ { inside = ($0 == section) }
        inside && $1 == key { sub(/^[^=]*=/, ""); sub(/\r$/, ""); print; exit }' "$stage/Language.ini"
}
mnemonic() {  # mnemonic SECTION KEY: the letter after '&' in a text of Language.ini
    local t
    t=$(text "$1" "$2")
    t=${t#*&}
    printf '%s' "${t:0:1}"
}
tray() {  # tray COMMAND EVENT: a command to the tray host, then waits for its event
    local before
    before=$(grep -c -- "^$2" "$work/tray/events" || true)
    echo "$1" >>"$work/tray/commands"
    for _ in $(seq 200); do
        [ "$(grep -c -- "^$2" "$work/tray/events" || true)" -gt "$before" ] && return 0
        sleep 0.05
    done
    die "the tray host did not answer '$1' with '$2'"
}
tool() { "$capture_tool" --timeout 20000 "$@"; }
capture() {  # capture TARGET NAME [--differs NAME]: the picture NAME.png of the target window
    local target=$1 name=$2
    shift 2
    local extra=()
    if [ "${1:-}" = "--differs" ]; then
        extra=(--differs "$out/$2.png")
    fi
    tool shot "$target" "$out/$name.png" "${extra[@]}" >/dev/null || die "no picture $name"
    echo "$out/$name.png"
}
main=role:TarselFree

# The account panel: the client logged in with the stored password, its window hidden until the tray
# icon is clicked; the domain tree is filled once the title names the account's kind.
shot_account() {
    tray "activate 780 590" activated
    tool wait "title:($(text LoadStringini IDS_ENTERPRISEUSER))" || die "no login"
    capture "$main" account
}
# The tray icon's menu, opened as a panel opens it (the panel draws the menu the item exports).
shot_tray_menu() {
    tray "popup 790 590" popup
    capture role:fake-tray-host-menu tray-menu
    tray popdown popdown
}
# The login panel: after the desktop side's re-login command.
shot_login() {
    "$stage/ravelctl" send "$account" WM_RAVEL_RELOGIN >/dev/null || die "no re-login"
    capture "$main" login --differs account
}
# The about box: from the help menu, through its keys (Alt and the menu's mnemonic, then the item's).
shot_about() {
    tool key "Alt+$(mnemonic main_menu 1_menu_-1)" || die "no keys"
    tool key "$(mnemonic main_menu 4_menu_57670)" || die "no keys"
    capture "dialog:TarselFree" about
    tool key Escape
}

# The dialogs of the tray menu: the operation log, the options, the password change (logged in).
shot_log() {
    tray "click $(text Menu Menu10)" clicked
    capture "dialog:TarselFree" log
    tool key Escape
}
shot_options() {
    tray "click $(text Menu Menu9)" clicked
    capture "dialog:TarselFree" options
    tool key Escape
}
shot_password() {
    tray "click $(text Menu Menu13)" clicked
    capture "dialog:TarselFree" change-password
    tool key Escape
    tray "activate 780 590" activated  # the main window active again, for the keys of the shots after
}

shots=(account tray_menu log options password login about)

start "$work/client.log" "$stage/pelorinDDNS" "$account"
client=${pids[-1]}
wait_line "$work/tray/events" '^registered' 20 || die "the client's tray icon did not register"
for shot in "${shots[@]}"; do
    "shot_$shot"
done

# The menu's exit ends the client; then everything else goes.
tray "click $(text Menu Menu11)" clicked
for _ in $(seq 150); do
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$client" 2>/dev/null && die "the client did not exit"
wait "$client" || die "the client exited with $?"
echo "pictures in $out"
