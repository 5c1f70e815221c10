#!/usr/bin/env bash
# The host as `cmake --install` lays it out, under the build's prefix in a
# staging root that is then moved elsewhere, so that nothing may lean on the
# build folder or on an absolute path: the installed host finds the connector
# and the sample region in the library folder's ostrin/ by default, and the
# libraries they link through RUNPATHs relative to themselves; it checks the
# installed configuration, serves ECHO to the installed ctgcall, and the
# installed service unit verifies and scores OK or better with
# systemd-analyze's security check.
# Usage: installed_layout_test.sh BUILD_DIR CMAKE
set -uo pipefail
build_dir=$1
cmake=$2

scratch=$(mktemp -d)
host=""
trap '[ -z "$host" ] || kill -KILL "$host" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# wait_for_line FILE PATTERN PID: waits until FILE has a line with PATTERN,
# following it as it grows, while PID lives (a generous minute at most).
wait_for_line() {
  local fd reader found=1
  exec {fd}< <(exec timeout 60 tail -n +1 -F --pid="$3" "$1" 2>/dev/null)
  reader=$!
  grep -q -m 1 -- "$2" <&"$fd" && found=0
  kill "$reader" 2>/dev/null
  exec {fd}<&-
  return $found
}

DESTDIR=$scratch/staged "$cmake" --install "$build_dir" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; echo "FAILED: cmake --install"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build_dir/CMakeCache.txt")
mv "$scratch/staged" "$scratch/moved"
root=$scratch/moved
top=$root$prefix
installed_host=$top/sbin/ostrin-host
unset LD_LIBRARY_PATH

# Every file of the layout, where the operator and the host look for it.
for file in sbin/ostrin-host bin/ctgcall bin/show-version "$libdir/ostrin/libisc_connector.so" \
            "$libdir/ostrin/libsample_region.so" "$libdir/libostrin.so"; do
  [ -f "$top/$file" ] || fail "not installed: $prefix/$file"
done
[ ! -e "$build_dir/tools/isc-trace/isc-trace" ] || [ -f "$top/bin/isc-trace" ] || fail "isc-trace not installed"

# The RUNPATHs are relative: no build folder in them.
for file in "$installed_host" "$top/$libdir/ostrin/libisc_connector.so"; do
  runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ "$runpath" == '$ORIGIN'* ]] || fail "$file: RUNPATH '$runpath' is not relative to the file"
done

# --version loads the installed connector, and through it libostrin.
version=$("$installed_host" --version 2>&1) || fail "ostrin-host --version: $version"
[[ "$version" == *"loaded from $top/$libdir/ostrin/libisc_connector.so"* ]] || fail "ostrin-host --version: $version"
config=$root/etc/ostrin/ostrin.toml
[ "$prefix" = /usr ] || config=$top/etc/ostrin/ostrin.toml
"$installed_host" --check-config "$config" >"$scratch/check.out" 2>&1 || fail "the installed configuration: $(cat "$scratch/check.out")"

# The installed configuration with free ports and the log on standard error
# serves ECHO: the default connector and region are the installed ones.
sed -e 's|^log = .*|log = "-"|' -e 's|:2006"|:0"|' -e 's|:2007"|:0"|' "$config" >"$scratch/serve.toml"
"$installed_host" --config "$scratch/serve.toml" --ready-file "$scratch/ready" 2>"$scratch/host.log" &
host=$!
# The ready file comes once every gateway has started, after the listeners'
# lines in the log.
wait_for_line "$scratch/ready" '^CTG1 ' $host \
  || fail "the installed host does not serve: $(tail -n 5 "$scratch/host.log")"
port=$(awk '$1 == "CTG1" {print $2}' "$scratch/ready")
reply=$("$top/bin/ctgcall" --port "$port" --program ECHO --data "installed" 2>&1) || fail "ctgcall: $reply"
[[ "$reply" == *'data: "installed"'* ]] || fail "ECHO's reply: $reply"
kill -TERM $host
wait $host || fail "the installed host exited $? at SIGTERM"
host=""

# The service unit, as systemd reads it and rates its confinement; the copy
# checked runs the staged program, since verify wants the commands there.
unit_dir=$top/lib/systemd/system
[ "$prefix" = /usr ] && unit_dir=$root/lib/systemd/system
unit=$scratch/ostrin-host.service
sed "s|=$prefix/sbin/|=$top/sbin/|" "$unit_dir/ostrin-host.service" >"$unit"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  security=$(systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1)
  [[ "$security" =~ exposure\ level\ for\ ostrin-host.service:\ [0-9.]+\ (SAFE|OK) ]] \
    || fail "systemd-analyze security: $security"
  echo "$security"
else
  fail "systemd-analyze is not installed (scripts/install-deps build)"
fi

[ "$failures" = 0 ] || exit 1
echo "the installed host serves from a moved prefix, and its unit verifies"
