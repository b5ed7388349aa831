#!/usr/bin/env bash
# Builds the Debian package (stripped, with its debug symbols in a -dbgsym
# package), checks it with lintian, installs it on this machine with
# apt-get, and draws a card with the installed renderer. Builds no tests.
source "$(dirname "$0")/scripts/setup.sh"
marvolet_install_packages
BUILD="${MARVOLET_BUILD_DIR:-$ROOT/build-package}"
marvolet_build "$BUILD" -DBUILD_TESTING=OFF -DMARVOLET_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$BUILD" && cpack -G DEB)
deb=$(ls "$BUILD"/marvolet_*.deb | head -n 1)
dpkg-deb --info "$deb" | sed -n '/Depends/p'
if command -v lintian >/dev/null; then
    echo "lintian:"
    lintian --tag-display-limit 0 "$deb" || true
fi
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --reinstall "$deb"
out="$(mktemp -d)/card.png"
QT_QPA_PLATFORM=offscreen marvolet-render -o "$out"
echo "The installed marvolet-render drew $out"
