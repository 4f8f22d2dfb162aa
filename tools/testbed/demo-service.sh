#!/usr/bin/env bash
# demo-service.sh: brings up the test bed (network namespaces as root, else the loopback fallback) with the
# reference service and shows it answering a client: name lookup, login, echo, submission, DNS answer, and
# an outside-address change, then the client's own web API code and login logging in (ravelctl api, ravelctl
# login), and a silent client's main job following an outside-address change (ravelctl run). Usage:
# demo-service.sh [PATH_TO_REFSVC [PATH_TO_RAVELCTL]]. Everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
refsvc=${1:-$here/../refsvc/refsvc}
ravelctl=${2:-$(dirname "$refsvc")/ravelctl}
testbed="$here/testbed.sh"

mode=(--loopback)
if [ "$(id -u)" -eq 0 ] && command -v nft >/dev/null && ip netns add "rvbdemo$$" 2>/dev/null; then
    ip netns del "rvbdemo$$"
    mode=()
fi
desc=$(bash "$testbed" up --owner $$ --refsvc "$refsvc" "${mode[@]}")
declare -A bed
while IFS='=' read -r k v; do
    bed[$k]=$v
done <<<"$desc"
trap 'bash "$testbed" down "${bed[BED]}"' EXIT

# Runs a command on the client host (inside the bed's client namespace, or here in loopback mode).
on_client() {
    if [ "${bed[MODE]}" = netns ]; then
        ip netns exec "${bed[NS_CLIENT]}" "$@"
    else
        "$@"
    fi
}
show() {  # show TEXT COMMAND...: prints the step and the command's output, indented
    echo "-- $1"
    shift
    on_client "$@" 2>&1 | sed 's/^/   /' || true
}


if [ "${bed[MODE]}" = netns ]; then
    echo "== test bed ${bed[BED]}: client ${bed[CLIENT_ADDR]} behind a NAT router (outside ${bed[OUTSIDE]}),"
    echo "   API servers ${bed[API1]} and ${bed[API2]} (port 5353), DNS server ${bed[DNS]}"
    api=ddns.pelorin.com  # resolved on the client host through the bed's DNS server (its resolv.conf)
    show "the client host's resolv.conf" cat /etc/resolv.conf
else
    echo "== loopback fallback (no network namespaces here): API servers ${bed[API1]} and ${bed[API2]},"
    echo "   DNS server ${bed[DNS]} port ${bed[DNS_PORT]}"
    api=${bed[API1]}
fi
dns="${bed[DNS]}:${bed[DNS_PORT]}"

