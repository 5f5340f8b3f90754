#!/usr/bin/env python3
"""Hostile network input at `kestrum-ua serve`, on loopback only.

usage: hostile.py KESTRUM_UA [--table [--recovery]]

Starts the agent on a free port, sends random datagrams, truncated, oversized
and header-bloated messages, a Content-Length beyond the data, TCP streams
that stall or never end a header and more connections than the agent accepts,
while a well-behaved client sends OPTIONS and expects 200 each time. Checks
that the agent stays up, answers 400 where a request can be identified, keeps
its resident memory bounded and exits cleanly. With --table it also fills the
non-INVITE server table of one stack and expects 503; with --recovery it then
waits for those transactions to end (timer J, 161 s) and expects 200 again.
Prints its figures.
"""
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

from ports import start_failed, start_serve

HOST = "127.0.0.1"
RSS_GROWTH_BOUND_KB = 64 * 1024  # the agent's caps: 128 connections x 160 KiB buffers, plus the tables


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def request(method, n, port, extra="", body="", content_length=None):
    cl = len(body) if content_length is None else content_length
    return (f"{method} sip:ua@{HOST}:{port} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP {HOST}:9;branch=z9hG4bK-h{n}\r\n"
            f"From: <sip:h@{HOST}>;tag=h{n}\r\nTo: <sip:ua@{HOST}>\r\n"
            f"Call-ID: hostile-{n}@{HOST}\r\nCSeq: 1 {method}\r\nMax-Forwards: 70\r\n"
            f"{extra}Content-Length: {cl}\r\n\r\n{body}").encode()


class Client:
    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.sock.settimeout(2.0)
        self.n = 0

    def ask(self, data):
        """Sends data, returns the status code of the first response (0 when none within 2 s)."""
        self.sock.sendto(data, (HOST, self.port))
        try:
            reply = self.sock.recv(65535).decode(errors="replace")
        except socket.timeout:
            return 0
        m = re.match(r"SIP/2.0 (\d{3})", reply)
        return int(m.group(1)) if m else -1

    def options(self):
        self.n += 1
        data = request("OPTIONS", f"good{self.n}", self.port).replace(b"UDP 127.0.0.1:9", b"UDP 127.0.0.1:%d" % self.sock.getsockname()[1])
        return self.ask(data)


def start_agent(ua):
    """Starts kestrum-ua serve on a port of its choosing; once it answers OPTIONS returns it, the
    port and the client that asked (later requests from that client go on with its branches)."""
    agent, port = start_serve(ua, HOST, "--stacks", "1", "--max-seconds", "600")
    if port:
        probe = Client(port)
        for _ in range(10):  # wait for the agent to answer, at most about 20 s
            time.sleep(0.3)
            if agent.poll() is not None:
                break
            if probe.options() == 200:
                return agent, port, probe
        probe.sock.close()
    start_failed(agent, "hostile", port)


