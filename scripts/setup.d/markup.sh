#!/usr/bin/env bash
# The Unicode Character Database files (version 15.0.0) read by the
# generator of the markupbox property tables. The generated tables are
# committed; only regenerating them, and the test that checks they are
# current, need these files.
set -euo pipefail
want="unicode-data=15.0.0-1"
if ! dpkg-query -W -f='${Status} ${Version}' unicode-data 2>/dev/null | grep -q 'install ok installed 15.0.0-1'; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
  if ! "${apt[@]}" install --no-install-recommends "$want" >/tmp/pagora-apt-markup.log 2>&1; then
    "${apt[@]}" update >>/tmp/pagora-apt-markup.log 2>&1
    "${apt[@]}" install --no-install-recommends "$want" >>/tmp/pagora-apt-markup.log 2>&1 \
      || { tail -n 30 /tmp/pagora-apt-markup.log; exit 1; }
  fi
fi
