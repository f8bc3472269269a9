# Setup step of the desktop shell, run by scripts/setup from the repo root:
# the GTK/WebKitGTK build, the Xvfb test tools, the mingw cross compiler and
# Wine for the Windows side's tests, and the npm package whose QR-code script
# is embedded.
set -euo pipefail
shell_sudo=()
[ "$(id -u)" = 0 ] || shell_sudo=(sudo)
shell_apt=("${shell_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
shell_install() {
  if ! "${shell_apt[@]}" install --no-install-recommends "$@" >/tmp/pagora-apt-shell.log 2>&1; then
    "${shell_apt[@]}" update >>/tmp/pagora-apt-shell.log 2>&1
    "${shell_apt[@]}" install --no-install-recommends "$@" >>/tmp/pagora-apt-shell.log 2>&1 \
      || { tail -n 30 /tmp/pagora-apt-shell.log; exit 1; }
  fi
}
shell_pkgs=(libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
            xvfb xauth x11-utils xdotool libx11-dev imagemagick iproute2 util-linux
            fonts-droid-fallback g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
            wine wine64 nodejs)
shell_missing=()
for p in "${shell_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || shell_missing+=("$p")
done
if ((${#shell_missing[@]})); then
  echo "setup: installing Debian packages for the shell: ${shell_missing[*]}"
  shell_install "${shell_missing[@]}"
fi
# Debian's nodejs comes without npm (a node from elsewhere usually has it).
command -v npm >/dev/null 2>&1 || shell_install npm
if [ ! -f node_modules/qrcodejs/qrcode.min.js ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing the pinned npm packages"
  npm ci --no-audit --no-fund --loglevel=error
fi
