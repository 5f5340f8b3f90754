#!/usr/bin/env python3
"""Attacks of a hostile peer at `kestrum-ua serve`, on loopback only.

usage: attacks.py KESTRUM_UA [NAME ...]

Each attack starts its own agent on a free port and, while it runs, a
well-behaved client keeps asking OPTIONS over UDP (retransmitting as RFC 3261
17.1.2.2 does: after 0.5, 1 and 2 s) and expects 200 every time; within a few
seconds after the attack it must be answered at its first try. For every agent
the script checks the resident memory against RSS_BOUND_KB, the open
descriptors against FD_BOUND, that SIGTERM ends it within 3 s and that it exits
cleanly (no block left, no sanitizer report). Prints the figures of each attack.
NAME selects attacks (default: all).
"""
import hashlib
import os
import random
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

from ports import start_failed, start_serve

HOST = "127.0.0.1"
# Bound of the agent's resident memory: 2 x 8 MiB of queued messages per stack (parsed: about four
# times that), 128 connections x (96 KiB message + 256 KiB output queue), the tables, the dialogs.
RSS_BOUND_KB = 256 * 1024
FD_BOUND = 128 + 16  # the connection cap, plus UDP, listener, wake pipe, stdio and the pcap/log slack
STOP_SECONDS = 3.0
# Under AddressSanitizer freed memory waits in its quarantine (256 MiB by default) before reuse.
ASAN_QUARANTINE_KB = 256 * 1024


def request(method, port, n, via=None, cseq_method=None, version="SIP/2.0", uri=None, extra="", body="",
            call_id=None):
    via = via or f"SIP/2.0/UDP {HOST}:9"
    uri = uri or f"sip:ua@{HOST}:{port}"
    call_id = call_id or f"atk-{n}@{HOST}"
    return (f"{method} {uri} {version}\r\nVia: {via};branch=z9hG4bK-a{n}\r\n"
            f"From: <sip:h@{HOST}>;tag=h{n}\r\nTo: <sip:ua@{HOST}>\r\n"
            f"Call-ID: {call_id}\r\nCSeq: 1 {cseq_method or method}\r\nMax-Forwards: 70\r\n"
            f"{extra}Content-Length: {len(body)}\r\n\r\n{body}").encode()


def status(data):
    m = re.match(rb"SIP/2.0 (\d{3})", data or b"")
    return int(m.group(1)) if m else 0