show "the service's host names in its DNS server" "$refsvc" probe dns "$dns" ddns.pelorin.com
query="user_name=free1&passwd=free1pass&agent=windows&version=4.2.4&clientkey=demo&osver=6.1.0_0.0"
query+="&vendor=pelorin&cversion=1.1"
login=$(on_client "$refsvc" probe http "http://$api:5353/client_login.php?$query")
echo "-- login of the free account free1"
echo "   $login"
values=${login#00}
values=${values%%%*}
key=$(sed -n 's/.*key=\([^&]*\).*/\1/p' <<<"$values")
rand=$(sed -n 's/.*randText=\([^&]*\).*/\1/p' <<<"$values")
sid=$(sed -n 's/.*sid=\([^&]*\).*/\1/p' <<<"$values")
outside=$(on_client "$refsvc" probe echo "${bed[API1]}" "free1;$key;$rand")
echo "-- the UDP address echo tells the client its outside address"
echo "   $outside"
show "submission of that address for www.free1.example.net" "$refsvc" probe http \
    "http://$api:5353/client_saveDomainList.php" \
    --data "user_name=free1&key=$key&randText=$rand&domain=free1.example.net,,|www,$outside,A,1&sid=$sid"
for _ in $(seq 50); do
    [ "$(on_client "$refsvc" probe dns "$dns" www.free1.example.net 2>/dev/null)" = "$outside" ] && break
    sleep 0.1
done
show "the DNS server now answers for www.free1.example.net" "$refsvc" probe dns "$dns" www.free1.example.net
bash "$testbed" set-outside-address "${bed[BED]}" 203.0.113.77
show "after the router's outside address changed to 203.0.113.77, the echo says" \
    "$refsvc" probe echo "${bed[API1]}" "free1;$key;$rand"
show "a second login makes the first sid stale: the old sid's submission gets 05" bash -c \
    "'$refsvc' probe http 'http://$api:5353/client_login.php?user_name=free1&passwd=free1pass' >/dev/null;
     '$refsvc' probe http 'http://$api:5353/client_saveDomainList.php' \
       --data 'user_name=free1&key=$key&randText=$rand&domain=free1.example.net,,|www,$outside,A,1&sid=$sid'"
if [ -x "$ravelctl" ]; then
    # The client's own code: host names from the settings (resolved through the bed's DNS server on the
    # client host), libcurl with the fallback transport, GBK on the wire, the reply parsed into groups.
    servers=()
    [ "${bed[MODE]}" = netns ] || servers=(--server "${bed[API1]}" --server "${bed[API2]}")
    show "the client's web API code logs the VIP account in (ravelctl api login)" bash -c \
        "printf 'vip1pass\\n' | '$ravelctl' api login --user vip1 --password-stdin ${servers[*]}"
    show "a refused login: the frozen account's server message, decoded" bash -c \
        "printf 'frozen1pass\\n' | '$ravelctl' api login --user frozen1 --password-stdin ${servers[*]}; true"
    show "a Chinese password with a blank and '&' travels in GBK (account gbkuser)" bash -c \
        "printf 'a b&\\344\\270\\255\\346\\226\\207\\n' | '$ravelctl' api login --user gbkuser --password-stdin ${servers[*]} | head -n 2"
    if [ "${bed[MODE]}" = netns ]; then
        # The client's login itself: server selection over the service's host names, the group check, the
        # NAT steps, and for a cloud-client account the proxy client kept for two seconds.
        show "the client's own login of the VIP account (ravelctl login)" bash -c \
            "printf 'vip1pass\\n' | '$ravelctl' login --user vip1 --password-stdin"
        show "a cloud-client NAT account: its mapping table and its proxy client" bash -c \
            "printf 'nat6pass\\n' | RAVEL_PROXY_INTERVAL_MS=500 '$ravelctl' login --user nat6 --password-stdin --hold 2"
        # The main job: a silent client logs in, finds its outside address, submits it, and follows a
        # change of the router's outside address at its next check (this account checks every 10 s).
        echo "-- the main job: a silent client of enterprise1 (ravelctl run) follows an outside-address change"
        runout=$(mktemp)
        on_client bash -c "printf 'enterprise1pass\\n' | '$ravelctl' run --user enterprise1 --password-stdin --silent --seconds 20" \
            >"$runout" 2>&1 &
        runpid=$!
        for _ in $(seq 100); do
            grep -q '^status 4=' "$runout" && break
            sleep 0.2
        done
        sleep 2
        bash "$testbed" set-outside-address "${bed[BED]}" 203.0.113.99
        echo "   (the router's outside address is now 203.0.113.99)"
        wait "$runpid" || true
        sed 's/^/   /' "$runout"
        rm -f "$runout"
        show "the DNS server answers the new address for www.ent1.example.com" "$refsvc" probe dns "$dns" www.ent1.example.com
    fi
fi
echo "-- the service's request log (control interface ${bed[CONTROL]})"
"$refsvc" probe http http://control/log --unix "${bed[CONTROL]#unix:}" |
    /usr/bin/python3 -c 'import json,sys
for e in json.load(sys.stdin)["entries"]:
    print("   %s %-5s %-28s from %-21s -> %s" % (e["when"][11:23], e["method"], e["path"], e["client"],
          (e["reply"] or "(no reply)").rstrip("\x00")[:40]))'
echo "== test bed removed"
