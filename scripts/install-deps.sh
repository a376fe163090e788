#!/usr/bin/env bash
# Installs the Debian packages Kestrune needs to build, run and test,
# and does nothing when every one of them is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev lld
  libssl-dev openssl ca-certificates zlib1g-dev liblz4-dev libcjson-dev libqrcodegen-dev
  liballegro5-dev liballegro-acodec5-dev liballegro-audio5-dev liballegro-dialog5-dev
  liballegro-image5-dev liballegro-ttf5-dev libgif-dev libwebp-dev libjpeg-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev xvfb xauth xclip xdotool fonts-dejavu-core fonts-dejavu-extra
  python3 python3-cryptography sox curl socat cmark libmd4c-dev xdg-utils zbar-tools
  tinyproxy-bin microsocks dante-server ncat python3-websockets pulseaudio pulseaudio-utils
  # The emoji packs made at build time (scripts/emoji_packs.py): pictures,
  # names and keywords, and the modules that read and lay them out
  fonts-noto-color-emoji unicode-data unicode-cldr-core python3-fonttools python3-pil
  # Fallback fonts for what DejaVu lacks: emoji and symbol outlines,
  # Chinese, Japanese and Korean, and the newer emoji
  fonts-symbola fonts-droid-fallback fonts-unifont
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
