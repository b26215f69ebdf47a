#!/usr/bin/env bash
# scripts/test runs the tests in a network namespace of its own when it runs as root: a copy of
# it is run with scripts/build and ctest stood in for, and the stand-in ctest reports the network
# namespace it finds itself in, which must not be this one, and its links, which must be lo
# alone and up; and it must have been given the build directory. Skipped (77) where scripts/test
# cannot do so (not root, or no unshare or ip, or no namespace can be made).
set -euo pipefail
source_dir=$1
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null || ! unshare -n true 2>/dev/null; then
  echo "skipped: scripts/test runs the tests in the host's network here"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin"
cp "$source_dir/scripts/test" "$work/scripts/test"
printf '#!/bin/sh\nexit 0\n' > "$work/scripts/build"
cat > "$work/bin/ctest" <<'STUB'
#!/bin/sh
readlink /proc/self/ns/net > "$REPORT/namespace"
ip -o link show > "$REPORT/links"
echo "$@" > "$REPORT/arguments"
STUB
chmod +x "$work/scripts/build" "$work/bin/ctest"
(cd "$work" && REPORT="$work" PATH="$work/bin:$PATH" scripts/test some-build)
ours=$(readlink /proc/self/ns/net)
theirs=$(cat "$work/namespace")
status=0
if [ "$theirs" = "$ours" ]; then
  echo "FAILED: the tests ran in this network namespace ($ours)"
  status=1
fi
if [ "$(wc -l < "$work/links")" != 1 ] || ! grep -q '^1: lo: <LOOPBACK,UP' "$work/links"; then
  echo "FAILED: the tests' namespace should have lo alone, up:"
  cat "$work/links"
  status=1
fi
if ! grep -q -- '--test-dir some-build ' "$work/arguments"; then
  echo "FAILED: ctest was not given the build directory: $(cat "$work/arguments")"
  status=1
fi
[ "$status" = 0 ] && echo "the tests ran in a network namespace of their own, with lo up"
exit "$status"
