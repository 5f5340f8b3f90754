"""Starting an agent under test and learning its port.

kestrum-ua serve started with --port 0 binds its UDP socket and its TCP listener to one free
port itself and announces it on its first line of output. A port picked beforehand by a test
(bound, read, closed) can be taken again before the agent binds it: by a client connection of
an earlier test still holding the number as its local port, for one.
"""
import re
import select
import subprocess

ANNOUNCE = re.compile(r"serving on udp and tcp \S+:(\d+)")


def announced_port(proc, timeout=20.0):
    """The port proc (kestrum-ua serve, stdout a text pipe) announces, or 0 if it exits or says
    nothing of it within timeout seconds. Reads its first line of output only."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        return 0
    m = ANNOUNCE.search(proc.stdout.readline())
    return int(m.group(1)) if m else 0


def start_serve(ua, host, *args):
    """Starts kestrum-ua serve on host, port 0, with args; returns the process and the port it
    announced (0 if it announced none)."""
    proc = subprocess.Popen([ua, "serve", "--bind", host, "--port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, announced_port(proc)


def start_failed(proc, who, port):
    """Stops an agent that did not come up and raises SystemExit saying why (its status and stderr)."""
    if proc.poll() is None:
        proc.kill()
    _, err = proc.communicate()
    raise SystemExit(f"{who}: the agent does not answer OPTIONS on port {port} "
                     f"(exit {proc.returncode}): {err.strip()[-600:]}")
