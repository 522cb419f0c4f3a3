#!/usr/bin/env bash
# check_install.sh BUILD_DIR SOURCE_DIR
# Installs BUILD_DIR into a temporary prefix, checks the installed files,
# builds examples/yom_demo.cpp against that prefix twice (pkg-config, then
# find_package) and runs each build against a local server.
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d /tmp/yom-install.XXXXXX)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name libyom_httptrans.so -print -quit)")
[[ -d "$libdir" ]] || fail "no libyom_httptrans.so installed"

# Libraries with SONAME and version, headers, pkg-config and CMake files.
for lib in yom_httptrans yom_os_adapter yom_commonlib yom_cfg; do
  [[ -f "$libdir/lib$lib.so.1.0.0" ]] || fail "lib$lib.so.1.0.0 missing"
  [[ -L "$libdir/lib$lib.so.1" && -L "$libdir/lib$lib.so" ]] || fail "lib$lib.so links missing"
  soname=$(readelf -d "$libdir/lib$lib.so.1.0.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$lib.so.1" ]] || fail "lib$lib SONAME is '$soname'"
done
for h in yom_httptrans.h httptrans/yom_http.h httptrans/httpapi.h httptrans/yom_http_trans_service.h \
         yom_os_adapter.h yom_commonlib.h yom_cfg.h; do
  [[ -f "$prefix/include/$h" ]] || fail "header $h missing"
done
[[ -f "$libdir/pkgconfig/yom_httptrans.pc" ]] || fail "yom_httptrans.pc missing"
[[ -f "$libdir/cmake/yom_httptrans/yom_httptransConfig.cmake" ]] || fail "CMake package missing"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags yom_httptrans)
libs=$(pkg-config --libs yom_httptrans)
ours=0
for f in $cflags; do
  [[ "$f" == -I* && -d "${f#-I}" && "$(readlink -f "${f#-I}")" == "$(readlink -f "$prefix/include")" ]] && ours=1
done
((ours)) || fail "Cflags without the installed include directory: $cflags"
[[ "$cflags" == *jsoncpp* ]] || fail "Cflags without jsoncpp's include path: $cflags"
for l in -lyom_httptrans -lyom_os_adapter -lyom_commonlib -lyom_cfg; do
  [[ " $libs " == *" $l "* ]] || fail "Libs without $l: $libs"
done

# 1: pkg-config
mkdir -p "$work/pc"
# shellcheck disable=SC2086
g++ -std=c++17 -Wall -Wextra -Werror "$src/examples/yom_demo.cpp" -o "$work/pc/yom_demo" $cflags $libs \
  -Wl,-rpath,"$libdir" || fail "demo does not build with pkg-config"

# 2: find_package
mkdir -p "$work/cm"
cp "$src/examples/yom_demo.cpp" "$work/cm/"
cat >"$work/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.18)
project(yom_demo_caller CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(yom_httptrans 1.0 REQUIRED)
add_executable(yom_demo yom_demo.cpp)
target_link_libraries(yom_demo PRIVATE yom_httptrans::yom_httptrans)
CM
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cm.log" 2>&1 \
  || { cat "$work/cm.log"; fail "find_package configure"; }
cmake --build "$work/cm/build" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; fail "demo does not build with find_package"; }

# Both link the installed libraries, not the build tree's.
for demo in "$work/pc/yom_demo" "$work/cm/build/yom_demo"; do
  resolved=$(ldd "$demo" | awk '/libyom_httptrans/ {print $3}')
  [[ "$resolved" == "$libdir"/* || "$(readlink -f "$resolved")" == "$(readlink -f "$libdir")"/* ]] \
    || fail "$demo uses $resolved"
done

# A local server with the demo's two files.
www=$work/www
mkdir -p "$www"
head -c $((1024 * 1024)) /dev/urandom >"$www/payload.bin"
printf 'Hello from the installed tree.\n' >"$www/hello.txt"
python=/usr/bin/python3
port=
for _ in 1 2 3 4 5; do
  candidate=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$python" -m http.server --bind 127.0.0.1 --directory "$www" "$candidate" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$port" ]] && break
  kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=
done
[[ -n "$port" ]] || { cat "$work/server.log"; fail "local server did not come up"; }

for demo in "$work/pc/yom_demo" "$work/cm/build/yom_demo"; do
  out=$work/out-$(basename "$(dirname "$demo")")
  mkdir -p "$out"
  "$demo" "http://127.0.0.1:$port" "$out" >"$out/demo.log" 2>&1 || { cat "$out/demo.log"; fail "$demo failed"; }
  cmp -s "$www/payload.bin" "$out/payload.bin" || fail "$demo downloaded a different payload.bin"
done
echo "installed tree: demo built and ran with pkg-config and with find_package"
