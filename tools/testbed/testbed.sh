#!/usr/bin/env bash
# testbed.sh: builds and removes the network test bed (public servers with refsvc and its DNS server, a NAT
# router, a client host), each bed in network namespaces of its own; or, with --loopback, refsvc on 127.x.
set -euo pipefail

here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
# Where beds keep their descriptions, logs and control sockets.
if [ -n "${RAVEL_TESTBED_ROOT:-}" ]; then
    root=$RAVEL_TESTBED_ROOT
elif [ -w /run ]; then
    root=/run/ravel-testbed
else
    root=${TMPDIR:-/tmp}/ravel-testbed-$(id -u)
fi

# Fixed addresses inside every bed (each bed has namespaces of its own, so beds never collide).
API1=198.51.100.10
API2=198.51.100.20
DNS=198.51.100.53
GATEWAY=203.0.113.1
OUTSIDE=203.0.113.10
ROUTER_LAN=192.168.77.1
CLIENT_ADDR=192.168.77.2

usage() {
    cat <<EOF
usage: testbed.sh up [--name NAME] [--owner PID] [--outside ADDR] [--refsvc PATH] [--accounts FILE]
                     [--carrier ADDR[,ADDR...]] [--direct] [--loopback] [-- REFSVC_ARGS...]
       testbed.sh down NAME
       testbed.sh set-outside-address NAME ADDR
       testbed.sh set-icmp-intercept NAME on|off
       testbed.sh exec NAME public|router|client -- COMMAND [ARG...]
       testbed.sh tunnel NAME up|down [--link L]
       testbed.sh tunnel NAME address ADDR[/PREFIX] [--link L]
       testbed.sh status NAME
       testbed.sh gc

up     builds a bed and prints its description as NAME=value lines (also in STATE_DIR/bed.env):
       three namespaces <name>-pub (refsvc: API $API1 and $API2 on port 5353, dnsmasq on $DNS:53,
       web pages on port 80 of both), <name>-rtr (NAT router: wan with the outside address, default
       $OUTSIDE; lan $ROUTER_LAN/24; nftables masquerade) and <name>-cli (the client host,
       $CLIENT_ADDR/24, default route via the router, /etc/netns/<name>-cli/resolv.conf naming $DNS).
       With --owner PID the bed removes itself once PID has ended (default: the caller of up).
       --carrier: router hops of the carrier between the NAT router and the public side, nearest the
       router first, each a namespace <name>-c1, -c2 ... holding its address (time-exceeded reports of a
       TTL that runs out there come from that address).
       --direct: no NAT router: the client host holds the outside address itself on eth0 (/32, default
       route to the public side or the first carrier hop); no <name>-rtr, DIRECT=1 in the description.
       --loopback: no namespaces (no root needed); refsvc on 127.X.Y.10 and .20 port 5353, DNS on
       127.X.Y.53 (port 53 as root, else 10053); the "outside address" is refsvc's echo address.
down   removes everything the bed made: its processes, namespaces, /etc/netns entries, nft tables, files.
set-outside-address  gives the router's wan the new address (the old one is removed, so the NAT's
       connections through it end); in a direct bed the client's eth0; in loopback mode it sets
       refsvc's echo address.
exec   runs a command inside one of the bed's namespaces (ip netns exec: resolv.conf of the bed applies),
       with the caller's environment; the command keeps this script's process id (exec all the way down).
       In loopback mode it runs here.
set-icmp-intercept  on: the router answers every echo request from the lan itself (as some gateways
       do, whatever the TTL); off: echoes are forwarded again.
tunnel a tunnel link in the client namespace, as a VPN client would set up: a veth pair L (default
       "Ravel") and its peer "<L>p". up makes the pair when missing and brings both ends up, so L has
       its carrier; down takes the peer down, so L loses its carrier as a tunnel whose connection ended;
       address makes the pair when missing and gives L the address ADDR (prefix /24 unless given) in
       place of its IPv4 addresses. Needs a bed in namespaces.
gc     removes beds whose owner has ended.
EOF
}

die() {
    echo "testbed.sh: $*" >&2
    exit 1
}

