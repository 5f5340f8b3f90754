"""Ports for an agent under test on loopback.

kestrum-ua serve binds its UDP socket and its TCP listener to the same port, so a port
is free only if both are: a client connection of an earlier test still holding that
number as its local port makes the agent's TCP bind fail with EADDRINUSE.
"""
import socket

HOST = "127.0.0.1"


def free_port():
    """A loopback port that neither a UDP socket nor a TCP socket is bound to just now."""
    while True:
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.bind((HOST, 0))
            port = tcp.getsockname()[1]
            udp.bind((HOST, port))
            return port
        except OSError:
            continue
        finally:
            tcp.close()
            udp.close()


def bind_failed(stderr):
    """Whether an agent's standard error says it lost its port to another socket."""
    return "cannot bind" in (stderr or "")


if __name__ == "__main__":
    print(free_port())
