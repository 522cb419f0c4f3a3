#!/usr/bin/env bash
# Installs what the library needs from Debian's registry.
#   tools/install-deps.sh          build dependencies (and the demo's
#                                  WebSocket echo server)
#   tools/install-deps.sh --test   also the test peers (nginx, tinyproxy, ...)
# Run as root on Debian 12. Packaged services are never left running: the
# tests start their own instances on loopback.
set -euo pipefail

pkgs=(cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev libjsoncpp-dev
      libwebsockets-dev libgtest-dev libbenchmark-dev python3 openssl curl
      python3-websockets)
if [[ "${1:-}" == "--test" ]]; then
  pkgs+=(nginx-light tinyproxy util-linux procps)
fi

# The fuzz targets: clang 14 and its libFuzzer and sanitizer runtimes
# (libclang-rt-14-dev is only recommended by clang-14, so it is named).
if [[ "${1:-}" == "--test" ]]; then
  pkgs+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Keep package scripts from starting the services they install.
  created_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  if ((created_policy)); then rm -f /usr/sbin/policy-rc.d; fi
  # Whatever a package script started anyway (an existing policy-rc.d may
  # allow it); only after an install, so no server of someone else's goes.
  for svc in nginx tinyproxy; do
    if command -v service >/dev/null 2>&1; then service "$svc" stop >/dev/null 2>&1 || true; fi
  done
fi

exit 0
