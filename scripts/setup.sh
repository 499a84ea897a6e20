#!/usr/bin/env bash
# Installs what pccam needs to build, test and benchmark on a fresh Debian machine.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev pkg-config
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libyuv-dev libcli11-dev nlohmann-json3-dev
          ffmpeg libcpp-httplib-dev chromium firefox-esr python3
          libusb-1.0-0-dev umockdev libumockdev-dev usbutils
          v4l-utils gstreamer1.0-tools gstreamer1.0-plugins-good
          libpcap-dev tshark)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    # tshark asks a debconf question on install; sudo would drop a plain prefix assignment.
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
