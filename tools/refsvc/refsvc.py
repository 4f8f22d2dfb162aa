"""refsvc: the reference DDNS service for tests and the demo (web API, address echo, names through dnsmasq)."""

import argparse
import base64
import collections
import ctypes
import datetime
import hashlib
import heapq
import http.server
import ipaddress
import json
import os
import random
import secrets
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SALT = b"QRSTmodulusSEALEDviaMARBLEKEY"
WIRE = "gbk"
API_PORT = 5353
WEB_PORT = 80
MAX_BODY = 65536
MAX_DATAGRAM = 1024
MAX_WAIT = 600.0
LOG_KEEP = 5000
SESSIONS_KEPT = 16
LOG_TEXT_CUT = 4000
# The carrier that the address-info page names until the control interface sets another.
DEFAULT_CARRIER = "电信"

# Paths whose replies carry "Result:NN"; all others carry a bare two-digit code.
RESULT_STYLE = {
    "IsPaiedUser.php",
    "checkGroupType.php",
    "client_getNatDomainList.php",
    "client_getNatNoclientDomainList.php",
    "client_getNatYunclientDomainList.php",
    "setNatDdnsChannel.php",
}

# Built-in service host names and what they point at: "api" = every API address, "web" = every web
# address (the API addresses when there is none), "ns" = the DNS server's address.
DEFAULT_HOSTS = [
    ("ddns.pelorin.com", "api"),
    ("ddns.pelorin.cn", "api"),
    ("vipddns.pelorin.com", "api"),
    ("vipddns.pelorin.cn", "api"),
    ("ttddns.pelorin.com", "api"),
    ("echo2.pelorin.com", "api"),
    ("natsvr.pelorin.com", "api"),
    ("yunsvr.pelorin.com", "api"),
    ("www.pelorin.com", "web"),
    ("www.pelorin.cn", "web"),
    ("ns1.pelorin.com", "ns"),
    ("ns2.pelorin.com", "ns"),
]

HELP = """\
refsvc: a local stand-in of the DDNS service, for tests and the demo.

It serves the web API over HTTP and the UDP address echo on port 5353 of every
--api address, the same API over HTTP on every --web address (port 80 unless
given), a control interface for tests on --control, and, with --dns, publishes
every host of every zone (and the service's own host names) through a private
dnsmasq that it starts and stops itself.

Addresses
  --api ADDR            repeatable; HTTP API + UDP echo on ADDR:5353 (--port changes 5353)
  --web ADDR[:PORT]     repeatable; HTTP API on ADDR:80 (for the web host's pages)
  --dns ADDR[:PORT]     run dnsmasq on ADDR:53 (--no-resolv --no-hosts, a hosts file
                        reloaded on SIGHUP; NXDOMAIN for every other name)
  --control ADDR:PORT   control interface (HTTP + JSON); PORT 0 picks a free port
  --control unix:PATH   the same on a Unix socket
  --host NAME=ADDR[,ADDR]  repeatable; one more service host name for the DNS server
  --no-default-hosts    leave out the built-in service host names
  --ns TEXT             the NS login value (default: the --dns address)
  --dns-delay SECONDS   publication delay after an accepted submission (default 0;
                        the control interface changes it)
Built-in service host names (api = every --api address, web = every --web address
or else the API addresses, ns = the --dns address):
""" + "".join("  %-22s %s\n" % h for h in DEFAULT_HOSTS) + """
When ready, refsvc prints one JSON line on standard output ({"ready": true,
"control": ..., ...}) and writes it to --ready-file if given. SIGTERM or SIGINT
stop it (and its dnsmasq); --owner-pid PID makes it stop when PID is gone.

Accounts file (JSON, UTF-8; texts go on the wire in GBK; default accounts.json
beside this program):
  {"accounts": [ {
     "user": "free1",           login name (matched without regard to case)
     "password": "pw",          clear text; compared with the GBK bytes received
     "rank": "0",               info-code rank: 0 free, 1 VIP, 2 personal,
                                3 enterprise, 4 NAT, 5 NAT without client, 6 cloud
     "pop": false,              info code character 0 ('1' when true)
     "info3": "0",              info code character 2
     "active": true,            false: login answers "02"
     "paid": <rank != "0">,     answer of IsPaiedUser.php
     "phone_verify": false,     login answers "05" followed by the login values
     "message": "",             non-empty: login answers "07%ErrorToClientMsg:<Base64>;"
     "group_type": "00",        code of checkGroupType.php
     "online": true, "clientdevid": "dev-1",  cloud-client login status
     "nat_channel": 1,          channel of the account's names (client_getNatDomainList)
     "nat_map": [["name", 1, "198.51.100.30", 8080, 80, 0], ...],  rank 5/6 lists
                                (name, channel, mapping address, outside port, inside
                                port, flag)
     "ns": "...",               NS login value of this account ("" = none)
     "zones": [ {"name": "free1.example.net", "start": "2024-01-01",
                 "expiry": "9999-12-31",          year-month-day; past = expired
                 "hosts": [ {"host": "www", "address": "192.0.2.10",
                             "tag": "A", "flag": "1", "channel": 1} ] } ] } ] }
  A zone whose expiry date has passed gets a last record "expired,,," in every
  domain list, and submissions to it are refused with "03". Host "NULL" is the
  zone itself in DNS. The token "api" as a mapping address of nat_map or as a
  host's address stands for the first --api address (the first --web address
  when there is none): a forwarding server that exists wherever the service runs.
  An account with "zones": [] logs in with "00", the login values and an empty
  list: "00key=...&randText=...&NS=...&sid=...%".

Result codes: "00" success; "01" wrong password (IsPaiedUser: not paid);
"02" no such or inactive account; "03" bad key, signature or data; "05" the
submission's sid is not the current one (or phone verification at login);
"07" followed by a server message. Every login issues a new key, randText and sid;
the last 16 key/randText pairs stay valid, only the newest sid is accepted.

Control interface (JSON bodies and replies)
  GET  /state                  accounts, sessions, echo address, faults, DNS
  GET  /log?since=N            request log {"next": N, "entries": [{seq, time,
                               when, proto, server, client, method, path, target,
                               query, body, status, reply, fault}]}
  DELETE /log                  clear the log
  GET|POST|DELETE /faults      list, add one, clear all. A fault:
       {"path": "client_login.php" | "echo" | "*", "server": ADDR (optional),
        "mode": "close" | "hang" | "slow" | "reply" | "code" | "message" |
                "garbage" | "status" | "refuse" | "elsewhere",
        "seconds": N (hang, slow, refuse), "reply": TEXT, "code": "NN", "text": TEXT,
        "status": N, "count": N (optional: only the next N requests)}
       close: no reply; hang: wait N s, then close; slow: wait N s, then the normal
       reply; echo: close and hang drop the datagram.
       echo only, "mode": "elsewhere" (optional "reply": TEXT, "genuine": BOOL):
       the answer ("reply", else the told address, NUL-terminated) comes from the
       echo of another --api address, to the requester's address and port; with
       "genuine": true the normal reply follows from the address asked.
       refuse: closes every listener of "server" (HTTP on the API port and the web
       port, the UDP echo), or of every address without "server", for "seconds"
       (without: until the faults are cleared or reset); connections get "connection
       refused" and datagrams "port unreachable" at once ("path" plays no part; no
       "count"). The listeners are closed when the reply comes and reopen when the
       refusal ends; the fault list shows the seconds it has "left". Connections
       accepted before go on.
  POST /echo {"address": "203.0.113.9" | null}   address told by the echo and
                               client_getIP.php instead of the sender's
  GET|POST /dns {"delay": S, "stuck": BOOL}      publication delay after an
                               accepted submission; stuck keeps the old answers
  GET|POST /ipinfo {"carrier": TEXT}            carrier name of the address-info
                               page client_ipinfo.php (default "电信"); the page
                               (GBK HTML, on every HTTP address, web ones included)
                               shows "[ADDRESS]" (the told address) and "来自：TEXT"
  POST /accounts/USER {field: value, ...}        change an account's fields
  POST /reset                  back to the accounts file: sessions, log, faults,
                               echo address, carrier, DNS settings and answers

Other commands (client side, for scripts and the demo):
  refsvc probe http URL [--data BODY] [--unix PATH]
  refsvc probe echo ADDR[:PORT] TEXT
  refsvc probe dns SERVER[:PORT] NAME
"""


