#!/usr/bin/env bash
# scripts/install-wireshark-plugin puts the dissector where tshark finds it
# for a user: with HOME a scratch folder, tshark started afterwards knows the
# ctg and p2p protocols and their port preferences, and did not know them
# before. Skips (77) without tshark.
# Usage: install_plugin_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
command -v tshark >/dev/null || { echo "tshark is not installed (scripts/install-deps installs it)"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

protocols() { HOME="$scratch" tshark -G protocols 2>/dev/null | cut -f3 | grep -xE 'ctg|p2p' | sort | tr '\n' ' ' || true; }
[ -z "$(protocols)" ] || fail "tshark knows ctg or p2p before the plugin is installed: $(protocols)"

HOME="$scratch" "$source_dir/scripts/install-wireshark-plugin" >"$scratch/out" 2>&1 || fail "the install failed: $(cat "$scratch/out")"
[ -f "$scratch/.local/lib/wireshark/plugins/isc_ctg.lua" ] || fail "no isc_ctg.lua in ~/.local/lib/wireshark/plugins"
[ "$(protocols)" = "ctg p2p " ] || fail "tshark does not load the installed plugin: '$(protocols)'"
HOME="$scratch" tshark -G defaultprefs 2>/dev/null | grep -qx '#ctg.port: 2006' || fail "no ctg.port preference of 2006"
HOME="$scratch" tshark -G defaultprefs 2>/dev/null | grep -qx '#p2p.port: 2007' || fail "no p2p.port preference of 2007"

[ "$failures" = 0 ] || exit 1
echo "the installed dissector is loaded by tshark, with its port preferences"