class Agent:
    def __init__(self, ua, stacks=1, extra=()):
        with open(ua, "rb") as f:
            self.asan = b"__asan_init" in f.read()
        self.rss_max = 0
        self.fd_max = 0
        self._stop = threading.Event()
        self.proc, self.port = start_serve(ua, HOST, "--stacks", str(stacks), "--max-seconds", "900", *extra)
        if not self.port or not self._answers():
            start_failed(self.proc, "attacks", self.port)
        self.rss_start = self.rss()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def _answers(self):
        """Waits up to 4 s for the freshly started agent to answer OPTIONS; False if it exits first."""
        probe = Legit(self.port)
        try:
            for _ in range(40):
                time.sleep(0.1)
                if self.proc.poll() is not None:
                    return False
                if probe.options(retransmit=False) == 200:
                    return True
            return False
        finally:
            probe.sock.close()

    def rss(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            return 0

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return 0

    def holds_tcp(self, peer_port):
        """Whether one of the agent's descriptors is a TCP connection from its port to peer_port."""
        inodes = set()
        try:
            for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            return False
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                local, remote, inode = cols[1], cols[2], cols[9]
                if (int(local.rsplit(":", 1)[1], 16) == self.port and
                        int(remote.rsplit(":", 1)[1], 16) == peer_port and inode in inodes):
                    return True
        return False

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def _sample(self):
        while not self._stop.is_set():
            self.rss_max = max(self.rss_max, self.rss())
            self.fd_max = max(self.fd_max, self.fds())
            time.sleep(0.1)

    def stop(self, failures, name):
        self._stop.set()
        self._sampler.join()
        if self.proc.poll() is not None:
            failures.append(f"{name}: the agent died ({self.proc.returncode})")
            _, err = self.proc.communicate()
            print(err[-2000:])
            return 0.0
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        took = time.monotonic() - t0
        if took > STOP_SECONDS:
            failures.append(f"{name}: SIGTERM took {took:.1f} s")
        if self.proc.returncode != 0 or "still allocated" in err or "ERROR: AddressSanitizer" in err or \
                "runtime error" in err or "LeakSanitizer" in err or "ThreadSanitizer" in err:
            failures.append(f"{name}: agent exit {self.proc.returncode}: {err.strip()[-600:]}")
        bound = RSS_BOUND_KB + (ASAN_QUARANTINE_KB if self.asan else 0)
        if self.rss_max > bound:
            failures.append(f"{name}: VmRSS {self.rss_max} kB beyond {bound} kB")
        if self.fd_max > FD_BOUND:
            failures.append(f"{name}: {self.fd_max} descriptors open, beyond {FD_BOUND}")
        self.counters = out.strip().splitlines()[-1] if out.strip() else ""
        return took


def _retransmit_waits(t1=0.5, t2=4.0):
    """The waits after each try of a non-INVITE request over UDP: Timer E from T1 up to T2, Timer F 64*T1."""
    waits, wait, left = [], t1, 64 * t1
    while left > 0:
        waits.append(min(wait, left))
        left -= waits[-1]
        wait = min(2 * wait, t2)
    return waits


RETRANSMIT_WAITS = _retransmit_waits()


class Legit:
    """The well-behaved UDP client: OPTIONS with its own Call-ID each time."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.n = 0
        self.sends = 0  # the tries the last request took

    def ask(self, data, retransmit=True):
        # A UAC's retransmissions (RFC 3261 17.1.2.2): T1 doubling up to T2, until Timer F (64*T1)
        # ends the transaction. Under a flood that fills the agent's socket the kernel drops
        # datagrams whoever sent them (at two cores, with the flooders on the same cores, about
        # half of them), so a try can be lost before the agent could read it.
        waits = RETRANSMIT_WAITS if retransmit else [2.0]
        self.sends = 0
        for w in waits:
            self.sock.sendto(data, (HOST, self.port))
            self.sends += 1
            end = time.monotonic() + w
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.sock.settimeout(left)
                try:
                    reply = self.sock.recv(65535)
                except socket.timeout:
                    break
                if b"z9hG4bK-a" + data.split(b"branch=z9hG4bK-a", 1)[1].split(b"\r\n", 1)[0] in reply:
                    return status(reply)
        return 0

    def options(self, retransmit=True, **kw):
        self.n += 1
        me = self.sock.getsockname()[1]
        tag = f"legit{self.n}-{random.getrandbits(32)}"
        return self.ask(request("OPTIONS", self.port, tag, via=f"SIP/2.0/UDP {HOST}:{me}", **kw), retransmit)


class Prober(threading.Thread):
    """Asks OPTIONS every interval while an attack runs; collects the codes."""

    def __init__(self, port, interval=0.3):
        super().__init__(daemon=True)
        self.legit = Legit(port)
        self.interval = interval
        self.codes = []
        self.sends = []  # the tries each OPTIONS took
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.codes.append(self.legit.options())
            self.sends.append(self.legit.sends)
            time.sleep(self.interval)

    def finish(self):
        self.halt.set()
        self.join()
        return self.codes


def check_legit(name, codes, failures, allowed=(200,)):
    bad = [c for c in codes if c not in allowed]
    if not codes or bad:
        failures.append(f"{name}: well-behaved OPTIONS during the attack answered {sorted(set(bad)) or 'never'} "
                        f"({len(bad)} of {len(codes)})")


def check_after(name, port, failures, within=5.0):
    """The first try of a fresh client is answered 200 within `within` seconds after the attack."""
    legit = Legit(port)
    t0 = time.monotonic()
    while time.monotonic() - t0 < within:
        if legit.options(retransmit=False) == 200:
            return time.monotonic() - t0
    failures.append(f"{name}: no 200 within {within} s after the attack")
    return None


def tcp_options(port, n, timeout=3.0):
    """One OPTIONS on a new TCP connection: the status code, 0 when refused or unanswered."""
    try:
        c = socket.create_connection((HOST, port), timeout=timeout)
    except OSError:
        return 0
    try:
        me = c.getsockname()[1]
        c.sendall(request("OPTIONS", port, f"tcp{n}-{random.getrandbits(32)}", via=f"SIP/2.0/TCP {HOST}:{me}"))
        c.settimeout(timeout)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        return status(data)
    except OSError:
        return 0
    finally:
        c.close()


def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


# ---- the attacks -------------------------------------------------------------------------------

RFC4475 = {  # RFC 4475 3.1.2.15, 3.1.2.16 and 3.1.2.13
    "mismatch01": ("OPTIONS sip:user@example.com SIP/2.0\r\nTo: sip:j.user@example.com\r\n"
                   "From: sip:caller@example.net;tag=34525\r\nMax-Forwards: 6\r\n"
                   "Call-ID: mismatch01.dj0234sxdfl3\r\nCSeq: 8 INVITE\r\n"
                   "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bKkdjuw\r\nl: 0\r\n\r\n"),
    "mismatch02": ("NEWMETHOD sip:user@example.com SIP/2.0\r\nTo: sip:j.user@example.com\r\n"
                   "From: sip:caller@example.net;tag=34525\r\nMax-Forwards: 6\r\n"
                   "Call-ID: mismatch02.dj0234sxdfl3\r\nCSeq: 8 INVITE\r\nContact: <sip:caller@host.example.net>\r\n"
                   "Via: SIP/2.0/UDP host.example.net;branch=z9hG4bKkdjuw\r\nContent-Type: application/sdp\r\n"
                   "l: 138\r\n\r\nv=0\r\no=mhandley 29739 7272939 IN IP4 192.0.2.1\r\nc=IN IP4 192.0.2.1\r\n"
                   "m=audio 49217 RTP/AVP 0 12\r\nm=video 3227 RTP/AVP 31\r\na=rtpmap:31 LPC\r\n"),
    "badvers": ("OPTIONS sip:t.watson@example.org SIP/7.0\r\n"
                "Via:     SIP/7.0/UDP c.example.com;branch=z9hG4bKkdjuw\r\nMax-Forwards:     70\r\n"
                "From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\r\n"
                "To:      T. Watson <sip:t.watson@example.org>\r\nCall-ID: badvers.31415@c.example.com\r\n"
                "CSeq:    1 OPTIONS\r\nl: 0\r\n\r\n"),
}


def rfc4475_message(name):
    """The message from tests/data/rfc4475 when the tree has it, else the inline copy."""
    path = os.path.join(os.path.dirname(__file__), "..", "data", "rfc4475", name + ".dat")
    if os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    return RFC4475[name].encode()


def attack_mismatch(ua, failures):
    """RFC 4475 mismatch01/02 and badvers refused; 6000 mismatched requests hold no slot."""
    a = Agent(ua)
    got = {}
    for name, want in (("mismatch01", 400), ("mismatch02", 400), ("badvers", 505)):
        # Their Vias name hosts of example.com: sent over TCP, the answer comes back on the connection.
        c = socket.create_connection((HOST, a.port), timeout=3)
        c.sendall(rfc4475_message(name))
        c.settimeout(3)
        try:
            got[name] = status(c.recv(65535))
        except OSError:
            got[name] = 0
        c.close()
        if got[name] != want:
            failures.append(f"mismatch: {name} answered {got[name]}, expected {want}")
    prober = Prober(a.port)
    prober.start()
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind((HOST, 0))
    me = raw.getsockname()[1]
    t0 = time.monotonic()
    for i in range(6000):
        m, c = ("OPTIONS", "INVITE") if i % 2 else ("INVITE", "OPTIONS")
        raw.sendto(request(m, a.port, f"mm{i}", via=f"SIP/2.0/UDP {HOST}:{me}", cseq_method=c), (HOST, a.port))
    sent_in = time.monotonic() - t0
    answered400 = 0
    raw.settimeout(1.0)
    try:
        while True:
            answered400 += status(raw.recv(65535)) == 400
    except socket.timeout:
        pass
    check_legit("mismatch", prober.finish(), failures)
    # Both server tables must still have room: a legitimate INVITE is answered, not refused with 503.
    legit = Legit(a.port)
    invite = legit.ask(request("INVITE", a.port, "inv-after", via=f"SIP/2.0/UDP {HOST}:{legit.sock.getsockname()[1]}"))
    if invite in (0, 503):
        failures.append(f"mismatch: a legitimate INVITE after the flood answered {invite}")
    took = a.stop(failures, "mismatch")
    print(f"mismatch: {got}; 6000 mismatched requests in {sent_in:.2f} s, {answered400} answered 400; "
          f"INVITE after: {invite}; RSS {a.rss_start}->{a.rss_max} kB; stop {took:.2f} s")


def attack_tcp_via_full_listener(ua, failures):
    """Datagrams whose Via names a TCP listener with a full accept queue: the worker never waits."""
    a = Agent(ua)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind((HOST, 0))
    lst.listen(0)
    lport = lst.getsockname()[1]
    fillers = []
    for _ in range(4):
        f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        f.setblocking(False)
        try:
            f.connect((HOST, lport))
        except BlockingIOError:
            pass
        fillers.append(f)
    prober = Prober(a.port, interval=0.2)
    prober.start()
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(50):
        raw.sendto(request("OPTIONS", a.port, f"full{i}", via=f"SIP/2.0/TCP {HOST}:{lport}"), (HOST, a.port))
        time.sleep(0.02)
    time.sleep(2)
    check_legit("tcp-via-full-listener", prober.finish(), failures)
    took = a.stop(failures, "tcp-via-full-listener")  # while connects are still pending
    print(f"tcp-via-full-listener: 50 responses due on a listener that never accepts; legit answered 200 "
          f"throughout; SIGTERM with connects pending: {took:.2f} s; fds max {a.fd_max}")
    for f in fillers:
        f.close()
    lst.close()


def attack_pipeline_no_read(ua, failures):
    """A TCP client pipelines thousands of requests and never reads: the agent's worker never stalls."""
    a = Agent(ua)
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.connect((HOST, a.port))
    me = c.getsockname()[1]
    # The agent's end of this connection is what must go: see it first, so its absence later means something.
    seen = False
    for _ in range(40):
        seen = a.holds_tcp(me)
        if seen:
            break
        time.sleep(0.05)
    if not seen:
        failures.append("pipeline-no-read: the agent's end of the connection was never seen")
    prober = Prober(a.port, interval=0.2)
    prober.start()
    c.settimeout(5)
    sent = 0
    t0 = time.monotonic()
    vias = "".join(f"Via: SIP/2.0/TCP proxy{k}.example.com;branch=z9hG4bK-p{k}\r\n" for k in range(120))
    try:
        # 2500 requests (under the table's 3000 slots) whose 120 Vias make each response about 9 KB: more than
        # the kernel's socket buffers hold.
        for i in range(2500):
            c.sendall(request("OPTIONS", a.port, f"pipe{i}", via=f"SIP/2.0/TCP {HOST}:{me}", extra=vias))
            sent += 1
    except OSError:
        pass
    # The connection is closed once its output queue overflows or stops draining (5 s).
    closed_after = None
    c.setblocking(False)
    while time.monotonic() - t0 < 30 and closed_after is None:
        time.sleep(0.5)
        if not a.holds_tcp(me):
            closed_after = time.monotonic() - t0
    tcp_ok = tcp_options(a.port, 1)
    check_legit("pipeline-no-read", prober.finish(), failures, allowed=(200,))
    if closed_after is None:
        failures.append("pipeline-no-read: the agent kept the connection of a client that never reads")
    if tcp_ok != 200:
        failures.append(f"pipeline-no-read: a TCP client after the attack got {tcp_ok}")
    c.close()
    took = a.stop(failures, "pipeline-no-read")
    print(f"pipeline-no-read: {sent} requests pipelined, connection closed after "
          f"{closed_after if closed_after is None else round(closed_after, 1)} s; TCP OPTIONS after: {tcp_ok}; "
          f"RSS {a.rss_start}->{a.rss_max} kB; stop {took:.2f} s")


def _flood(port, seconds, seed):
    rng = random.Random(seed)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((HOST, 0))
    me = s.getsockname()[1]
    retrans = request("OPTIONS", port, f"re{seed}", via=f"SIP/2.0/UDP {HOST}:{me}")
    mism = [request("OPTIONS", port, f"fm{seed}-{i}", via=f"SIP/2.0/UDP {HOST}:{me}", cseq_method="INVITE")
            for i in range(200)]
    junk = [os.urandom(rng.randint(1, 1400)) for _ in range(50)]
    big = request("MESSAGE", port, f"big{seed}", via=f"SIP/2.0/UDP {HOST}:{me}", body="x" * 60000)
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        for _ in range(200):
            k = n % 10
            data = retrans if k < 4 else mism[n % 200] if k < 7 else junk[n % 50] if k < 9 else big
            try:
                s.sendto(data, (HOST, port))
            except OSError:
                pass
            n += 1
    os._exit(0)


def attack_udp_flood(ua, failures, seconds=8, senders=2):
    """A UDP flood from several sockets: the intake is bounded and the legitimate client still served."""
    a = Agent(ua)
    prober = Prober(a.port, interval=0.3)
    prober.start()
    pids = []
    for k in range(senders):
        pid = os.fork()
        if pid == 0:
            _flood(a.port, seconds, k)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)
    rss_flood = a.rss_max
    codes = prober.finish()
    check_legit("udp-flood", codes, failures)
    after = check_after("udp-flood", a.port, failures)
    time.sleep(3)
    rss_end = a.rss()
    took = a.stop(failures, "udp-flood")
    tries = {n: prober.sends.count(n) for n in sorted(set(prober.sends))}
    print(f"udp-flood: {senders} senders x {seconds} s; legit {codes.count(200)}/{len(codes)} answered 200 during "
          f"(OPTIONS by tries: {tries}); "
          f"first 200 after {after and round(after, 2)} s; RSS {a.rss_start} kB start, {rss_flood} kB max, "
          f"{rss_end} kB 3 s after; stop {took:.2f} s; {a.counters}")


