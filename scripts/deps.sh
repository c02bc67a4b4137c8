#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Velkora need,
# when any of them is missing. Run by the other scripts before they build; safe
# to run alone.
set -euo pipefail

VELKORA_PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  qt6-base-dev libgl1-mesa-dev libxcb1-dev xvfb
  freetds-dev freetds-bin libssl-dev nftables
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user
  zlib1g-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-tds zip unzip 7zip libarchive-tools mount
  dpkg-dev lintian desktop-file-utils appstream man-db file
)

missing=()
for p in "${VELKORA_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    apt_get=(apt-get)
  elif command -v sudo >/dev/null; then
    apt_get=(sudo apt-get)
  else
    echo "Velkora needs these Debian packages: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) and run this again." >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -qq "${missing[@]}"
fi
