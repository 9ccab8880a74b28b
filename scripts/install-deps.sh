#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: silent when everything is
# present; runs `apt-get update` at most once per call; exits non-zero with a clear message when an
# install fails.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libopencv-dev libopencv-contrib-dev
  libeigen3-dev
  libqhull-dev
  libtinyxml2-dev
  libjsoncpp-dev
  libglfw3-dev libglew-dev libegl-dev libgl-dev libgl1-mesa-dri
  libspdlog-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libthrust-dev libcub-dev
  xvfb xauth
  python3-open3d
  clang-14 libclang-rt-14-dev
  # Only for the plane benchmark (bench/scene), which holds our plane segmentation against PCL's.
  libpcl-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -qq >/tmp/quor-apt-update.log 2>&1; then
  echo "install-deps: apt-get update failed (see /tmp/quor-apt-update.log)" >&2
  tail -n 20 /tmp/quor-apt-update.log >&2 || true
  exit 1
fi
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/quor-apt-install.log 2>&1; then
  echo "install-deps: apt-get install failed for: ${missing[*]} (see /tmp/quor-apt-install.log)" >&2
  tail -n 30 /tmp/quor-apt-install.log >&2 || true
  exit 1
fi
echo "install-deps: done"
