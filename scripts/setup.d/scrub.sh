#!/usr/bin/env bash
# Test dependencies of the content-stream rewrite and colour-scan suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
want=$(sha256sum < "$root/scripts/deps/python-scrub.txt" | cut -d' ' -f1)
if [ "$(cat "$root/.venv/.scrub-deps-sha" 2>/dev/null)" != "$want" ]; then
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/deps/python-scrub.txt"
  echo "$want" > "$root/.venv/.scrub-deps-sha"
fi
