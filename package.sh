#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, and
# draws a card with the installed renderer.
source "$(dirname "$0")/scripts/setup.sh"
marvolet_install_packages
BUILD="${MARVOLET_BUILD_DIR:-$ROOT/build-package}"
marvolet_build "$BUILD" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
(cd "$BUILD" && cpack -G DEB)
deb=$(ls "$BUILD"/marvolet_*.deb | head -n 1)
dpkg-deb --info "$deb" | sed -n '/Depends/p'
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --reinstall "$deb"
out="$(mktemp -d)/card.png"
QT_QPA_PLATFORM=offscreen marvolet-render -o "$out"
echo "The installed marvolet-render drew $out"
