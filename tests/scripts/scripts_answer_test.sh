#!/usr/bin/env bash
# The project's scripts as a newcomer first meets them: each answers --help
# and -h with its usage on standard output and exit 0, and a preset, group or
# argument it does not know with exit 2 and, on standard error, the ones
# there are. None of this installs or builds anything: stand-ins for the
# tools that would (apt-get, sudo, dpkg-query, cmake, ctest, ninja, valgrind)
# note every call, and a call fails the case.
# Usage: scripts_answer_test.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1
real_cmake=$2
cd "$source_dir"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
for tool in apt-get sudo dpkg dpkg-query cmake ctest ninja valgrind; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 97\n' "$tool" "$scratch" > "$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run EXPECTED_STATUS COMMAND...: runs it with the stand-ins first on PATH;
# leaves its output in $out and $err.
run() {
  local expected=$1 status=0
  shift
  rm -f "$scratch/called"
  PATH="$scratch/bin:$PATH" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
  [ "$status" = "$expected" ] || fail "$*: exit $status, not $expected; stderr: $err"
  [ ! -f "$scratch/called" ] || fail "$*: installs or builds: $(head -n 1 "$scratch/called")"
}

for script in scripts/* bench/run bench/run-e2e; do
  for flag in --help -h; do
    run 0 "$script" "$flag"
    [[ "$out" == "Usage: $script "* ]] || fail "$script $flag: the usage is not on standard output: $out"
    [ -z "$err" ] || fail "$script $flag: writes to standard error: $err"
  done
done

# scripts/run --help goes on with the options of the host it runs, once built.
if [ -x build/default/platform/ostrin/ostrin-host ]; then
  run 0 scripts/run --help
  [[ "$out" == *--ready-file* ]] || fail "scripts/run --help does not list ostrin-host's options: $out"
fi

# What each refuses, and the words its refusal names.
test_presets=$("$real_cmake" --list-presets=test | sed -n 's/^ *"\([^"]*\)".*/\1/p' | tr '\n' ' ')
cases=(
  "scripts/test bogus|$test_presets"
  "scripts/test bogus -R unit|$test_presets"
  "scripts/soak bogus|default asan tsan"
  "scripts/hostile-peers bogus|default asan tsan"
  "scripts/install-deps build bogus|build windows bench fuzz memcheck package lint"
  "scripts/package bogus|none"
  "scripts/package-test bogus|none"
  "scripts/fuzz ten|seconds"
  "scripts/fuzz 0|seconds"
  "bench/run --bogus|--smoke --out --again"
  "bench/run --out|--out"
  "bench/run-e2e --bogus|--smoke --out"
  "bench/run-e2e --only host,bogus|bogus host metrics tracing tls haproxy scale push"
  "bench/run-e2e --only|--only"
  "scripts/cluster --bogus|--dir --port --stop --kill --cut --restart"
  "scripts/cluster 0|N"
  "scripts/cluster --kill|--kill"
  "scripts/install-wireshark-plugin --bogus|--folder"
  "scripts/install-wireshark-plugin --folder|--folder"
)
for row in "${cases[@]}"; do
  read -r -a command <<<"${row%%|*}"
  run 2 "${command[@]}"
  for word in ${row#*|}; do
    [[ "$err" == *"$word"* ]] || fail "${command[*]}: standard error does not name $word: $err"
  done
  [ -z "$out" ] || fail "${command[*]}: writes to standard output: $out"
done

[ "$failures" = 0 ] || exit 1
echo "every script answers --help and -h, and names what it takes when it refuses"