# ---------------------------------------------------------------------------------------------------------
# Small helpers


def md5hex(*parts):
    """MD5 of the concatenated byte strings, as 32 lowercase hex digits."""
    h = hashlib.md5()
    for p in parts:
        h.update(p)
    return h.hexdigest()


def wire(text):
    """A text as the bytes that travel on the wire."""
    return text.encode(WIRE, errors="replace")


def unwire(data):
    """Wire bytes as a text (bytes that are not GBK become U+FFFD)."""
    return data.decode(WIRE, errors="replace")


def is_ipv4(text):
    try:
        return isinstance(ipaddress.ip_address(text), ipaddress.IPv4Address) and text.count(".") == 3
    except ValueError:
        return False


def split_host_port(text, default_port):
    if text.count(":") == 1:
        host, port = text.split(":")
        return host, int(port)
    return text, default_port


def parse_query(raw):
    """Splits a query (bytes) into a dict of name -> raw value bytes; the first of a name wins."""
    params = {}
    for item in raw.split(b"&"):
        if not item:
            continue
        name, _, value = item.partition(b"=")
        key = name.decode("latin-1")
        if key not in params:
            params[key] = value
    return params


def pval(params, name):
    """A percent-decoded parameter value (bytes); '+' stays as it is."""
    return urllib.parse.unquote_to_bytes(params.get(name, b""))


def fval(params, name):
    """A parameter value decoded as a PHP form decodes it (bytes): '+' is a blank, then percent escapes."""
    return urllib.parse.unquote_to_bytes(params.get(name, b"").replace(b"+", b" "))


def today():
    return datetime.date.today()


def zone_expired(zone):
    if zone.get("expired"):
        return True
    parts = str(zone.get("expiry", "")).split("-")
    if len(parts) < 3:
        return False
    try:
        y, m, d = int(parts[0]), int(parts[1]), int(parts[2])
        if y == 9999:
            return False
        return datetime.date(y, m, d) < today()
    except ValueError:
        return False


def full_name(host, zone):
    return zone if host == "NULL" else host + "." + zone