start_time() {  # start_time PID: the process's start time (to recognise a reused pid), empty when gone
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo "${20}"
}

bed_env() {  # bed_env NAME KEY: one value of a bed's description
    sed -n "s/^$2=//p" "$root/$1/bed.env" 2>/dev/null | head -n 1
}

can_make_namespaces() {
    [ "$(id -u)" -eq 0 ] || return 1
    command -v ip >/dev/null && command -v nft >/dev/null || return 1
    local probe="rvbprobe$$"
    ip netns add "$probe" 2>/dev/null || return 1
    ip netns del "$probe" 2>/dev/null || true
}

kill_pid() {  # kill_pid PID: SIGTERM, up to 5 s of grace, then SIGKILL
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

down() {
    local name=$1 dir="$root/$1" mode ns pid
    [ -d "$dir" ] || return 0
    mode=$(bed_env "$name" MODE)
    # The watchdog first, unless this is the watchdog itself.
    if [ -f "$dir/watch.pid" ]; then
        pid=$(cat "$dir/watch.pid")
        if [ "$pid" != "${BASHPID:-$$}" ] && grep -q "_watch" "/proc/$pid/cmdline" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    # refsvc (it stops its dnsmasq itself; a killed refsvc's dnsmasq gets SIGTERM from the kernel).
    if [ -f "$dir/refsvc.pid" ]; then
        pid=$(cat "$dir/refsvc.pid")
        if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "--tag $name "; then
            kill_pid "$pid"
        fi
    fi
    if [ "$mode" = netns ]; then
        for ns in "$name-pub" "$name-rtr" "$name-cli" $(cd /run/netns 2>/dev/null && ls -d "$name"-c* 2>/dev/null); do
            if [ -e "/run/netns/$ns" ]; then
                # Whatever still runs inside the bed's namespaces was started in them for the bed.
                for pid in $(ip netns pids "$ns" 2>/dev/null); do
                    kill_pid "$pid"
                done
                ip netns exec "$ns" nft delete table ip ravel_nat 2>/dev/null || true
                ip netns del "$ns" 2>/dev/null || true
            fi
            rm -rf "/etc/netns/$ns"
        done
    fi
    rm -rf "$dir"
}

gc() {
    local dir name owner
    [ -d "$root" ] || return 0
    for dir in "$root"/*/; do
        [ -d "$dir" ] || continue
        name=$(basename "$dir")
        owner=$(bed_env "$name" OWNER)
        if [ -z "$owner" ] || [ "$(start_time "$owner")" != "$(bed_env "$name" OWNER_START)" ]; then
            down "$name"
        fi
    done
}

watch() {  # _watch NAME: removes the bed once its owner has ended or the bed is gone
    local name=$1 owner start
    owner=$(bed_env "$name" OWNER)
    start=$(bed_env "$name" OWNER_START)
    trap '' INT HUP
    trap 'down "$name"; exit 0' TERM
    while [ -d "$root/$name" ] && [ "$(start_time "$owner")" = "$start" ]; do
        sleep 1
    done
    down "$name"
}

wait_ready() {  # wait_ready NAME: waits (at most 20 s) until refsvc has written its ready line
    local dir="$root/$1"
    for _ in $(seq 200); do
        [ -s "$dir/ready.json" ] && return 0
        kill -0 "$(cat "$dir/refsvc.pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "testbed.sh: refsvc did not start; its log:" >&2
    tail -n 20 "$dir/refsvc.log" >&2 || true
    return 1
}

up() {
    local name="" owner=$PPID outside=$OUTSIDE refsvc="" accounts="" loopback=0 carrier="" direct=0
    local -a extra=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --name) name=$2; shift 2 ;;
            --owner) owner=$2; shift 2 ;;
            --outside) outside=$2; shift 2 ;;
            --refsvc) refsvc=$2; shift 2 ;;
            --accounts) accounts=$2; shift 2 ;;
            --carrier) carrier=$2; shift 2 ;;
            --loopback) loopback=1; shift ;;
            --direct) direct=1; shift ;;
            --) shift; extra=("$@"); break ;;
            *) usage >&2; exit 2 ;;
        esac
    done
    [ -n "$name" ] || name="rvb$(printf '%x%04x' "$$" "$RANDOM")"
    [[ "$name" =~ ^[a-z0-9]{1,12}$ ]] || die "a bed name is 1 to 12 lower-case letters or digits"
    if [ -z "$refsvc" ]; then
        refsvc="$here/../refsvc/refsvc"
    fi
    [ -x "$refsvc" ] || die "refsvc not found at $refsvc (give --refsvc)"
    [ -n "$(start_time "$owner")" ] || die "owner $owner is not running"
    mkdir -p "$root"
    gc
    local dir="$root/$name" new="$root/.new-$name-$$"
    [ -e "$dir" ] && die "a bed named $name exists already"
    local pub="$name-pub" rtr="$name-rtr" cli="$name-cli" base="" dnsport=53
    local -a hops=()
    if [ -n "$carrier" ]; then
        [ $loopback -eq 0 ] || die "--carrier needs namespaces (not with --loopback)"
        IFS=, read -r -a hops <<<"$carrier"
        local hop
        for hop in "${hops[@]}"; do
            [[ "$hop" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "not an IPv4 address: $hop"
        done
        [ ${#hops[@]} -le 8 ] || die "at most 8 carrier hops"
    fi
    [ $direct -eq 0 ] || [ $loopback -eq 0 ] || die "--direct needs namespaces (not with --loopback)"
    # Where the outside address lives: the router's wan, or in a direct bed the client's eth0.
    local holder="$rtr" holder_dev=wan
    if [ $direct -eq 1 ]; then
        holder=$cli
        holder_dev=eth0
    fi
    if [ $loopback -eq 1 ]; then
        base="127.$((100 + RANDOM % 100)).$((RANDOM % 250))"
        [ "$(id -u)" -eq 0 ] || dnsport=10053
    else
        can_make_namespaces || die "cannot make network namespaces (needs root, iproute2 and nftables)"
    fi
    # The description is complete before the folder appears, so that a gc running beside never sees a
    # bed without its owner.
    mkdir -p "$new"
    chmod 755 "$new"
    {
        echo "BED=$name"
        if [ $loopback -eq 1 ]; then
            echo "MODE=loopback"
            echo "API1=$base.10"
            echo "API2=$base.20"
            echo "DNS=$base.53"
            echo "DNS_PORT=$dnsport"
            echo "OUTSIDE=127.0.0.1"
        else
            echo "MODE=netns"
            echo "DIRECT=$direct"
            echo "NS_PUBLIC=$pub"
            [ $direct -eq 1 ] || echo "NS_ROUTER=$rtr"
            echo "NS_CLIENT=$cli"
            echo "API1=$API1"
            echo "API2=$API2"
            echo "DNS=$DNS"
            echo "DNS_PORT=53"
            echo "GATEWAY=$GATEWAY"
            echo "CARRIER=$(IFS=,; echo "${hops[*]}")"
            echo "OUTSIDE=$outside"
            if [ $direct -eq 1 ]; then
                echo "CLIENT_ADDR=$outside"
            else
                echo "ROUTER_LAN=$ROUTER_LAN"
                echo "CLIENT_ADDR=$CLIENT_ADDR"
            fi
            echo "RESOLV_CONF=/etc/netns/$cli/resolv.conf"
        fi
        echo "CONTROL=unix:$dir/control.sock"
        echo "STATE_DIR=$dir"
        echo "REFSVC=$refsvc"
        echo "OWNER=$owner"
        echo "OWNER_START=$(start_time "$owner")"
    } >"$new/bed.env"
    mv -T "$new" "$dir" 2>/dev/null || { rm -rf "$new"; die "a bed named $name exists already"; }
    # From here on a failure (or an interrupt) removes what was made.
    # The name is fixed now (and only [a-z0-9]); it goes into the trap, which runs after up has returned.
    # shellcheck disable=SC2064,SC2154
    trap "rc=\$?; trap - EXIT INT TERM; down $name; exit \$rc" EXIT
    trap 'exit 130' INT TERM
    local -a args=(--tag "$name" --ready-file "$dir/ready.json" --state-dir "$dir/refsvc")
    [ -n "$accounts" ] && args+=(--accounts "$accounts")
    if [ $loopback -eq 1 ]; then
        setsid "$refsvc" "${args[@]}" --api "$base.10" --api "$base.20" --dns "$base.53:$dnsport" \
            --control "unix:$dir/control.sock" "${extra[@]}" </dev/null >"$dir/refsvc.log" 2>&1 &
        echo $! >"$dir/refsvc.pid"
    else
        local ns i
        for ns in "$pub" "$holder" "$cli"; do
            [ -e "/run/netns/$ns" ] && continue
            ip netns add "$ns"
            ip -n "$ns" link set lo up
        done
        # The public side: the servers' addresses on its loopback, a link to the router's wan (or to the
        # last carrier hop).
        if [ ${#hops[@]} -eq 0 ]; then
            ip link add out0 netns "$pub" type veth peer name "$holder_dev" netns "$holder"
        else
            for i in "${!hops[@]}"; do
                ns="$name-c$((i + 1))"
                ip netns add "$ns"
                ip -n "$ns" link set lo up
                if [ "$i" -eq 0 ]; then
                    ip link add "$holder_dev" netns "$holder" type veth peer name dn0 netns "$ns"
                else
                    ip link add up0 netns "$name-c$i" type veth peer name dn0 netns "$ns"
                fi
            done
            ip link add out0 netns "$pub" type veth peer name up0 netns "$name-c${#hops[@]}"
            # Each hop holds its address on both links; it forwards towards the public side by default
            # and towards the outside address through the hop before it.
            for i in "${!hops[@]}"; do
                ns="$name-c$((i + 1))"
                ip -n "$ns" addr add "${hops[$i]}/32" dev dn0
                ip -n "$ns" addr add "${hops[$i]}/32" dev up0
                ip -n "$ns" link set dn0 up
                ip -n "$ns" link set up0 up
                if [ "$((i + 1))" -lt ${#hops[@]} ]; then
                    ip -n "$ns" route add default via "${hops[$((i + 1))]}" dev up0 onlink
                else
                    ip -n "$ns" route add default via "$GATEWAY" dev up0 onlink
                fi
                ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=1
                no_icmp_limits "$ns"
            done
        fi
        [ $direct -eq 1 ] || ip link add lan netns "$rtr" type veth peer name eth0 netns "$cli"
        ip -n "$pub" addr add "$API1/32" dev lo
        ip -n "$pub" addr add "$API2/32" dev lo
        ip -n "$pub" addr add "$DNS/32" dev lo
        ip -n "$pub" addr add "$GATEWAY/32" dev out0
        ip -n "$pub" link set out0 up
        outside_routes "$name" "$outside" add
        # The router's wan (or the client's eth0 in a direct bed) holds the outside address alone (/32).
        ip -n "$holder" addr add "$outside/32" dev "$holder_dev"
        ip -n "$holder" link set "$holder_dev" up
        ip -n "$holder" route add default via "${hops[0]:-$GATEWAY}" dev "$holder_dev" onlink
    fi
    if [ $loopback -eq 0 ] && [ $direct -eq 0 ]; then
        # The router: lan holds the client's network.
        ip -n "$rtr" addr add "$ROUTER_LAN/24" dev lan
        ip -n "$rtr" link set lan up
        ip netns exec "$rtr" sysctl -q -w net.ipv4.ip_forward=1
        no_icmp_limits "$rtr"
        ip netns exec "$rtr" nft -f - <<EOF
table ip ravel_nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade
    }
    chain forward {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
    }
}
EOF
        # The client host behind the router.
        ip -n "$cli" addr add "$CLIENT_ADDR/24" dev eth0
        ip -n "$cli" link set eth0 up
        ip -n "$cli" route add default via "$ROUTER_LAN"
    fi
    if [ $loopback -eq 0 ]; then
        # The client's resolver names the bed's DNS server only.
        mkdir -p "/etc/netns/$cli"
        printf 'nameserver %s\noptions timeout:1 attempts:2\n' "$DNS" >"/etc/netns/$cli/resolv.conf"
        printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"/etc/netns/$cli/hosts"
        ip netns exec "$pub" setsid "$refsvc" "${args[@]}" --api "$API1" --api "$API2" --web "$API1:80" \
            --web "$API2:80" --dns "$DNS:53" --control "unix:$dir/control.sock" "${extra[@]}" \
            </dev/null >"$dir/refsvc.log" 2>&1 &
        echo $! >"$dir/refsvc.pid"
    fi
    wait_ready "$name"
    # The watchdog removes the bed when its owner ends, however it ends.
    setsid "$here/testbed.sh" _watch "$name" </dev/null >>"$dir/watch.log" 2>&1 &
    echo $! >"$dir/watch.pid"
    trap - EXIT INT TERM
    cat "$dir/bed.env"
}

no_icmp_limits() {  # no_icmp_limits NS: every TTL-limited echo of a test gets its report from NS
    # The per-destination limit, and the namespace-wide one (1000 a second, bursts of 50) where the kernel
    # keeps it per namespace (6.x); older kernels share that one with the machine, so it is left alone.
    ip netns exec "$1" sysctl -q -w net.ipv4.icmp_ratelimit=0
    ip netns exec "$1" sysctl -q -w net.ipv4.icmp_msgs_per_sec=1000000 net.ipv4.icmp_msgs_burst=100000 \
        2>/dev/null || true
}

outside_routes() {  # outside_routes NAME ADDR add|del: the routes of the public side and the carrier hops to ADDR
    local name=$1 addr=$2 op=$3 i
    local -a hops=()
    IFS=, read -r -a hops <<<"$(bed_env "$name" CARRIER)"
    if [ "$op" = add ]; then
        op=replace
    fi
    if [ ${#hops[@]} -eq 0 ]; then
        ip -n "$name-pub" route "$op" "$addr/32" dev out0
        return 0
    fi
    ip -n "$name-pub" route "$op" "$addr/32" via "${hops[$((${#hops[@]} - 1))]}" dev out0 onlink
    for i in "${!hops[@]}"; do
        if [ "$i" -eq 0 ]; then
            ip -n "$name-c1" route "$op" "$addr/32" dev dn0
        else
            ip -n "$name-c$((i + 1))" route "$op" "$addr/32" via "${hops[$((i - 1))]}" dev dn0 onlink
        fi
    done
}

set_icmp_intercept() {
    local name=$1 state=$2
    [ -d "$root/$name" ] || die "no bed named $name"
    [ "$(bed_env "$name" MODE)" = netns ] || die "set-icmp-intercept needs a bed in namespaces"
    [ "$(bed_env "$name" DIRECT)" != 1 ] || die "set-icmp-intercept needs a router (not in a direct bed)"
    case "$state" in
        on)
            ip netns exec "$name-rtr" nft -f - <<EOF
table ip ravel_icmp
delete table ip ravel_icmp
table ip ravel_icmp {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        iifname "lan" icmp type echo-request dnat to $(bed_env "$name" ROUTER_LAN)
    }
}
EOF
            ;;
        off) ip netns exec "$name-rtr" nft delete table ip ravel_icmp 2>/dev/null || true ;;
        *) die "set-icmp-intercept: on or off" ;;
    esac
}

set_outside() {
    local name=$1 addr=$2 old mode
    [ -d "$root/$name" ] || die "no bed named $name"
    [[ "$addr" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "not an IPv4 address: $addr"
    mode=$(bed_env "$name" MODE)
    old=$(bed_env "$name" OUTSIDE)
    if [ "$mode" = netns ]; then
        if [ "$addr" != "$old" ]; then
            local first holder="$name-rtr" dev=wan
            if [ "$(bed_env "$name" DIRECT)" = 1 ]; then
                holder="$name-cli"
                dev=eth0
            fi
            first=$(bed_env "$name" CARRIER)
            first=${first%%,*}
            ip -n "$holder" addr add "$addr/32" dev "$dev"
            outside_routes "$name" "$addr" add
            # Removing the old address ends the NAT's connections through it (masquerade drops them).
            ip -n "$holder" addr del "$old/32" dev "$dev"
            outside_routes "$name" "$old" del 2>/dev/null || true
            ip -n "$holder" route replace default via "${first:-$GATEWAY}" dev "$dev" onlink src "$addr"
        fi
    else
        "$(bed_env "$name" REFSVC)" probe http "http://control/echo" --unix "$root/$name/control.sock" \
            --data "{\"address\": \"$addr\"}" >/dev/null
    fi
    sed -i "s/^OUTSIDE=.*/OUTSIDE=$addr/" "$root/$name/bed.env"
    if [ "$(bed_env "$name" DIRECT)" = 1 ]; then
        sed -i "s/^CLIENT_ADDR=.*/CLIENT_ADDR=$addr/" "$root/$name/bed.env"
    fi
}

run_in() {
    local name=$1 where=$2
    shift 2
    [ "${1:-}" = "--" ] && shift
    [ -d "$root/$name" ] || die "no bed named $name"
    case "$where" in
        public | router | client) ;;
        *) die "exec: public, router or client" ;;
    esac
    [ $# -gt 0 ] || die "exec: no command"
    [ "$(bed_env "$name" MODE)" = netns ] || exec "$@"
    case "$where" in
        public) exec ip netns exec "$name-pub" "$@" ;;
        router)
            [ "$(bed_env "$name" DIRECT)" != 1 ] || die "exec: a direct bed has no router"
            exec ip netns exec "$name-rtr" "$@" ;;
        client) exec ip netns exec "$name-cli" "$@" ;;
    esac
}