def attack_invite_no_ack(ua, failures):
    """INVITEs answered and never ACKed: the dialogs stay under the cap, a clear 486 beyond it."""
    a = Agent(ua)
    prober = Prober(a.port)
    prober.start()
    socks = []
    for _ in range(16):  # one sender may hold only a share of the intake queue
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((HOST, 0))
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        socks.append(s)
    sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    rounds = []

    def collect(finals, seconds, rnd, until=None):
        # until: stop early once that many INVITEs of the round have their final answer. The agent
        # retransmits its 200s and 486s (RFC 3261 13.3.1.4, 17.2.1), so a slow or lossy moment ends
        # in a late answer, not a missing one: waiting for all of them (bounded) keeps the count exact.
        end = time.monotonic() + seconds
        while time.monotonic() < end and (until is None or len(finals) < until):
            r, _, _ = select.select(socks, [], [], 0.1)
            for s in r:
                try:
                    while True:
                        data = s.recv(65535)
                        code = status(data)
                        m = re.search(rb"Call-ID: (\S+)", data)
                        if code >= 200 and m and m.group(1).startswith(b"atk-noack%d-" % rnd):
                            finals[m.group(1)] = code
                except BlockingIOError:
                    pass

    for r in range(2):
        finals = {}
        for i in range(2100):
            s = socks[i % 16]
            s.sendto(request("INVITE", a.port, f"noack{r}-{i}", via=f"SIP/2.0/UDP {HOST}:{s.getsockname()[1]}",
                             extra="Content-Type: application/sdp\r\nContact: <sip:h@127.0.0.1:9>\r\n", body=sdp),
                     (HOST, a.port))
            if i % 100 == 99:
                collect(finals, 0.02, r)
        collect(finals, 15.0, r, until=2100)
        # Refused: 486 beyond the dialog cap, 503 once the INVITE table (3000 slots, until timer H) is full.
        rounds.append((sum(1 for c in finals.values() if c == 200), sum(1 for c in finals.values() if c in (486, 503)),
                       a.rss()))
    check_legit("invite-no-ack", prober.finish(), failures)
    # Under the retransmissions of 2000 unACKed 200s a few refusals may be lost (UDP); no dialog beyond the cap.
    if rounds[0][0] != 2000 or rounds[0][1] < 90 or rounds[1][0] != 0 or rounds[1][1] < 1900:
        failures.append(f"invite-no-ack: answered/refused per round {rounds}, expected at most 2000 dialogs")
    took = a.stop(failures, "invite-no-ack")
    print(f"invite-no-ack: per round of 2100 INVITEs (answered 200, refused 486/503, VmRSS kB): {rounds}; "
          f"stop {took:.2f} s")