def main():
    ua = sys.argv[1]
    table = "--table" in sys.argv
    recovery = table and "--recovery" in sys.argv
    rng = random.Random(8)
    agent, port, good = start_agent(ua)
    failures = []
    try:
        rss_start = rss_kb(agent.pid)
        rss_max = rss_start
        served = 0

        def well_behaved(step, full=False):
            nonlocal served, rss_max
            code = good.options()
            if code != 200 and not (full and code == 503):  # a full table refuses with 503
                failures.append(f"{step}: OPTIONS answered {code}")
            served += 1
            rss_max = max(rss_max, rss_kb(agent.pid))

        raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        raw.bind((HOST, 0))
        raw.settimeout(2.0)
        dest = (HOST, port)
        # 1. random datagrams, up to 64 KiB
        for i in range(3000):
            size = rng.choice([1, 2, 16, 200, 1400, 9000, 65000]) if i % 10 == 0 else rng.randint(1, 1500)
            raw.sendto(bytes(rng.getrandbits(8) for _ in range(size)) if size < 2000 else os.urandom(size), dest)
            if i % 500 == 0:
                well_behaved(f"random datagram {i}")
        # 2. a valid request cut at every length
        whole = request("OPTIONS", "cut", port)
        for cut in range(1, len(whole)):
            raw.sendto(whole[:cut], dest)
        well_behaved("truncated")
        # 3. oversized and bloated messages
        bloats = [
            request("OPTIONS", "big", port, extra="X-Big: " + "a" * 60000 + "\r\n"),
            request("OPTIONS", "many", port, extra="".join(f"X-H{i}: v\r\n" for i in range(5000))[:64000]),
            request("OPTIONS", "params", port, extra="Contact: <sip:x@h" + "".join(f";p{i}=v" for i in range(3000)) + ">\r\n"),
            request("MESSAGE", "body", port, body="x" * 60000),
        ]
        for b in bloats:
            raw.sendto(b[:65000], dest)
        well_behaved("oversized")
        # 4. identifiable requests that are broken: 400 expected
        broken = {
            "Content-Length beyond the data": request("OPTIONS", "cl", port, body="v=0\r\n", content_length=900),
            "no Call-ID": request("OPTIONS", "nocid", port).replace(b"Call-ID: hostile-nocid@127.0.0.1\r\n", b""),
        }
        bad400 = 0
        for name, data in broken.items():
            data = data.replace(b"UDP 127.0.0.1:9", b"UDP 127.0.0.1:%d" % raw.getsockname()[1])
            raw.sendto(data, dest)
            try:
                reply = raw.recv(65535).decode(errors="replace")
            except socket.timeout:
                reply = ""
            if reply.startswith("SIP/2.0 400"):
                bad400 += 1
            else:
                failures.append(f"{name}: expected 400, got {reply[:40]!r}")
        # 5. TCP: a header that never ends, stalled streams, more connections than the cap
        endless = socket.create_connection((HOST, port), timeout=2)
        endless_closed = False
        try:
            for _ in range(400):
                endless.sendall(b"X-Endless: " + b"y" * 1000 + b"\r\n")
        except OSError:
            endless_closed = True
        if not endless_closed:  # the agent must have cut the stream off: EOF or a reset
            endless.settimeout(3.0)
            try:
                endless_closed = endless.recv(1024) == b""
            except ConnectionResetError:
                endless_closed = True
            except socket.timeout:
                pass
        if not endless_closed:
            failures.append("a header that never ends was not cut off")
        conns = []
        for i in range(160):
            try:
                c = socket.create_connection((HOST, port), timeout=2)
                c.sendall(whole[: len(whole) // 2])
                conns.append(c)
            except OSError:
                break
        time.sleep(0.5)
        refused = 0
        for c in conns:
            c.settimeout(0.05)
            try:
                refused += c.recv(16) == b""
            except ConnectionResetError:
                refused += 1
            except socket.timeout:
                pass
        if refused < len(conns) - 128:
            failures.append(f"only {refused} of {len(conns)} stalled connections refused beyond the cap of 128")
        well_behaved("TCP stalls")
        rss_tcp = rss_kb(agent.pid)
        for c in conns:
            c.close()
        endless.close()
        # 6. the table of one stack full: 503 (its transactions end after 161 s)
        got503 = 0
        if table:
            # From 16 sockets: one sender may hold only a share of the agent's intake queue.
            senders = []
            for _ in range(16):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                # Room for every answer: the agent may answer the whole burst before we read.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                s.bind((HOST, 0))
                s.setblocking(False)
                senders.append(s)

            def read_answers():
                nonlocal got503
                for s in senders:
                    try:
                        while True:
                            got503 += s.recv(65535).startswith(b"SIP/2.0 503")
                    except BlockingIOError:
                        pass

            for i in range(3100):
                s = senders[i % 16]
                s.sendto(request("OPTIONS", f"t{i}", port).replace(b"UDP 127.0.0.1:9", b"UDP 127.0.0.1:%d" % s.getsockname()[1]), dest)
                if i % 160 == 0:
                    time.sleep(0.01)
                    read_answers()
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                read_answers()
                time.sleep(0.05)
            if got503 == 0:
                failures.append("table exhaustion: no 503")
        for i in range(5):
            well_behaved("after", full=table)
        if recovery:
            # Every transaction of the full table ends at timer J; new requests are then served again.
            time.sleep(166)
            codes = [good.options() for _ in range(5)]
            print(f"hostile: after the table's transactions ended, OPTIONS answered {codes}")
            if any(c != 200 for c in codes):
                failures.append(f"no recovery after the full table: {codes}")
        rss_end = rss_kb(agent.pid)
        if rss_max - rss_start > RSS_GROWTH_BOUND_KB:
            failures.append(f"resident memory grew by {rss_max - rss_start} kB")
        if agent.poll() is not None:
            failures.append(f"the agent exited with {agent.returncode}")
        print(f"hostile: {served} well-behaved OPTIONS answered 200; 400 for {bad400} of {len(broken)} broken requests; "
              f"{len(conns)} stalled TCP connections, {refused} refused beyond the cap; endless header cut off: {endless_closed}; "
              f"503s: {got503}")
        print(f"hostile: VmRSS start {rss_start} kB, with TCP stalls {rss_tcp} kB, max {rss_max} kB, end {rss_end} kB")
    finally:
        if agent.poll() is None:
            agent.send_signal(signal.SIGTERM)
        try:
            out, err = agent.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            agent.kill()
            out, err = agent.communicate()
            failures.append("the agent did not stop on SIGTERM")
        print(out.strip().splitlines()[-1] if out.strip() else "")
        if agent.returncode != 0 or "still allocated" in err:
            failures.append(f"agent exit {agent.returncode}: {err.strip()[-200:]}")
    for f in failures:
        print("hostile: FAILED", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
