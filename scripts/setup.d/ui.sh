#!/usr/bin/env bash
# Web UI tests: Debian's Chromium (never a downloaded browser build), fonts
# with Chinese glyphs for the screenshots, and Playwright for Python in .venv.
# Quick and silent when everything is already there.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" = 0 ] || sudo_cmd=(sudo)

want_apt=(chromium fonts-noto-cjk fonts-wqy-zenhei iproute2)
missing=()
for p in "${want_apt[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup(ui): installing Debian packages: ${missing[*]}"
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
  if ! "${apt[@]}" install --no-install-recommends "${missing[@]}" >/tmp/pagora-apt-ui.log 2>&1; then
    "${apt[@]}" update >>/tmp/pagora-apt-ui.log 2>&1
    "${apt[@]}" install --no-install-recommends "${missing[@]}" >>/tmp/pagora-apt-ui.log 2>&1 \
      || { tail -n 30 /tmp/pagora-apt-ui.log; exit 1; }
  fi
fi

want=$(sha256sum < scripts/deps/python-ui.txt | cut -d' ' -f1)
if [ "$(cat .venv/.deps-ui-sha 2>/dev/null)" != "$want" ]; then
  echo "setup(ui): installing pinned Python packages for the browser tests"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/deps/python-ui.txt
  echo "$want" > .venv/.deps-ui-sha
fi
