#!/usr/bin/env bash
# What a user installs, checked on a copy in a temporary prefix: bin/tandrel,
# stripped, position-independent, with BIND_NOW and a GNU_RELRO segment, not
# loading OpenSSL at start, and bin/tn as a link to it, nothing else; then
# uninstall removes exactly those two.
#   install_check.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
got=$(cd "$tmp/prefix" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[ "$got" = "bin bin/tandrel bin/tn " ] || fail "installed: $got"
[ -L "$tmp/prefix/bin/tn" ] && [ "$(readlink "$tmp/prefix/bin/tn")" = tandrel ] ||
  fail "bin/tn is not a link to tandrel"

bin=$tmp/prefix/bin/tandrel
hdr=$(readelf -hW "$bin")
dyn=$(readelf -dW "$bin")
seg=$(readelf -lW "$bin")
sec=$(readelf -SW "$bin")
grep -Eq 'Type:[[:space:]]+DYN' <<<"$hdr" || fail "not a position-independent executable"
grep -Eq 'FLAGS_1.*[[:space:]]PIE' <<<"$dyn" || fail "no PIE flag"
grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*[[:space:]]NOW' <<<"$dyn" || fail "no BIND_NOW"
grep -q GNU_RELRO <<<"$seg" || fail "no GNU_RELRO segment"
if grep -Eq '\.debug_|\.symtab' <<<"$sec"; then fail "not stripped"; fi
if grep -Eq 'NEEDED.*lib(ssl|crypto)\.' <<<"$dyn"; then fail "loads OpenSSL at every start"; fi

"$tmp/prefix/bin/tn" --version >/dev/null || fail "bin/tn --version failed"
HOME=$tmp/home TANDREL_HOME=$tmp/home/.tandrel "$tmp/prefix/bin/tn" uninstall --yes >/dev/null ||
  fail "uninstall failed"
left=$(cd "$tmp/prefix" && find . -mindepth 1 ! -type d -printf '%P ')
[ -z "$left" ] || fail "uninstall left: $left"
echo "install check: ok"
