#!/usr/bin/env python3
"""A scripted far end for `kestrum-ua call`, over loopback UDP.

usage: far_end.py KESTRUM_UA

Answers the call's INVITE, then inside the dialog: puts the call on hold with a
re-INVITE (sendonly: the answer must be recvonly), resumes it (sendrecv), offers
only a codec the agent lacks (488 expected, the call goes on), sends an OPTIONS
(200) and finally a BYE (200): the agent must report that the peer hung up and
exit 0. This is what linphonec and baresip do when they hold a call.
"""
import re
import socket
import subprocess
import sys

HOST = "127.0.0.1"


def sdp(version, direction="sendrecv", payload=0):
    return (f"v=0\r\no=far 7 {version} IN IP4 {HOST}\r\ns=-\r\nc=IN IP4 {HOST}\r\nt=0 0\r\n"
            f"m=audio 41000 RTP/AVP {payload}\r\na=rtpmap:{payload} {'PCMU' if payload == 0 else 'X-NONE'}/8000\r\n"
            f"a={direction}\r\n")


def header(msg, name):
    m = re.search(rf"^{name}:\s*(.*?)\r$", msg, re.M | re.I)
    return m.group(1) if m else ""


def main():
    ua = sys.argv[1]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((HOST, 0))
    s.settimeout(5)
    port = s.getsockname()[1]
    call = subprocess.Popen([ua, "call", f"sip:far@{HOST}:{port}", "--duration", "30", "--timeout", "5"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    failures = []
    try:
        def recv_request(method):
            while True:
                data, addr = s.recvfrom(65535)
                text = data.decode(errors="replace")
                if text.startswith(method + " "):
                    return text, addr

        def recv_response(cseq):
            while True:
                data, _ = s.recvfrom(65535)
                text = data.decode(errors="replace")
                if text.startswith("SIP/2.0 ") and header(text, "CSeq") == cseq and int(text[8:11]) >= 200:
                    return text

        invite, peer = recv_request("INVITE")
        via, frm, to, cid = (header(invite, h) for h in ("Via", "From", "To", "Call-ID"))
        contact = re.search(r"<(sip:[^>]+)>", header(invite, "Contact")).group(1)
        ok_to = to + ";tag=far1"
        body = sdp(1)
        s.sendto((f"SIP/2.0 200 OK\r\nVia: {via}\r\nFrom: {frm}\r\nTo: {ok_to}\r\nCall-ID: {cid}\r\n"
                  f"CSeq: {header(invite, 'CSeq')}\r\nContact: <sip:far@{HOST}:{port}>\r\n"
                  f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode(), peer)
        recv_request("ACK")
        target = re.match(r"sip:[^@]+@([^:;>]+):(\d+)", contact)
        dest = (target.group(1), int(target.group(2)))
        cseq = 0

        def in_dialog(method, body="", branch_tag=""):
            nonlocal cseq
            cseq += 1
            branch = f"z9hG4bK-far{cseq}{branch_tag}"
            extra = "Content-Type: application/sdp\r\n" if body else ""
            s.sendto((f"{method} {contact} SIP/2.0\r\nVia: SIP/2.0/UDP {HOST}:{port};branch={branch}\r\n"
                      f"From: {ok_to}\r\nTo: {frm}\r\nCall-ID: {cid}\r\nCSeq: {cseq} {method}\r\n"
                      f"Contact: <sip:far@{HOST}:{port}>\r\nMax-Forwards: 70\r\n{extra}"
                      f"Content-Length: {len(body)}\r\n\r\n{body}").encode(), dest)
            resp = recv_response(f"{cseq} {method}")
            code = int(resp[8:11])
            if method == "INVITE":  # ACK: a new request for a 2xx, the same branch for a failure
                ack_branch = f"z9hG4bK-far{cseq}ack" if code < 300 else branch
                s.sendto((f"ACK {contact} SIP/2.0\r\nVia: SIP/2.0/UDP {HOST}:{port};branch={ack_branch}\r\n"
                          f"From: {ok_to}\r\nTo: {header(resp, 'To')}\r\nCall-ID: {cid}\r\nCSeq: {cseq} ACK\r\n"
                          f"Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n").encode(), dest)
            return code, resp

        steps = [
            ("hold", "INVITE", sdp(2, "sendonly"), 200, "a=recvonly"),
            ("resume", "INVITE", sdp(3, "sendrecv"), 200, "a=sendrecv"),
            ("unacceptable offer", "INVITE", sdp(4, "sendrecv", payload=99), 488, None),
            ("in-dialog OPTIONS", "OPTIONS", "", 200, None),
            ("hold again", "INVITE", sdp(5, "sendonly"), 200, "a=recvonly"),
            ("hang up", "BYE", "", 200, None),
        ]
        for name, method, body, want, needle in steps:
            code, resp = in_dialog(method, body)
            direction_ok = needle is None or needle in resp or (needle == "a=sendrecv" and "a=recvonly" not in resp
                                                                and "a=sendonly" not in resp)
            print(f"far end: {name}: {code}" + (f" ({needle} {'present' if direction_ok else 'missing'})"
                                                 if needle else ""))
            if code != want or not direction_ok:
                failures.append(f"{name}: answered {code}, expected {want} {needle or ''}")
        out, err = call.communicate(timeout=15)
        if call.returncode != 0 or "the peer hung up" not in out:
            failures.append(f"kestrum-ua call exited {call.returncode}: {out.strip()[-300:]} {err.strip()[-300:]}")
    except (socket.timeout, subprocess.TimeoutExpired, AttributeError) as e:
        failures.append(f"the exchange stopped: {e!r}")
    finally:
        if call.poll() is None:
            call.kill()
            call.communicate()
    for f in failures:
        print("far end: FAILED", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
