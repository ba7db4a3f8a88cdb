#!/usr/bin/env bash
# Installs, with apt-get, what the machine does not have yet; quiet when everything is there.
# Usage: scripts/setup-deps.sh [run|test]
#   run:  what building and running the window and the command line need (./run.sh);
#   test: that, and the tests, their reference tools, the benchmarks and the fuzz targets
#         (./test.sh; the default).
# When another apt-get or dpkg holds the package lock, it waits for it (at most 10 minutes) and
# says so, instead of failing.
set -euo pipefail
set_name=${1:-test}

run_packages=(
  cmake ninja-build g++ pkg-config
  zlib1g-dev libjpeg62-turbo-dev libgdal-dev libfmt-dev libcli11-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-translations-l10n
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev desktop-file-utils
  clang libclang-rt-14-dev
  xvfb xauth locales
  libpng-dev libgif-dev
  imagemagick netpbm libjpeg-turbo-progs python3-pil
  gdal-bin python3-gdal python3-numpy strace
  util-linux parallel slurm-wlm hyperfine time bc
)
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

lock_wait=600
# Another package manager at work (it holds the lock apt-get needs).
package_lock_held() {
  pgrep -x 'apt|apt-get|aptitude|dpkg|unattended-upgr|packagekitd' >/dev/null 2>&1
}
# apt-get with its arguments, after the package lock is free: waits for it at most lock_wait
# seconds in all, saying so once on stderr; apt-get itself waits as long for a lock taken meanwhile.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) said=""
  while package_lock_held; do
    if [ -z "$said" ]; then
      echo "setup: another apt-get or dpkg holds the package lock; waiting for it (at most $((lock_wait / 60)) minutes)" >&2
      said=1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "setup: the package lock is still held after $((lock_wait / 60)) minutes; giving up" >&2
      return 1
    fi
    sleep 2
  done
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$((deadline - SECONDS > 0 ? deadline - SECONDS : 1))" "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq >/dev/null
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The locale tests need a French locale (decimal comma).
if [ "$set_name" = test ] && ! locale -a 2>/dev/null | grep -qi '^fr_FR\.utf-\?8$'; then
  echo "setup: generating fr_FR.UTF-8" >&2
  if [ -f /etc/locale.gen ] && grep -q '^# *fr_FR.UTF-8' /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(fr_FR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^fr_FR.UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'fr_FR.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
