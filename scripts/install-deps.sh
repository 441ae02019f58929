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
  python3 python3-pytest python3-numpy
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
