#!/usr/bin/env bash
# Installs what Halvora needs from Debian's packages (and, for the web pages, the npm registry).
# Safe to run again: it installs only what is missing.
#   install-deps.sh           what building, running and every test need
#   install-deps.sh --run     only what building and running the station need
#   install-deps.sh --package that, and what building the Debian package needs
# Servers the tests start on their own (SSH, MQTT, a proxy) are installed with the tests' tools;
# where systemd runs, those this script installed are disabled and stopped again, so that none is
# left running on the station's computer.
set -euo pipefail
mode=${1:-all}
case "$mode" in
  all|--run|--package) ;;
  *) echo "usage: $0 [--run|--package]" >&2; exit 2 ;;
esac

# Building and running: compiler and build tools, the libraries the program links, the GTK tray,
# ffmpeg for the MP3 files, the certificate authorities for HTTPS and mail.
RUN_PACKAGES=(
  g++ make cmake pkg-config ca-certificates ffmpeg
  portaudio19-dev libsndfile1-dev libfftw3-dev libcurl4-openssl-dev libssl-dev
  libspdlog-dev libcli11-dev nlohmann-json3-dev libpulse-dev
  libgtk-3-dev libayatana-appindicator3-dev
  libboost-dev libsodium-dev libssh-dev libzip-dev libsystemd-dev libmosquitto-dev
)
PACKAGE_PACKAGES=(dpkg-dev fakeroot)
# The tests, benchmarks and sanitizer builds: test frameworks, a sound server with a null sink,
# signal tools, the servers the tests start on loopback, a browser, clang and lintian.
TEST_PACKAGES=(
  curl time libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  sox libsox-fmt-all espeak-ng multimon-ng openssl tinyproxy
  python3 python3-pytest python3-numpy python3-aiosmtpd
  chromium chromium-driver wrk
  gtk-update-icon-cache xvfb xauth dbus-x11 x11-utils python3-dbus
  clang libclang-rt-14-dev llvm
  python3-pyftpdlib openssh-server openssh-client
  lintian mosquitto mosquitto-clients iproute2
)
# Package -> its service, for the servers above.
declare -A SERVICES=([openssh-server]=ssh [mosquitto]=mosquitto [tinyproxy]=tinyproxy)

PACKAGES=("${RUN_PACKAGES[@]}")
[ "$mode" = --run ] || PACKAGES+=("${PACKAGE_PACKAGES[@]}")
[ "$mode" = all ] && PACKAGES+=("${TEST_PACKAGES[@]}")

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
  # Debian enables and starts a server's service when it installs it: the tests need none of
  # them running (they start their own), so the ones installed just now are turned off again.
  if [ -d /run/systemd/system ]; then
    for p in "${missing[@]}"; do
      service=${SERVICES[$p]:-}
      [ -n "$service" ] && $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
    done
  fi
fi

# JavaScript packages from the npm registry, pinned by their package-lock.json files: the
# browser libraries of the GUI pages (gui/) and the official Socket.IO client the web tests
# drive the server with (tests/web/). Node and npm come with the machine; Debian's npm package
# conflicts with them and is not installed here.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folders=("$repo/gui")
[ "$mode" = all ] && folders+=("$repo/tests/web")
for folder in "${folders[@]}"; do
  if [ ! -d "$folder/node_modules" ] || [ "$folder/package-lock.json" -nt "$folder/node_modules" ]; then
    if ! command -v npm >/dev/null 2>&1; then
      echo "npm is missing: install Node.js 20 (with npm) for the GUI libraries and web tests" >&2
      exit 1
    fi
    (cd "$folder" && npm ci --no-audit --no-fund && touch node_modules)
  fi
done
