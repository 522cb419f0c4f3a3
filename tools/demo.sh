#!/usr/bin/env bash
# Installs the build dependencies, builds the library, its examples and
# benchmarks, then runs the demo (examples/yom_demo.cpp) against a local
# server on loopback that serves a generated file, and a WebSocket session
# (examples/yom_ws_demo.cpp) with a local TLS echo server whose certificate
# is made here and verified by the library.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

# Debian's interpreter, not whatever python3 comes first on PATH.
python=/usr/bin/python3
demo=build/examples/yom_demo
ws_demo=build/examples/yom_ws_demo

work=$(mktemp -d /tmp/yom_demo.XXXXXX)
server_pid=
ws_pid=
cleanup() {
  for pid in "$server_pid" "$ws_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

www=$work/www
out=$work/out
mkdir -p "$www" "$out"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$www/payload.bin"
printf 'Hello from the yom_httptrans demo.\nIt came over HTTP from a server on loopback.\n' >"$www/hello.txt"

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The port may be taken between the probe and the server's bind: try again.
port=
for _ in 1 2 3 4 5; do
  candidate=$(free_port)
  "$python" -m http.server --bind 127.0.0.1 --directory "$www" "$candidate" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if accepts "$candidate"; then port=$candidate; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$port" ]] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
if [[ -z "$port" ]]; then
  echo "demo: the local server did not come up:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

echo
echo "demo: serving $www on http://127.0.0.1:$port (hello.txt, payload.bin of 8 MiB)"
echo
status=0
"$demo" "http://127.0.0.1:$port" "$out" || status=$?
echo
if ((status == 0)); then
  if cmp -s "$www/payload.bin" "$out/payload.bin"; then
    echo "demo: the downloaded payload.bin matches the served file byte for byte"
  else
    echo "demo: the downloaded payload.bin differs from the served file" >&2
    status=1
  fi
fi
if ((status != 0)) && [[ -s "$out/support.txt" ]]; then
  echo "demo: library log ($out/support.txt):" >&2
  tail -n 40 "$out/support.txt" >&2
fi
((status == 0)) || exit "$status"

# WebSocket: a CA and a server certificate for localhost made now, the CA
# handed to the library through its CA directory (setting 53).
pki=$work/pki
mkdir -p "$pki/ca"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=yom demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 1 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

# Debian's python3-websockets behind the fixture's echo script; it picks its
# own port and writes it to the port file once it accepts connections.
"$python" tests/fixtures/wsserver.py --echo --engine websockets --cert "$pki/server.pem" --key "$pki/server.key" \
  --port-file "$work/ws.port" >"$work/ws.log" 2>&1 &
ws_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/ws.port" ]] && break
  kill -0 "$ws_pid" 2>/dev/null || break
  sleep 0.1
done
ws_port=$(cat "$work/ws.port" 2>/dev/null || true)
if [[ -z "$ws_port" ]]; then
  echo "demo: the local WebSocket server did not come up:" >&2
  cat "$work/ws.log" >&2
  exit 1
fi

for adapter in 1 0; do
  echo
  echo "demo: WebSocket session with wss://localhost:$ws_port (TLS echo server, CA of $pki/ca)"
  "$ws_demo" localhost "$ws_port" "$pki/ca" "$out" "$adapter" || status=$?
  ((status == 0)) || break
done
if ((status != 0)) && [[ -s "$out/support.txt" ]]; then
  echo "demo: library log ($out/support.txt):" >&2
  tail -n 40 "$out/support.txt" >&2
fi
exit "$status"
