#!/usr/bin/env bash
# Installs everything Halvora needs to build, run and test, from Debian's packages
# (and, for the web pages, the npm registry). Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  g++ make cmake pkg-config ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  portaudio19-dev libsndfile1-dev libfftw3-dev libcurl4-openssl-dev libssl-dev
  libspdlog-dev libcli11-dev nlohmann-json3-dev libpulse-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  ffmpeg sox libsox-fmt-all espeak-ng multimon-ng openssl tinyproxy
  python3 python3-pytest python3-numpy python3-aiosmtpd
  chromium chromium-driver wrk time
  libgtk-3-dev libayatana-appindicator3-dev gtk-update-icon-cache xvfb xauth dbus-x11 x11-utils python3-dbus
  libboost-dev libsodium-dev clang libclang-rt-14-dev llvm
  libssh-dev python3-pyftpdlib openssh-server openssh-client libzip-dev
  libsystemd-dev lintian dpkg-dev fakeroot libmosquitto-dev mosquitto mosquitto-clients iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# JavaScript packages from the npm registry, pinned by their package-lock.json files: the
# browser libraries of the GUI pages (gui/) and the official Socket.IO client the web tests
# drive the server with (tests/web/). Node and npm come with the machine; Debian's npm package
# conflicts with them and is not installed here.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for folder in "$repo/gui" "$repo/tests/web"; do
  if [ ! -d "$folder/node_modules" ] || [ "$folder/package-lock.json" -nt "$folder/node_modules" ]; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "npm is missing: install Node.js 20 (with npm) for the GUI libraries and web tests" >&2
      exit 1
    fi
    (cd "$folder" && npm ci --no-audit --no-fund && touch node_modules)
  fi
done
