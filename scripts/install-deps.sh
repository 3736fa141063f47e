#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Quillora.
# Safe to run again; runs apt through sudo when not root.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
APT=(-y -o DPkg::Lock::Timeout=600 --no-install-recommends)

PACKAGES=(
  cmake ninja-build pkg-config build-essential git
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-declarative-dev qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtqml-workerscript qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel qml6-module-qtcore qml6-module-qttest
  libgl1-mesa-dri libglx-mesa0 libegl-mesa0 xvfb xauth xdotool openbox x11-utils imagemagick dbus-daemon python3-dbus python3-gi
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libavfilter-dev ffmpeg espeak-ng sox
  libsndfile1-dev
  libpocketsphinx-dev pocketsphinx pocketsphinx-en-us pocketsphinx-testdata
  pulseaudio pulseaudio-utils libpulse-dev
  libpango1.0-dev libcairo2-dev poppler-utils fonts-dejavu-core
  libicu-dev uuid-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev libcpp-httplib-dev
  adwaita-icon-theme libqt6svg6 desktop-file-utils xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get install "${APT[@]}" "${missing[@]}"
