# Sourced by load.sh and steady.sh: how both drive SIPp.
# SIPp's socket buffers: its default (64 KiB) overflows when several server cores answer at
# once (UDP receive-buffer drops in SIPp's own socket, seen as retransmissions and failed calls
# that are the load generator's, not the server's). Both servers get the same, as large as the
# servers' own receive buffers (the kernel caps it at net.core.rmem_max).
sipp_buffer=${SIPP_BUFFER:-4194304}
# One SIPp process drives about 16 000 calls/s at most (one thread): SIPP_INSTANCES runs that
# many side by side, each at its share of the rate from its own port (PORT+1, PORT+2, ...).
sipp_instances=${SIPP_INSTANCES:-1}

sipp_share() {  # sipp_share I RATE -> the calls/s of SIPp number I (from 0)
  echo $(( $2 / sipp_instances + ($1 < $2 % sipp_instances ? 1 : 0) ))
}

sipp_totals() {  # sipp_totals CSV... -> "successful failed achieved_rate", summed over the SIPps' last statistics lines
  python3 - "$@" <<'PY' 2>/dev/null || echo "0 0 0"
import os, sys
done = failed = 0
rate = 0.0
for path in sys.argv[1:]:
    rows = [l.rstrip('\n').split(';') for l in open(path) if l.strip()] if os.path.exists(path) else []
    if len(rows) < 2:
        continue
    h, v = rows[0], rows[-1]
    get = lambda k: v[h.index(k)] if k in h and len(v) > h.index(k) else '0'
    done += int(get('SuccessfulCall(C)'))
    failed += int(get('FailedCall(C)'))
    rate += float(get('CallRate(C)'))
print(done, failed, f"{rate:.0f}")
PY
}

# The servers' UDP receive buffer at a rate, in the kernel's accounting (which counts a datagram at
# about twice its length): half a second of a call's three received datagrams at 2 KiB each, 8 MiB
# at least, 256 MiB at most. kestrum-ua sizes its own so from --rate; Kamailio is given the same
# through -b (half of it: the kernel doubles what it is asked for). Past that the kernel drops the
# ACKs and BYEs of calls a late server holds, each drop a retransmission later, before a request
# waits long enough to be shed.
server_receive_buffer() {  # server_receive_buffer RATE -> bytes
  local b=$(( $1 * 3 * 1024 ))
  (( b < 8388608 )) && b=8388608
  (( b > 268435456 )) && b=268435456
  echo $b
}

kamailio_receive_ask() {  # kamailio_receive_ask RATE -> Kamailio's -b: half the buffer, which the kernel doubles
  echo $(( $(server_receive_buffer "$1") / 2 ))
}

# Kamailio sets its buffer with SO_RCVBUF, which net.core.rmem_max caps; kestrum-ua may go past the
# cap (SO_RCVBUFFORCE, as root). So that both get the same, the cap is raised for the run where the
# script may (as root) and put back when it ends.
raise_receive_cap() {  # raise_receive_cap RATE...
  local want=0 r b cap
  for r in "$@"; do b=$(kamailio_receive_ask "$r"); (( b > want )) && want=$b; done
  cap=$(cat /proc/sys/net/core/rmem_max 2>/dev/null) || return 0
  (( cap >= want )) && return 0
  if sysctl -q -w net.core.rmem_max="$want" 2>/dev/null; then
    trap "sysctl -q -w net.core.rmem_max=$cap" EXIT
  else
    echo "note: net.core.rmem_max is $cap, under the $want a rate asks for; Kamailio's receive buffer stays capped" >&2
  fi
}
