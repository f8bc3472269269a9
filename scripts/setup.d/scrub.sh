#!/usr/bin/env bash
# Test dependencies of the content-stream rewrite and colour-scan suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
want=$(sha256sum < "$root/scripts/deps/python-scrub.txt" | cut -d' ' -f1)
if [ "$(cat "$root/.venv/.scrub-deps-sha" 2>/dev/null)" != "$want" ]; then
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/deps/python-scrub.txt"
  echo "$want" > "$root/.venv/.scrub-deps-sha"
fi
# The render comparison needs poppler to draw the non-embedded standard fonts
# with metric-compatible faces (URW's, as MuPDF does): other substitutes draw
# glyphs wider than the advances the file defines.
if ! dpkg-query -W -f='${Status}' fonts-urw-base35 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
  if ! "${apt[@]}" install --no-install-recommends fonts-urw-base35 >/tmp/pagora-apt-scrub.log 2>&1; then
    "${apt[@]}" update >>/tmp/pagora-apt-scrub.log 2>&1
    "${apt[@]}" install --no-install-recommends fonts-urw-base35 >>/tmp/pagora-apt-scrub.log 2>&1 \
      || { tail -n 30 /tmp/pagora-apt-scrub.log; exit 1; }
  fi
fi
