# Sourced by the interop scripts. kestrum-ua serve started with --port 0 binds UDP and TCP to one
# free port itself and announces it on its first line: a port picked beforehand could be taken
# meanwhile (its TCP side by any connection's local port).
#   announced_port LOG: prints the port LOG announces, waiting up to 5 s; fails (prints nothing) if none.
announced_port() {
  local port _
  for _ in $(seq 50); do
    port=$(sed -n 's/.*serving on udp and tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}