tunnel() {  # tunnel NAME up|down|address [ADDR] [--link L]
    local name=$1 action=$2 addr="" link=Ravel
    shift 2
    case "$action" in
        up | down | address) ;;
        *) die "tunnel: up, down or address" ;;
    esac
    if [ "$action" = address ]; then
        [ $# -gt 0 ] || die "tunnel address: no address"
        addr=$1
        shift
        [[ "$addr" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}(/[0-9]{1,2})?$ ]] || die "not an IPv4 address: $addr"
        [[ "$addr" == */* ]] || addr="$addr/24"
    fi
    while [ $# -gt 0 ]; do
        case "$1" in
            --link) [ $# -ge 2 ] || die "--link needs a name"; link=$2; shift 2 ;;
            *) usage >&2; exit 2 ;;
        esac
    done
    [[ "$link" =~ ^[A-Za-z0-9_.-]{1,14}$ ]] || die "a link name is 1 to 14 letters, digits, '_', '.' or '-'"
    [ -d "$root/$name" ] || die "no bed named $name"
    [ "$(bed_env "$name" MODE)" = netns ] || die "tunnel needs a bed in namespaces"
    local cli="$name-cli"
    if ! ip -n "$cli" link show "$link" >/dev/null 2>&1; then
        [ "$action" = down ] && return 0
        ip -n "$cli" link add "$link" type veth peer name "${link}p"
    fi
    case "$action" in
        up)
            ip -n "$cli" link set "${link}p" up
            ip -n "$cli" link set "$link" up
            ;;
        down) ip -n "$cli" link set "${link}p" down ;;
        address)
            ip -n "$cli" -4 addr flush dev "$link"
            ip -n "$cli" addr add "$addr" dev "$link"
            ;;
    esac
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    up) up "$@" ;;
    down) [ $# -eq 1 ] || { usage >&2; exit 2; }; down "$1" ;;
    set-outside-address) [ $# -eq 2 ] || { usage >&2; exit 2; }; set_outside "$1" "$2" ;;
    set-icmp-intercept) [ $# -eq 2 ] || { usage >&2; exit 2; }; set_icmp_intercept "$1" "$2" ;;
    exec) [ $# -ge 3 ] || { usage >&2; exit 2; }; run_in "$@" ;;
    tunnel) [ $# -ge 2 ] || { usage >&2; exit 2; }; tunnel "$@" ;;
    status) [ $# -eq 1 ] || { usage >&2; exit 2; }; cat "$root/$1/bed.env" ;;
    gc) gc ;;
    _watch) watch "$1" ;;
    -h|--help|help) usage ;;
    *) usage >&2; exit 2 ;;
esac