def set_parent_death_signal():
    """In a child before exec: the kernel sends it SIGTERM when its parent (this service) dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def process_start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


# ---------------------------------------------------------------------------------------------------------
# DNS wire format (the probe and the start-up check of dnsmasq)


def dns_query(server, port, name, timeout=2.0, qtype=1):
    """One query for name to server:port; returns (rcode, [A addresses]) or None without an answer."""
    tid = random.randrange(65536)
    qname = b"".join(bytes([len(label)]) + label for label in name.encode("ascii").split(b".") if label) + b"\0"
    msg = struct.pack(">HHHHHH", tid, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(msg, (server, port))
            deadline = time.monotonic() + timeout
            while True:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                reply, _ = s.recvfrom(4096)
                if len(reply) >= 12 and struct.unpack(">H", reply[:2])[0] == tid:
                    break
        except OSError:
            return None
    rcode = reply[3] & 15
    qd, an = struct.unpack(">HH", reply[4:8])
    pos = 12

    def skip_name(p):
        while p < len(reply):
            n = reply[p]
            if n == 0:
                return p + 1
            if n & 0xC0 == 0xC0:
                return p + 2
            p += n + 1
        return len(reply)

    for _ in range(qd):
        pos = skip_name(pos) + 4
    addrs = []
    for _ in range(an):
        pos = skip_name(pos)
        if pos + 10 > len(reply):
            break
        rtype, _, _, rdlen = struct.unpack(">HHIH", reply[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4 and pos + 4 <= len(reply):
            addrs.append(socket.inet_ntoa(reply[pos:pos + 4]))
        pos += rdlen
    return rcode, addrs


# ---------------------------------------------------------------------------------------------------------
# Name publication through dnsmasq


class Publisher:
    """Keeps the published name -> addresses table, writes it as a hosts file and has dnsmasq reread it."""

    def __init__(self, work_dir, dns, dnsmasq):
        self.work_dir = work_dir
        self.dns = dns  # (addr, port) or None
        self.dnsmasq = dnsmasq
        self.hosts_path = os.path.join(work_dir, "dns-hosts")
        self.proc = None
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.table = {}  # name -> list of addresses (published)
        self.pending = []  # heap of (due, seq, name, address)
        self.seq = 0
        self.delay = 0.0
        self.default_delay = 0.0
        self.stuck = False
        self.stopping = False
        self.thread = None

    def start(self, table):
        with self.lock:
            self.table = {k: list(v) for k, v in table.items()}
            self._write_nolock()
        if self.dns is not None:
            args = [
                self.dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--addn-hosts=" + self.hosts_path, "--listen-address=" + self.dns[0], "--bind-interfaces",
                "--port=%d" % self.dns[1], "--pid-file=", "--local-ttl=0", "--no-negcache", "--local=/#/",
                "--log-queries", "--log-facility=" + os.path.join(self.work_dir, "dnsmasq.log"),
            ]
            if os.geteuid() == 0:
                # Stay root and keep the group: dropping to "nobody" or changing groups fails in a user
                # namespace, and the hosts file lives in a folder of ours.
                args += ["--user=root", "--group="]
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=open(os.path.join(self.work_dir, "dnsmasq.err"), "wb"),
                                         preexec_fn=set_parent_death_signal, close_fds=True)
            if not self._wait_answering():
                self.stop()
                err = open(os.path.join(self.work_dir, "dnsmasq.err"), errors="replace").read().strip()
                raise RuntimeError("dnsmasq did not start on %s:%d: %s" % (self.dns[0], self.dns[1], err))
        self.thread = threading.Thread(target=self._run, name="publisher", daemon=True)
        self.thread.start()

    def _wait_answering(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if dns_query(self.dns[0], self.dns[1], "refsvc-probe.invalid", timeout=0.3) is not None:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        with self.lock:
            self.stopping = True
            self.wake.notify_all()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(3)
        self.proc = None

    def _write_nolock(self):
        lines = ["# written by refsvc; dnsmasq rereads it on SIGHUP\n"]
        for name in sorted(self.table):
            for addr in self.table[name]:
                lines.append("%s %s\n" % (addr, name))
        tmp = self.hosts_path + ".tmp"
        with open(tmp, "w") as f:
            f.writelines(lines)
        os.replace(tmp, self.hosts_path)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGHUP)

    def schedule(self, name, address):
        """Publishes name -> address after the delay, unless stuck (then the old answer stays)."""
        with self.lock:
            if self.stuck:
                return
            self.seq += 1
            heapq.heappush(self.pending, (time.monotonic() + self.delay, self.seq, name, address))
            self.wake.notify_all()

    def configure(self, delay=None, stuck=None, current=None):
        """Changes delay and stuck; leaving stuck schedules every name whose answer differs from current."""
        with self.lock:
            if delay is not None:
                self.delay = max(0.0, min(float(delay), MAX_WAIT))
            was_stuck = self.stuck
            if stuck is not None:
                self.stuck = bool(stuck)
        if was_stuck and stuck is False and current is not None:
            for name, addrs in current.items():
                if self.published(name) != addrs:
                    for a in addrs:
                        self.schedule(name, a)

    def reset(self, table):
        with self.lock:
            self.pending = []
            self.delay = self.default_delay
            self.stuck = False
            self.table = {k: list(v) for k, v in table.items()}
            self._write_nolock()

    def published(self, name):
        with self.lock:
            return list(self.table.get(name, []))

    def snapshot(self):
        with self.lock:
            now = time.monotonic()
            return {
                "delay": self.delay,
                "stuck": self.stuck,
                "server": None if self.dns is None else "%s:%d" % self.dns,
                "published": {k: list(v) for k, v in sorted(self.table.items())},
                "pending": [{"name": n, "address": a, "in": round(max(0.0, due - now), 3)}
                            for due, _, n, a in sorted(self.pending)],
            }

    def _run(self):
        with self.lock:
            while not self.stopping:
                now = time.monotonic()
                changed = False
                while self.pending and self.pending[0][0] <= now:
                    _, _, name, addr = heapq.heappop(self.pending)
                    self.table[name] = [addr]
                    changed = True
                if changed:
                    self._write_nolock()
                timeout = 1.0 if not self.pending else max(0.0, self.pending[0][0] - now)
                self.wake.wait(min(timeout, 1.0))


# ---------------------------------------------------------------------------------------------------------
# The service state and the API


class Reply:
    """What a handler decided: an HTTP status and body, or a fault action."""

    def __init__(self, body=b"", status=200, action="reply", wait=0.0, fault=None, ctype="text/html"):
        self.body = body
        self.status = status
        self.action = action  # "reply" or "close"
        self.wait = wait
        self.fault = fault
        self.ctype = ctype


class Service:
    """All state of the service, guarded by one lock that is never held across I/O or waits."""

    def __init__(self, accounts_path, args, api_addrs, web_addrs, publisher):
        self.accounts_path = accounts_path
        self.args = args
        self.api_addrs = api_addrs
        self.web_addrs = web_addrs
        self.publisher = publisher
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.rng = random.Random()
        self.log = collections.deque(maxlen=LOG_KEEP)
        self.log_seq = 0
        self.faults = []
        self.listeners = None  # the Listeners, once they are open (the "refuse" fault closes some)
        self.echo_address = None
        self.ipinfo_carrier = DEFAULT_CARRIER
        self.accounts = {}
        self.sessions = {}
        self._load()

    # -- accounts -------------------------------------------------------------------------------------

    def _load(self):
        with open(self.accounts_path, encoding="utf-8") as f:
            data = json.load(f)
        accounts = {}
        for a in data.get("accounts", []):
            acct = dict(a)
            acct.setdefault("password", "")
            acct["rank"] = str(acct.get("rank", "0"))[:1] or "0"
            acct.setdefault("pop", False)
            acct["info3"] = str(acct.get("info3", "0"))[:1] or "0"
            acct.setdefault("active", True)
            acct.setdefault("paid", acct["rank"] != "0")
            acct.setdefault("phone_verify", False)
            acct.setdefault("message", "")
            acct.setdefault("group_type", "00")
            acct.setdefault("online", True)
            acct.setdefault("clientdevid", "")
            acct.setdefault("nat_channel", 1)
            acct.setdefault("nat_map", [])
            acct["zones"] = [dict(z, hosts=[dict(h) for h in z.get("hosts", [])]) for z in acct.get("zones", [])]
            self.resolve_tokens(acct)
            accounts[acct["user"].lower()] = acct
        self.accounts = accounts
        self.sessions = {}

    def token_address(self):
        """What the address token "api" stands for: the first API address (else the first web address)."""
        addrs = self.api_addrs or self.web_addrs
        return addrs[0] if addrs else None

    def resolve_tokens(self, acct):
        """Replaces the token "api" in an account's mapping list and host addresses by token_address()."""
        addr = self.token_address()
        if addr is None:
            return
        if isinstance(acct["nat_map"], list):
            acct["nat_map"] = [[addr if i == 2 and x == "api" else x for i, x in enumerate(e)]
                               if isinstance(e, list) else e for e in acct["nat_map"]]
        for zone in acct["zones"]:
            for h in zone["hosts"]:
                if h.get("address") == "api":
                    h["address"] = addr

    def find(self, user_bytes):
        return self.accounts.get(unwire(user_bytes).lower())

    def dns_table_nolock(self):
        table = {}
        for name, addrs in self.service_hosts().items():
            table[name] = list(addrs)
        for acct in self.accounts.values():
            for zone in acct["zones"]:
                for h in zone["hosts"]:
                    if h.get("host") in (None, "", "expired") or not is_ipv4(h.get("address", "")):
                        continue
                    table[full_name(h["host"], zone["name"])] = [h["address"]]
        return table

    def record_table_nolock(self):
        """The addresses the accounts hold now, by full name (what DNS shows once published)."""
        table = {}
        for acct in self.accounts.values():
            for zone in acct["zones"]:
                for h in zone["hosts"]:
                    if h.get("host") not in (None, "", "expired") and is_ipv4(h.get("address", "")):
                        table[full_name(h["host"], zone["name"])] = [h["address"]]
        return table

    def service_hosts(self):
        dns_addr = [self.args.dns_addr] if self.args.dns_addr else []
        roles = {"api": self.api_addrs, "web": self.web_addrs or self.api_addrs, "ns": dns_addr}
        hosts = {}
        if not self.args.no_default_hosts:
            for name, role in DEFAULT_HOSTS:
                if roles[role]:
                    hosts[name] = list(roles[role])
        for item in self.args.host or []:
            name, _, addrs = item.partition("=")
            hosts[name.strip().lower()] = [a for a in addrs.split(",") if a]
        return hosts

    def reset(self):
        with self.lock:
            self._load()
            self.log.clear()
            self.faults = []
            self.echo_address = None
            self.ipinfo_carrier = DEFAULT_CARRIER
            table = self.dns_table_nolock()
        self.publisher.reset(table)
        self.faults_changed()

    def ns_value(self, acct):
        if "ns" in acct:
            return str(acct["ns"])
        if self.args.ns is not None:
            return self.args.ns
        return self.args.dns_addr or ""

    def key_name_server(self, acct):
        ns = self.ns_value(acct)
        if ns:
            return ns.split("|")[0]
        return self.args.dns_addr or "ns1.pelorin.com"

    def new_session_nolock(self, acct):
        info = ("1" if acct.get("pop") else "0") + acct["rank"] + acct["info3"]
        key = (info + self.key_name_server(acct) + "-" + secrets.token_hex(6))[:49]
        rand = secrets.token_hex(4)
        sid = secrets.token_hex(16)
        s = self.sessions.setdefault(acct["user"].lower(), {"pairs": collections.deque(maxlen=SESSIONS_KEPT)})
        s["pairs"].append((key, rand))
        s["sid"] = sid
        s["logins"] = s.get("logins", 0) + 1
        return key, rand, sid

    def session_ok_nolock(self, acct, key, rand):
        s = self.sessions.get(acct["user"].lower())
        return s is not None and (unwire(key), unwire(rand)) in s["pairs"]

    def domain_list_nolock(self, acct):
        groups = []
        for zone in acct["zones"]:
            text = "%s,%s,%s" % (zone["name"], zone.get("start", ""), zone.get("expiry", ""))
            for h in zone["hosts"]:
                text += "|%s,%s,%s,%s" % (h.get("host", ""), h.get("address", ""), h.get("tag", "A"),
                                          h.get("flag", "1"))
            if zone_expired(zone) and (not zone["hosts"] or zone["hosts"][-1].get("host") != "expired"):
                text += "|expired,,,"
            groups.append(text)
        return "#".join(groups)

    # -- the request log and faults --------------------------------------------------------------------

    def add_log(self, entry):
        with self.lock:
            self.log_seq += 1
            entry["seq"] = self.log_seq
            self.log.append(entry)

    def take_fault(self, path, server):
        with self.lock:
            for f in self.faults:
                if f.get("mode") == "refuse":
                    continue  # acts on the listeners, not on requests
                if f.get("path", "*") not in ("*", path):
                    continue
                if f.get("server") and f["server"] != server:
                    continue
                if "count" in f:
                    f["count"] -= 1
                    if f["count"] <= 0:
                        self.faults.remove(f)
                return dict(f)
        return None

    def fault_reply(self, f, path):
        mode = f.get("mode", "close")
        seconds = max(0.0, min(float(f.get("seconds", 30)), MAX_WAIT))
        if mode == "close":
            return Reply(action="close", fault=mode)
        if mode == "hang":
            return Reply(action="close", wait=seconds, fault=mode)
        if mode == "reply":
            return Reply(wire(str(f.get("reply", ""))), fault=mode)
        if mode == "code":
            code = str(f.get("code", "99"))
            return Reply(wire(("Result:" + code) if path in RESULT_STYLE else code), fault=mode)
        if mode == "message":
            b64 = base64.b64encode(wire(str(f.get("text", "")))).decode()
            return Reply(wire(str(f.get("code", "07")) + "%ErrorToClientMsg:" + b64 + ";"), fault=mode)
        if mode == "garbage":
            return Reply(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(16, 256))), fault=mode)
        if mode == "status":
            return Reply(b"", status=int(f.get("status", 500)), fault=mode)
        return None  # "slow" is applied by the caller

    def refused(self):
        """Drops the refusals whose time is up; returns the addresses refused now ("*" for all) and the
        monotonic time when the next refusal ends (None when none ends by itself)."""
        with self.lock:
            now = time.monotonic()
            self.faults = [f for f in self.faults
                           if f.get("mode") != "refuse" or f.get("_due") is None or f["_due"] > now]
            addrs = set()
            due = None
            for f in self.faults:
                if f.get("mode") == "refuse":
                    addrs.add(f.get("server") or "*")
                    if f.get("_due") is not None:
                        due = f["_due"] if due is None else min(due, f["_due"])
            return addrs, due

    def faults_changed(self):
        """Has the listeners follow the refusals; called without the lock after the fault list changed."""
        if self.listeners is not None:
            self.listeners.reconcile()

    def faults_view_nolock(self):
        """The fault list as the control interface shows it (a refusal with the seconds it has left)."""
        now = time.monotonic()
        view = []
        for f in self.faults:
            v = {k: x for k, x in f.items() if not k.startswith("_")}
            if f.get("_due") is not None:
                v["left"] = round(max(0.0, f["_due"] - now), 3)
            view.append(v)
        return view

    def check_refusal(self, doc):
        """Validates a "refuse" fault and fills in when it ends; returns an error text or None."""
        if "count" in doc:
            return "a refusal takes no count"
        server = doc.get("server")
        if server is not None and server != "":
            known = self.listeners.addresses() if self.listeners is not None else []
            if server not in known:
                return "%s is no address of this service (%s)" % (server, ", ".join(known))
        if doc.get("seconds") is not None:
            seconds = float(doc["seconds"])
            if not 0 < seconds <= MAX_WAIT:
                return "seconds: more than 0, at most %d" % MAX_WAIT
            doc["_due"] = time.monotonic() + seconds
        return None

    # -- HTTP API ----------------------------------------------------------------------------------------

    def handle_http(self, method, target, body, peer, server):
        """Answers one API request; returns a Reply."""
        raw_path, _, raw_query = target.partition(b"?")
        path = raw_path.decode("latin-1").lstrip("/")
        params = parse_query(raw_query)
        if method == "POST":
            for k, v in parse_query(body).items():
                params.setdefault(k, v)
        f = self.take_fault(path, server)
        wait = 0.0
        if f is not None:
            r = self.fault_reply(f, path)
            if r is not None:
                return r
            wait = max(0.0, min(float(f.get("seconds", 1)), MAX_WAIT))
        handler = ROUTES.get(path)
        if handler is None:
            r = Reply(b"", status=404)
        elif path == "client_saveDomainList.php" and method != "POST":
            r = Reply(b"", status=405)
        else:
            r = handler(self, params, peer)
        if f is not None:
            r.wait, r.fault = wait, "slow"
        return r

    def told_address(self, peer):
        with self.lock:
            return self.echo_address or peer

    def api_login(self, p, peer):
        user = pval(p, "user_name")
        passwd = urllib.parse.unquote_plus(p.get("passwd", b"").decode("latin-1"), encoding="latin-1")
        passwd = passwd.encode("latin-1")
        with self.lock:
            acct = self.find(user)
            if acct is None or not acct["active"]:
                return Reply(b"02")
            if passwd != wire(acct["password"]):
                return Reply(b"01")
            if acct["message"]:
                b64 = base64.b64encode(wire(acct["message"])).decode()
                return Reply(wire("07%ErrorToClientMsg:" + b64 + ";"))
            key, rand, sid = self.new_session_nolock(acct)
            values = "key=%s&randText=%s&NS=%s&sid=%s" % (key, rand, self.ns_value(acct), sid)
            code = "05" if acct["phone_verify"] else "00"
            return Reply(wire(code + values + "%" + self.domain_list_nolock(acct)))

    def api_domain_list(self, p, peer):
        with self.lock:
            acct = self.find(pval(p, "user_name"))
            if acct is None:
                return Reply(b"02")
            if not self.session_ok_nolock(acct, pval(p, "key"), pval(p, "randText")):
                return Reply(b"03")
            return Reply(wire("00" + self.domain_list_nolock(acct)))

    def api_save(self, p, peer):
        changed = []
        with self.lock:
            acct = self.find(pval(p, "user_name"))
            if acct is None:
                return Reply(b"02")
            if not self.session_ok_nolock(acct, pval(p, "key"), pval(p, "randText")):
                return Reply(b"03")
            if unwire(pval(p, "sid")) != self.sessions[acct["user"].lower()].get("sid"):
                return Reply(b"05")
            updates = []
            text = unwire(pval(p, "domain"))
            for group in text.split("#"):
                if not group:
                    continue
                pieces = group.split("|")
                zone = next((z for z in acct["zones"] if z["name"] == pieces[0].split(",")[0]), None)
                if zone is None or zone_expired(zone):
                    return Reply(b"03")
                for rec in pieces[1:]:
                    fields = rec.split(",")
                    if fields[0] == "expired":
                        continue
                    host = next((h for h in zone["hosts"] if h.get("host") == fields[0]), None)
                    if host is None or len(fields) < 2 or not is_ipv4(fields[1]):
                        return Reply(b"03")
                    updates.append((zone, host, fields[1]))
            if not updates:
                return Reply(b"03")
            for zone, host, addr in updates:
                if host.get("address") != addr:
                    host["address"] = addr
                    changed.append((full_name(host["host"], zone["name"]), addr))
        for name, addr in changed:
            self.publisher.schedule(name, addr)
        return Reply(b"00")

    def api_get_ip(self, p, peer):
        if "user_name" in p:
            with self.lock:
                acct = self.find(pval(p, "user_name"))
                if acct is None:
                    return Reply(b"02")
                if not self.session_ok_nolock(acct, pval(p, "key"), pval(p, "randText")):
                    return Reply(b"03")
        return Reply(wire("00" + self.told_address(peer)))

    def api_ipinfo(self, p, peer):
        """The address-info page: the visitor's address and its carrier, in GBK."""
        with self.lock:
            carrier = self.ipinfo_carrier
        page = ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gbk">'
                "<title>IP</title></head><body><center>您的IP是：[%s] 来自：%s</center></body></html>"
                % (self.told_address(peer), carrier))
        return Reply(wire(page))

    def _signed(self, p, *fields):
        return md5hex(*[pval(p, f) for f in fields], SALT) == unwire(pval(p, "MD5STR")).lower()

    def api_is_paid(self, p, peer):
        if not self._signed(p, "userName", "PassPhrase"):
            return Reply(b"Result:03")
        with self.lock:
            acct = self.find(pval(p, "userName"))
            if acct is None:
                return Reply(b"Result:02")
            # Digests cover the user name as the client sent it (login accepts it in any case).
            user = pval(p, "userName")
            phrase = unwire(pval(p, "PassPhrase")).lower()
            if phrase not in (md5hex(user, user), md5hex(user, wire(acct["password"]))):
                return Reply(b"Result:03")
            return Reply(b"Result:00" if acct["paid"] else b"Result:01")

    def api_group_type(self, p, peer):
        if not self._signed(p, "userName", "PassPhrase"):
            return Reply(b"Result:03")
        with self.lock:
            acct = self.find(pval(p, "userName"))
            if acct is None:
                return Reply(b"Result:02")
            digest = md5hex(wire(acct["password"])).encode()
            if unwire(pval(p, "PassPhrase")).lower() != md5hex(pval(p, "userName"), digest):
                return Reply(b"Result:01")
            return Reply(wire("Result:" + str(acct["group_type"])))

    def _names_nolock(self, p):
        names = [n for n in unwire(pval(p, "DomainNames")).split(",") if n]
        found = []
        for n in names:
            for acct in self.accounts.values():
                for zone in acct["zones"]:
                    for h in zone["hosts"]:
                        if full_name(h.get("host", ""), zone["name"]) == n or \
                                (h.get("host") == "NULL" and n == "NULL." + zone["name"]):
                            found.append((n, acct, h))
        return found

    def api_nat_domains(self, p, peer):
        with self.lock:
            entries = ["%s,%s" % (n, h.get("channel", acct["nat_channel"])) for n, acct, h in self._names_nolock(p)]
            return Reply(wire("APIResult;" + ";".join(entries)))

    def api_nat_map(self, p, peer):
        if md5hex(pval(p, "DomainNames"), SALT) != unwire(pval(p, "MD5STR")).lower():
            return Reply(b"Result:03")
        with self.lock:
            found = self._names_nolock(p)
            if not found:
                return Reply(b"Result:02")
            acct = found[0][1]
            entries = [",".join(str(x) for x in e) for e in acct["nat_map"]]
            return Reply(wire("Result:00" + ";".join(entries)))

    def api_yun_status(self, p, peer):
        with self.lock:
            acct = self.find(pval(p, "user_name"))
            if acct is None:
                doc = {"retcode": "1", "retmsg": "no such user", "info": None}
            else:
                doc = {"retcode": "0", "retmsg": "ok",
                       "info": {"clientdevid": str(acct["clientdevid"]),
                                "online": "true" if acct["online"] else "false"}}
        return Reply(wire(json.dumps(doc, ensure_ascii=False)), ctype="application/json")

    def api_set_channel(self, p, peer):
        if not self._signed(p, "username", "channel", "PassPhrase", "pType"):
            return Reply(b"Result:03")
        with self.lock:
            acct = self.find(pval(p, "username"))
            if acct is None:
                return Reply(b"Result:02")
            if unwire(pval(p, "PassPhrase")).lower() != md5hex(pval(p, "username"), wire(acct["password"])):
                return Reply(b"Result:01")
            try:
                channel = int(pval(p, "channel"))
            except ValueError:
                channel = 0
            if not 1 <= channel <= 4:
                return Reply(b"Result:03")
            acct["nat_channel"] = channel
            for zone in acct["zones"]:
                for h in zone["hosts"]:
                    if "channel" in h:
                        h["channel"] = channel
            return Reply(b"Result:00")

    def api_change_password(self, p, peer):
        # The page reads its query as a PHP form does: a raw '+' of the Base64 text arrives as a blank.
        passport = unwire(fval(p, "passport"))
        with self.lock:
            acct = self.accounts.get(passport.lower())
            if acct is None or passport != passport.lower():
                return Reply(b"02")
            if unwire(fval(p, "sn")).lower() != md5hex(wire(passport), wire(acct["password"])):
                return Reply(b"01")
            try:
                new = base64.b64decode(fval(p, "pwd"), validate=True).decode(WIRE)
            except (ValueError, UnicodeDecodeError):
                return Reply(b"03")
            if not new:
                return Reply(b"03")
            acct["password"] = new
            return Reply(b"00")

    # -- UDP echo ------------------------------------------------------------------------------------------

    def handle_echo(self, data, peer, server):
        """Answers one echo datagram; returns (reply bytes or None, wait seconds, fault name, stray bytes or
        None). A stray answer goes out first, from the echo of another address ("elsewhere" fault)."""
        f = self.take_fault("echo", server)
        text = data.split(b"\0", 1)[0]
        fields = text.split(b";")
        if f is not None and f.get("mode") == "elsewhere":
            told = str(f["reply"]) if "reply" in f else self.told_address(peer)
            genuine = None
            if f.get("genuine") and len(fields) == 3 and fields[0]:
                genuine = wire(self.told_address(peer)) + b"\0"
            return genuine, 0.0, "elsewhere", wire(told) + b"\0"
        reply, wait, fault = self._echo_reply(f, fields, peer)
        return reply, wait, fault, None

    def _echo_reply(self, f, fields, peer):
        wait = 0.0
        if f is not None:
            mode = f.get("mode", "close")
            if mode in ("close", "hang", "status"):
                return None, 0.0, mode
            if mode == "reply":
                return wire(str(f.get("reply", ""))) + b"\0", 0.0, mode
            if mode == "garbage":
                return bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(16, 256))), 0.0, mode
            if mode == "code":
                return wire(str(f.get("code", "99"))) + b"\0", 0.0, mode
            wait = max(0.0, min(float(f.get("seconds", 1)), MAX_WAIT))
        if len(fields) != 3 or not fields[0]:
            return None, 0.0, None
        return wire(self.told_address(peer)) + b"\0", wait, (f or {}).get("mode")

    # -- control -------------------------------------------------------------------------------------------

    def state(self):
        with self.lock:
            accounts = {}
            for name, acct in self.accounts.items():
                s = self.sessions.get(name, {})
                accounts[acct["user"]] = {
                    "rank": acct["rank"], "active": acct["active"], "paid": acct["paid"],
                    "phone_verify": acct["phone_verify"], "online": acct["online"],
                    "nat_channel": acct["nat_channel"], "group_type": acct["group_type"],
                    "password": acct["password"], "message": acct["message"],
                    "sid": s.get("sid"), "logins": s.get("logins", 0),
                    "keys": [k for k, _ in s.get("pairs", [])],
                    "zones": [{"name": z["name"], "expiry": z.get("expiry", ""), "expired": zone_expired(z),
                               "hosts": [dict(h) for h in z["hosts"]]} for z in acct["zones"]],
                }
            doc = {"accounts": accounts, "echo_address": self.echo_address, "ipinfo_carrier": self.ipinfo_carrier,
                   "faults": self.faults_view_nolock(),
                   "api": self.api_addrs, "web": self.web_addrs, "service_hosts": self.service_hosts()}
        doc["dns"] = self.publisher.snapshot()
        return doc

    def control(self, method, path, query, body):
        """Answers one control request; returns (status, JSON document)."""
        try:
            doc = json.loads(body.decode("utf-8")) if body.strip() else {}
        except ValueError as e:
            return 400, {"error": "bad JSON: %s" % e}
        if path == "/state" and method == "GET":
            return 200, self.state()
        if path == "/log" and method == "GET":
            q = urllib.parse.parse_qs(query)
            since = int(q.get("since", ["0"])[0])
            with self.lock:
                entries = [dict(e) for e in self.log if e["seq"] > since]
                return 200, {"next": self.log_seq, "entries": entries}
        if path == "/log" and method == "DELETE":
            with self.lock:
                self.log.clear()
            return 200, {"ok": True}
        if path == "/faults":
            if method == "POST":
                if not isinstance(doc, dict) or doc.get("mode") not in (
                        "close", "hang", "slow", "reply", "code", "message", "garbage", "status", "refuse",
                        "elsewhere"):
                    return 400, {"error": "a fault needs a known mode"}
                if doc["mode"] == "elsewhere" and doc.get("path") != "echo":
                    return 400, {"error": "the elsewhere fault is the echo's (path \"echo\")"}
                doc = {k: v for k, v in doc.items() if not k.startswith("_")}
                if doc["mode"] == "refuse":
                    error = self.check_refusal(doc)
                    if error:
                        return 400, {"error": error}
                if "count" in doc:
                    doc["count"] = int(doc["count"])
            with self.lock:
                if method == "POST":
                    self.faults.append(doc)
                elif method == "DELETE":
                    self.faults = []
            if method in ("POST", "DELETE"):
                # A refusal has closed (or a clearing has reopened) the listeners before the reply goes out.
                self.faults_changed()
            with self.lock:
                return 200, {"faults": self.faults_view_nolock()}
        if path == "/echo" and method == "POST":
            addr = doc.get("address") if isinstance(doc, dict) else None
            if addr is not None and not isinstance(addr, str):
                return 400, {"error": "address must be a text or null"}
            with self.lock:
                self.echo_address = addr or None
            return 200, {"echo_address": addr or None}
        if path == "/ipinfo":
            if method == "POST":
                carrier = doc.get("carrier") if isinstance(doc, dict) else None
                if not isinstance(carrier, str):
                    return 400, {"error": "carrier must be a text"}
                with self.lock:
                    self.ipinfo_carrier = carrier
            with self.lock:
                return 200, {"carrier": self.ipinfo_carrier}
        if path == "/dns":
            if method == "POST":
                with self.lock:
                    current = self.record_table_nolock()
                self.publisher.configure(doc.get("delay"), doc.get("stuck"), current)
            return 200, self.publisher.snapshot()
        if path.startswith("/accounts/") and method == "POST":
            name = urllib.parse.unquote(path[len("/accounts/"):]).lower()
            with self.lock:
                acct = self.accounts.get(name)
                if acct is None:
                    return 404, {"error": "no such account"}
                for k in doc:
                    if k in ("user", "zones"):
                        return 400, {"error": "%s cannot be changed" % k}
                acct.update(doc)
                self.resolve_tokens(acct)
            return 200, {"ok": True}
        if path == "/reset" and method == "POST":
            self.reset()
            return 200, {"ok": True}
        return 404, {"error": "unknown control request %s %s" % (method, path)}


