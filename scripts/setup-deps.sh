#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests, the benchmarks and the fuzz targets need
# and the machine does not have yet. Quiet when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  zlib1g-dev libjpeg62-turbo-dev libgdal-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n desktop-file-utils
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev libcli11-dev
  clang libclang-rt-14-dev
  xvfb xauth locales
  libpng-dev libgif-dev
  imagemagick netpbm libjpeg-turbo-progs python3-pil
  gdal-bin python3-gdal python3-numpy strace
  util-linux parallel slurm-wlm hyperfine time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The locale tests need a French locale (decimal comma).
if ! locale -a 2>/dev/null | grep -qi '^fr_FR\.utf-\?8$'; then
  echo "setup: generating fr_FR.UTF-8" >&2
  if [ -f /etc/locale.gen ] && grep -q '^# *fr_FR.UTF-8' /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(fr_FR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^fr_FR.UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'fr_FR.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