def attack_slowloris(ua, failures, seconds=14):
    """128 connections trickling one byte a second: closed by the header deadline, clients get in."""
    a = Agent(ua)
    stop = threading.Event()
    closed = [0]

    def attacker():
        conns = []
        while not stop.is_set():
            while len(conns) < 128 and not stop.is_set():
                try:
                    c = socket.create_connection((HOST, a.port), timeout=1)
                    c.setblocking(False)
                    conns.append(c)
                except OSError:
                    break
            for c in list(conns):
                try:
                    c.send(b"O")
                except OSError:
                    closed[0] += 1
                    conns.remove(c)
                    c.close()
            time.sleep(1.0)
        for c in conns:
            c.close()

    t = threading.Thread(target=attacker, daemon=True)
    t.start()
    time.sleep(2)
    waits = []
    t_end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < t_end:
        t0 = time.monotonic()
        while time.monotonic() - t0 < 10:
            n += 1
            if tcp_options(a.port, n, timeout=2) == 200:
                waits.append(time.monotonic() - t0)
                break
            time.sleep(0.2)
        else:
            waits.append(None)
        time.sleep(0.5)
    stop.set()
    t.join()
    if not waits or None in waits:
        failures.append(f"slowloris: a legitimate TCP client was kept out for 10 s ({waits})")
    if closed[0] == 0:
        failures.append("slowloris: no trickling connection was closed")
    took = a.stop(failures, "slowloris")
    got = [w for w in waits if w is not None]
    print(f"slowloris: {len(got)}/{len(waits)} TCP clients answered, longest wait {max(got) if got else 0:.2f} s; "
          f"{closed[0]} trickling connections closed by the agent; fds max {a.fd_max}; stop {took:.2f} s")


