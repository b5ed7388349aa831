#!/usr/bin/env bash
# Installs what is missing, builds, and starts Marvolet. Without a display it
# draws the default card headless and says where the picture is.
source "$(dirname "$0")/scripts/setup.sh"
marvolet_install_packages
marvolet_build "$BUILD"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$BUILD/bin/marvolet" ]]; then
    exec "$BUILD/bin/marvolet" "$@"
fi
"$BUILD/bin/marvolet-render" -o "$BUILD/card.png"
echo "No display: the default card was drawn to $BUILD/card.png"
