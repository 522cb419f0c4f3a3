#!/usr/bin/env bash
# Installs the build dependencies, builds the library, its examples and
# benchmarks, then runs the demo (examples/yom_demo.cpp) against a local
# server on loopback that serves a generated file.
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

work=$(mktemp -d /tmp/yom_demo.XXXXXX)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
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
exit "$status"