def attack_outbound(ua, failures):
    """300 datagrams naming 300 TCP listeners: outbound connections stay under the cap, clients get in."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    a = Agent(ua)
    listeners = []
    for _ in range(300):
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.bind((HOST, 0))
        lst.listen(16)
        listeners.append(lst)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i, lst in enumerate(listeners):
        raw.sendto(request("OPTIONS", a.port, f"out{i}", via=f"SIP/2.0/TCP {HOST}:{lst.getsockname()[1]}"),
                   (HOST, a.port))
    time.sleep(2)
    fds = a.fds()
    codes = [tcp_options(a.port, i) for i in range(10)]
    if any(c != 200 for c in codes):
        failures.append(f"outbound: TCP clients after 300 outbound connections answered {codes}")
    if fds > FD_BOUND:
        failures.append(f"outbound: {fds} descriptors open")
    took = a.stop(failures, "outbound")
    for lst in listeners:
        lst.close()
    print(f"outbound: 300 responses to 300 TCP listeners; agent descriptors {fds} (max {a.fd_max}); "
          f"TCP clients after: {codes.count(200)}/10 answered 200; stop {took:.2f} s")


def attack_trickle(ua, failures, seconds=8):
    """120 connections trickling short header lines one byte at a time: little CPU, clients served."""
    a = Agent(ua)
    prober = Prober(a.port)
    prober.start()
    conns = []
    for _ in range(120):
        c = socket.create_connection((HOST, a.port), timeout=2)
        c.setblocking(False)
        c.sendall(b"OPTIONS sip:ua@127.0.0.1 SIP/2.0\r\n")
        conns.append(c)
    line = b"X-A: b\r\n"
    cpu0, t0 = a.cpu_seconds(), time.monotonic()
    k = 0
    while time.monotonic() - t0 < seconds:
        for c in list(conns):
            try:
                c.send(line[k % len(line):k % len(line) + 1])
            except OSError:
                conns.remove(c)
        k += 1
        time.sleep(0.002)
    cpu = (a.cpu_seconds() - cpu0) / (time.monotonic() - t0)
    check_legit("trickle", prober.finish(), failures)
    tcp_ok = tcp_options(a.port, 1)
    if tcp_ok != 200:
        failures.append(f"trickle: a TCP client answered {tcp_ok}")
    for c in conns:
        c.close()
    took = a.stop(failures, "trickle")
    print(f"trickle: 120 connections, {k} bytes each over {seconds} s; agent CPU {cpu * 100:.0f} % of a core; "
          f"{120 - len(conns)} closed by the header deadline; stop {took:.2f} s")


def attack_conn_race(ua, failures):
    """8 stacks open connections to 20 peers at once: every response reaches the peer it names."""
    a = Agent(ua, stacks=8)
    listeners = []
    for _ in range(20):
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.bind((HOST, 0))
        lst.listen(64)
        lst.setblocking(False)
        listeners.append(lst)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for n in range(1500):
        i = n % 20
        raw.sendto(request("OPTIONS", a.port, f"race{n}", via=f"SIP/2.0/TCP {HOST}:{listeners[i].getsockname()[1]}",
                           call_id=f"race-{i}-{n}"), (HOST, a.port))
    conns = {}  # socket -> listener index
    bufs = {}
    right = wrong = 0
    # Until every response arrived (a busy machine may take longer than the usual second), 20 s at most.
    end = time.monotonic() + 20
    while time.monotonic() < end and right + wrong < 1500:
        r, _, _ = select.select(listeners + list(conns), [], [], 0.2)
        for s in r:
            if s in listeners:
                c, _ = s.accept()
                conns[c] = listeners.index(s)
                bufs[c] = b""
                continue
            data = s.recv(65536)
            if not data:
                del conns[s]
                continue
            bufs[s] += data
            for m in re.finditer(rb"Call-ID: race-(\d+)-\d+", bufs[s]):
                if int(m.group(1)) == conns[s]:
                    right += 1
                else:
                    wrong += 1
            bufs[s] = bufs[s][bufs[s].rfind(b"Call-ID:") + 8:] if b"Call-ID:" in bufs[s] else bufs[s]
    if wrong:
        failures.append(f"conn-race: {wrong} responses reached the wrong peer")
    if right < 1400:
        failures.append(f"conn-race: only {right} of 1500 responses arrived")
    took = a.stop(failures, "conn-race")
    print(f"conn-race: 1500 responses over connections opened by 8 stacks to 20 peers: {right} right, "
          f"{wrong} wrong; stop {took:.2f} s")


def attack_aimed(ua, failures):
    """Call-IDs chosen to land on one stack under an unkeyed hash: the keyed routing spreads them."""
    a = Agent(ua, stacks=8)
    aimed = []
    n = 0
    while len(aimed) < 3300:  # more than one stack's 3000 slots
        cid = f"aim{n}"
        if fnv1a(f"{cid}@{HOST}") % 8 == 0:
            aimed.append(cid)
        n += 1
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw.bind((HOST, 0))
    for k, cid in enumerate(aimed):
        raw.sendto(request("OPTIONS", a.port, f"aim{k}", via=f"SIP/2.0/UDP {HOST}:{raw.getsockname()[1]}",
                           call_id=f"{cid}@{HOST}"), (HOST, a.port))
        if k % 300 == 0:
            time.sleep(0.05)
    time.sleep(1)
    legit = Legit(a.port)
    codes = [legit.options() for _ in range(60)]
    if any(c != 200 for c in codes):
        failures.append(f"aimed: legitimate OPTIONS answered {sorted(set(codes))} ({codes.count(503)} x 503)")
    took = a.stop(failures, "aimed")
    print(f"aimed: 3300 OPTIONS aimed at one stack by FNV-1a; 60 legitimate OPTIONS: {codes.count(200)} x 200, "
          f"{codes.count(503)} x 503; stop {took:.2f} s")


def attack_scope_id(ua, failures):
    """IPv6 scope ids in a Via or the Request-URI: answered 400, never silence."""
    a = Agent(ua)
    legit = Legit(a.port)
    me = legit.sock.getsockname()[1]
    cases = {
        "Request-URI %25": dict(uri="sip:ua@[fe80::1%25eth0]:5060", via=f"SIP/2.0/UDP {HOST}:{me}"),
        "Request-URI %": dict(uri="sip:ua@[fe80::1%eth0]", via=f"SIP/2.0/UDP {HOST}:{me}"),
        "Via %": dict(via="SIP/2.0/UDP [fe80::1%eth0]:5060;received=127.0.0.1;rport"),
        "Via %25": dict(via="SIP/2.0/UDP [fe80::1%25lo]:5060"),
    }
    got = {}
    for name, kw in cases.items():
        got[name] = legit.ask(request("OPTIONS", a.port, f"scope-{len(got)}", **kw), retransmit=False)
        if got[name] != 400:
            failures.append(f"scope-id: {name} answered {got[name]}")
    c = socket.create_connection((HOST, a.port), timeout=3)
    c.sendall(request("INVITE", a.port, "scope-tcp", via="SIP/2.0/TCP [fe80::1%eth0]:5060"))
    c.settimeout(3)
    try:
        got["TCP Via"] = status(c.recv(65535))
    except OSError:
        got["TCP Via"] = 0
    c.close()
    if got["TCP Via"] != 400:
        failures.append(f"scope-id: TCP answered {got['TCP Via']}")
    took = a.stop(failures, "scope-id")
    print(f"scope-id: {got}; stop {took:.2f} s")


def attack_uas_duties(ua, failures):
    """RFC 3261 8.2.2: 420 with Unsupported, 416; Server and Supported; the OPTIONS capabilities."""
    a = Agent(ua)
    legit = Legit(a.port)
    me = legit.sock.getsockname()[1]
    via = f"SIP/2.0/UDP {HOST}:{me}"
    replies = {}

    def ask(name, **kw):
        legit.sock.sendto(request(kw.pop("method", "OPTIONS"), a.port, f"duty{len(replies)}", via=via, **kw),
                          (HOST, a.port))
        legit.sock.settimeout(2)
        try:
            replies[name] = legit.sock.recv(65535).decode(errors="replace")
        except socket.timeout:
            replies[name] = ""
        return replies[name]

    expect = {}
    expect["Require 100rel"] = (ask("Require 100rel", extra="Require: 100rel\r\n"), 420, "Unsupported: 100rel")
    expect["Require two"] = (ask("Require two", method="INVITE", extra="Require: foo, bar\r\nRequire: baz\r\n"), 420,
                             "Unsupported: foo, bar, baz")
    for scheme in ("tel:+15551234", "mailto:a@example.com", "im:a@example.com"):
        expect[scheme] = (ask(scheme, uri=scheme), 416, None)
    expect["OPTIONS"] = (ask("OPTIONS"), 200, None)
    for name, (reply, code, header) in expect.items():
        if status(reply.encode()) != code or (header and header not in reply):
            failures.append(f"uas-duties: {name}: expected {code} {header or ''}, got {reply[:200]!r}")
        for h in ("Server:", "Supported:"):
            if reply and h not in reply:
                failures.append(f"uas-duties: {name}: no {h} in the response")
    for h in ("Allow:", "Accept:", "Accept-Encoding:", "Accept-Language:", "Supported:"):
        if h not in expect["OPTIONS"][0]:
            failures.append(f"uas-duties: the OPTIONS 200 has no {h}")
    took = a.stop(failures, "uas-duties")
    print(f"uas-duties: " + ", ".join(f"{k} -> {status(v[0].encode())}" for k, v in expect.items()) +
          f"; stop {took:.2f} s")


ATTACKS = {
    "mismatch": attack_mismatch,
    "tcp-via-full-listener": attack_tcp_via_full_listener,
    "pipeline-no-read": attack_pipeline_no_read,
    "udp-flood": attack_udp_flood,
    "invite-no-ack": attack_invite_no_ack,
    "slowloris": attack_slowloris,
    "outbound": attack_outbound,
    "trickle": attack_trickle,
    "conn-race": attack_conn_race,
    "aimed": attack_aimed,
    "scope-id": attack_scope_id,
    "uas-duties": attack_uas_duties,
}


def main():
    ua = sys.argv[1]
    names = sys.argv[2:] or list(ATTACKS)
    failures = []
    for name in names:
        t0 = time.monotonic()
        ATTACKS[name](ua, failures)
        print(f"  ({name}: {time.monotonic() - t0:.1f} s)", flush=True)
    for f in failures:
        print("attacks: FAILED", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
