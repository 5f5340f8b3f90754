# Sourced by the interop scripts and the soak. kestrum-ua serve started with --port 0 binds UDP and
# TCP to one free port itself and announces it on its first line: a port picked beforehand could be
# taken meanwhile (its TCP side by any connection's local port).
#   announced_port LOG [PID]: prints the port LOG announces, waiting up to 10 s (less if process PID
#   ends first); fails (prints nothing) if none.
announced_port() {
  local port _
  for _ in $(seq 100); do
    port=$(sed -n 's/.*serving on udp and tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}