ROUTES = {
    "client_login.php": Service.api_login,
    "client_getDomainList.php": Service.api_domain_list,
    "client_saveDomainList.php": Service.api_save,
    "client_getIP.php": Service.api_get_ip,
    "client_ipinfo.php": Service.api_ipinfo,
    "IsPaiedUser.php": Service.api_is_paid,
    "checkGroupType.php": Service.api_group_type,
    "client_getNatDomainList.php": Service.api_nat_domains,
    "client_getNatNoclientDomainList.php": Service.api_nat_map,
    "client_getNatYunclientDomainList.php": Service.api_nat_map,
    "client_getYunUserLoginStatus.php": Service.api_yun_status,
    "setNatDdnsChannel.php": Service.api_set_channel,
    "tandor_client/cpwd.php": Service.api_change_password,
}


# ---------------------------------------------------------------------------------------------------------
# Servers


def cut(text):
    return text if len(text) <= LOG_TEXT_CUT else text[:LOG_TEXT_CUT] + "..."


class ApiHandler(http.server.BaseHTTPRequestHandler):
    """One API request: read, ask the service, answer (or apply the fault)."""

    protocol_version = "HTTP/1.0"
    server_version = "refsvc"
    sys_version = ""
    timeout = 15

    def log_message(self, fmt, *args):
        pass

    def _serve(self, method):
        service = self.server.service
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length > MAX_BODY or length < 0:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        target = self.path.encode("latin-1", errors="replace")
        local = "%s:%d" % self.server.server_address[:2]
        peer = self.client_address[0]
        r = service.handle_http(method, target, body, peer, self.server.server_address[0])
        if r.wait:
            service.stop.wait(r.wait)
        # Logged before the reply goes out, so that a client that has its reply finds the entry.
        raw_path, _, raw_query = target.partition(b"?")
        params = parse_query(raw_query)
        service.add_log({
            "time": time.time(), "when": datetime.datetime.now().isoformat(timespec="milliseconds"),
            "proto": "http", "server": local, "client": "%s:%d" % self.client_address[:2], "method": method,
            "path": raw_path.decode("latin-1").lstrip("/"), "target": cut(unwire(target)),
            "query": {k: unwire(pval(params, k)) for k in params}, "body": cut(unwire(body)),
            "status": r.status if r.action == "reply" else 0,
            "reply": cut(unwire(r.body)) if r.action == "reply" else None, "fault": r.fault,
        })
        if r.action == "reply" and not service.stop.is_set():
            try:
                self.send_response(r.status)
                self.send_header("Content-Type", r.ctype + "; charset=gbk")
                self.send_header("Content-Length", str(len(r.body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(r.body)
            except OSError:
                pass
        else:
            self.close_connection = True

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """One control request (JSON in, JSON out)."""

    protocol_version = "HTTP/1.0"
    server_version = "refsvc-control"
    sys_version = ""
    timeout = 15

    def log_message(self, fmt, *args):
        pass

    def address_string(self):
        return "control"

    def _serve(self, method):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length > MAX_BODY or length < 0:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        try:
            status, doc = self.server.service.control(method, path, query, body)
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            status, doc = 400, {"error": str(e)}
        out = json.dumps(doc, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")


class ApiServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ThreadingUnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = super().get_request()
        return conn, ("control", 0)


class EchoServer:
    """The UDP address echo on one address: "user;key;randText" NUL -> the sender's address NUL."""

    def __init__(self, service, addr, port):
        self.service = service
        self.addr = addr
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind((addr, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.2)
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._run, name="echo-" + addr, daemon=True)

    def close(self):
        """Stops the thread, which closes the socket: once this returns, the port is closed."""
        self.closing.set()
        if self.thread.is_alive() and self.thread is not threading.current_thread():
            self.thread.join()
        self.sock.close()

    def _answer(self, reply, peer, wait):
        if wait:
            self.service.stop.wait(wait)
        if not self.service.stop.is_set():
            try:
                self.sock.sendto(reply, peer)
            except OSError:
                pass

    def _run(self):
        try:
            self._serve()
        finally:
            self.sock.close()

    def _serve(self):
        # A socket closed by another thread would stay bound until its receive returns; so the thread that
        # receives is the one that closes it.
        while not self.service.stop.is_set() and not self.closing.is_set():
            try:
                data, peer = self.sock.recvfrom(MAX_DATAGRAM + 1)
            except socket.timeout:
                continue
            except OSError:
                return
            reply, wait, fault, stray = self.service.handle_echo(data[:MAX_DATAGRAM], peer[0], self.addr)
            self.service.add_log({
                "time": time.time(), "when": datetime.datetime.now().isoformat(timespec="milliseconds"),
                "proto": "udp", "server": "%s:%d" % self.sock.getsockname(), "client": "%s:%d" % peer,
                "method": "ECHO", "path": "echo", "target": cut(unwire(data)), "query": {},
                "body": cut(unwire(data)), "status": 0, "reply": None if reply is None else cut(unwire(reply)),
                "fault": fault,
            })
            if stray is not None:
                other = self.service.listeners.other_echo(self.addr) if self.service.listeners else None
                if other is not None:
                    try:
                        other.sock.sendto(stray, peer)
                    except OSError:
                        pass
            if reply is not None:
                if wait:
                    threading.Thread(target=self._answer, args=(reply, peer, wait), daemon=True).start()
                else:
                    self._answer(reply, peer, 0.0)


class Listeners:
    """The API servers, web servers and echoes by address. The "refuse" fault closes all of an address's
    listeners, so that connections are refused and datagrams get "port unreachable", until it ends."""

    def __init__(self, service, api, port, web):
        self.service = service
        self.specs = collections.OrderedDict()  # address -> [("http" | "echo", port)]
        for addr in api:
            self.specs.setdefault(addr, []).extend([("http", port), ("echo", port)])
        for host, wport in web:
            self.specs.setdefault(host, []).append(("http", wport))
        self.open = {}  # address -> [(kind, server, thread)] while open
        # Held while sockets open and close (never together with the service's lock the other way round).
        self.lock = threading.Lock()
        self.wake = threading.Event()
        self.thread = threading.Thread(target=self._run, name="refusals", daemon=True)

    def addresses(self):
        return list(self.specs)

    def other_echo(self, addr):
        """An open echo of an address other than addr (the first in --api order), or None. Called from an
        echo's thread, so it takes no lock (reconcile joins echo threads with the lock held): a snapshot of
        the open listeners, whose sockets may close under the caller (sending then fails)."""
        for other, made in list(self.open.items()):
            if other == addr:
                continue
            for kind, server, _ in made:
                if kind == "echo":
                    return server
        return None

    def start(self):
        """Opens every listener (an address that cannot be bound raises OSError) and the expiry thread."""
        with self.lock:
            for addr in self.specs:
                self._open_nolock(addr)
        self.thread.start()

    def _open_nolock(self, addr):
        made = []
        try:
            for kind, port in self.specs[addr]:
                if kind == "echo":
                    e = EchoServer(self.service, addr, port)
                    made.append((kind, e, e.thread))
                else:
                    s = ApiServer((addr, port), ApiHandler)
                    s.service = self.service
                    t = threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2},
                                         name="http-%s:%d" % (addr, port), daemon=True)
                    made.append((kind, s, t))
        except OSError:
            for kind, server, _ in made:
                if kind == "echo":
                    server.close()
                else:
                    server.server_close()
            raise
        for _, _, t in made:
            t.start()
        self.open[addr] = made

    def _close_nolock(self, addr):
        for kind, server, _ in self.open.pop(addr, []):
            if kind == "echo":
                server.close()
            else:
                server.shutdown()
                server.server_close()

    def reconcile(self):
        """Closes the listeners of the refused addresses and reopens the others."""
        with self.lock:
            refused, _ = self.service.refused()
            for addr in self.specs:
                closed_now = "*" in refused or addr in refused
                if closed_now and addr in self.open:
                    self._close_nolock(addr)
                elif not closed_now and addr not in self.open and not self.service.stop.is_set():
                    try:
                        self._open_nolock(addr)
                    except OSError as e:
                        print("refsvc: cannot reopen %s (trying again): %s" % (addr, e), file=sys.stderr,
                              flush=True)
        self.wake.set()

    def _run(self):
        while not self.service.stop.is_set():
            _, due = self.service.refused()
            timeout = 1.0 if due is None else min(1.0, max(0.0, due - time.monotonic()))
            if self.wake.wait(timeout):
                self.wake.clear()
                continue
            self.reconcile()

    def close_all(self):
        with self.lock:
            for addr in list(self.open):
                self._close_nolock(addr)


# ---------------------------------------------------------------------------------------------------------
# Running


def serve(args):
    if args.dns:
        host, port = split_host_port(args.dns, 53)
        args.dns_addr, dns = host, (host, port)
    else:
        args.dns_addr, dns = None, None
    api = list(args.api or [])
    web = [split_host_port(w, WEB_PORT) for w in (args.web or [])]
    if not api and not web:
        print("refsvc: give at least one --api or --web address (see --help)", file=sys.stderr)
        return 2
    own_dir = args.state_dir is None
    work_dir = args.state_dir or tempfile.mkdtemp(prefix="refsvc-")
    os.makedirs(work_dir, exist_ok=True)
    publisher = Publisher(work_dir, dns, args.dnsmasq)
    publisher.delay = publisher.default_delay = max(0.0, min(args.dns_delay, MAX_WAIT))
    service = None
    listeners = None
    servers = []
    started = []
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    rc = 0
    try:
        service = Service(args.accounts, args, api, [h for h, _ in web], publisher)
        with service.lock:
            table = service.dns_table_nolock()
        publisher.start(table)  # before any thread of ours: it forks dnsmasq
        listeners = Listeners(service, api, args.port, web)
        listeners.start()
        service.listeners = listeners
        if args.control.startswith("unix:"):
            path = args.control[5:]
            if os.path.exists(path):
                os.unlink(path)
            ctl = ThreadingUnixHTTPServer(path, ControlHandler)
            control_text = "unix:" + path
        else:
            chost, cport = split_host_port(args.control, 0)
            ctl = ApiServer((chost, cport), ControlHandler)
            control_text = "%s:%d" % ctl.server_address[:2]
        ctl.service = service
        servers.append(ctl)
        for s in servers:
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
            started.append(s)
        ready = {"ready": True, "pid": os.getpid(), "control": control_text, "api": api,
                 "web": ["%s:%d" % w for w in web], "port": args.port,
                 "dns": None if dns is None else "%s:%d" % dns, "state_dir": work_dir}
        line = json.dumps(ready)
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(line + "\n")
            os.replace(tmp, args.ready_file)
        print(line, flush=True)
        owner_start = process_start_time(args.owner_pid) if args.owner_pid else None
        while not stop.wait(0.5):
            if args.owner_pid and process_start_time(args.owner_pid) != owner_start:
                break
    except (OSError, RuntimeError, ValueError, KeyError) as e:
        print("refsvc: %s" % e, file=sys.stderr)
        rc = 1
    finally:
        if service is not None:
            service.stop.set()
        for s in started:
            s.shutdown()
        for s in servers:
            s.server_close()
        if listeners is not None:
            listeners.close_all()
        publisher.stop()
        if args.control.startswith("unix:") and os.path.exists(args.control[5:]):
            os.unlink(args.control[5:])
        if own_dir:
            shutil.rmtree(work_dir, ignore_errors=True)
    return rc


def probe(argv):
    p = argparse.ArgumentParser(prog="refsvc probe", description="client-side checks against the service")
    sub = p.add_subparsers(dest="kind", required=True)
    h = sub.add_parser("http")
    h.add_argument("url")
    h.add_argument("--data", help="POST this body")
    h.add_argument("--unix", help="connect to this Unix socket")
    h.add_argument("--method", help="GET, POST or DELETE")
    h.add_argument("--timeout", type=float, default=5.0)
    e = sub.add_parser("echo")
    e.add_argument("server")
    e.add_argument("text")
    e.add_argument("--timeout", type=float, default=3.0)
    d = sub.add_parser("dns")
    d.add_argument("server")
    d.add_argument("name")
    d.add_argument("--timeout", type=float, default=2.0)
    a = p.parse_args(argv)
    if a.kind == "http":
        import http.client
        u = urllib.parse.urlsplit(a.url)
        target = (u.path or "/") + ("?" + u.query if u.query else "")
        if a.unix:
            conn = http.client.HTTPConnection("localhost", timeout=a.timeout)
            conn.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.sock.settimeout(a.timeout)
            conn.sock.connect(a.unix)
        else:
            conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=a.timeout)
        method = a.method or ("POST" if a.data is not None else "GET")
        body = wire(a.data) if a.data is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
        try:
            conn.request(method, target.encode(WIRE).decode("latin-1"), body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        except OSError as ex:
            print("no reply: %s" % ex, file=sys.stderr)
            return 1
        text = data.decode("utf-8") if a.unix else unwire(data)
        print(text)
        return 0 if resp.status == 200 else 1
    if a.kind == "echo":
        host, port = split_host_port(a.server, API_PORT)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(a.timeout)
            try:
                s.connect((host, port))
                s.send(wire(a.text) + b"\0")
                data = s.recv(MAX_DATAGRAM)
            except OSError as ex:
                print("no reply: %s" % ex, file=sys.stderr)
                return 1
        print(unwire(data.split(b"\0", 1)[0]))
        return 0
    host, port = split_host_port(a.server, 53)
    r = dns_query(host, port, a.name, timeout=a.timeout)
    if r is None:
        print("no answer", file=sys.stderr)
        return 1
    rcode, addrs = r
    print(" ".join(addrs) if addrs else ("NXDOMAIN" if rcode == 3 else "no address"))
    return 0 if addrs else 1


def main(argv):
    if argv and argv[0] == "probe":
        return probe(argv[1:])
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(prog="refsvc", description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter,
                                usage="refsvc [options] | refsvc probe ...")
    p.add_argument("--api", action="append", metavar="ADDR", help="API and echo address (repeatable)")
    p.add_argument("--web", action="append", metavar="ADDR[:PORT]", help="web host address (repeatable)")
    p.add_argument("--port", type=int, default=API_PORT, help="API and echo port (default 5353)")
    p.add_argument("--dns", metavar="ADDR[:PORT]", help="run the DNS server there")
    p.add_argument("--control", default="127.0.0.1:0", metavar="ADDR:PORT|unix:PATH", help="control interface")
    p.add_argument("--accounts", default=os.path.join(here, "accounts.json"), help="accounts file (JSON)")
    p.add_argument("--host", action="append", metavar="NAME=ADDR[,ADDR]", help="extra service host name")
    p.add_argument("--no-default-hosts", action="store_true", help="leave out the built-in host names")
    p.add_argument("--ns", help="NS login value (default: the DNS address)")
    p.add_argument("--dns-delay", type=float, default=0.0, metavar="SECONDS",
                   help="publication delay after an accepted submission (default 0)")
    p.add_argument("--state-dir", help="folder for the hosts file and dnsmasq's log (default: a temporary one)")
    p.add_argument("--ready-file", help="write the ready line here as well")
    p.add_argument("--owner-pid", type=int, help="stop when this process is gone")
    p.add_argument("--dnsmasq", default=shutil.which("dnsmasq", path="/usr/sbin:/usr/bin:/sbin:/bin") or "dnsmasq",
                   help="dnsmasq program")
    p.add_argument("--tag", help="a name that identifies this instance in process lists")
    return serve(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
