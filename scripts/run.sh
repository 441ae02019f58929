#!/usr/bin/env bash
# Builds Halvora and runs it in its working folder (default: station/ in this checkout,
# or $HALVORA_HOME). The first run creates the folder with a starter config.cfg, an example
# tones.cfg and the audio folder. Extra arguments go to the program.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
home=${HALVORA_HOME:-$repo/station}

"$repo/scripts/install-deps.sh" --run
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DHALVORA_BENCHMARKS=OFF >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target halvora halvora-send

mkdir -p "$home/audio"
install -m 755 "$repo/build/halvora" "$home/halvora"
rm -rf "$home/gui" && cp -r "$repo/build/gui" "$home/gui"
# The tray images: resources/Halvora.png beside the program, Halvora.ico in the working folder.
mkdir -p "$home/resources"
cp "$repo/resources/Halvora.png" "$home/resources/Halvora.png"
cp "$repo/resources/Halvora.ico" "$home/Halvora.ico"
for f in config.cfg tones.cfg; do
  [ -e "$home/$f" ] || cp "$repo/resources/starter/$f" "$home/$f"
done
# The settings file holds the mail and upload passwords: readable by its owner only.
chmod 600 "$home/config.cfg"

cd "$home"
exec ./halvora -c config.cfg "$@"
