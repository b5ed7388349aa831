# Shared by run.sh and test.sh: installs the Debian packages that are missing
# and builds the project. Sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MARVOLET_BUILD_DIR:-$ROOT/build}"

marvolet_install_packages() {
    local missing=()
    local pkg
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done < "$ROOT/scripts/packages.txt"
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# The tests' tools from npm (tools/package-lock.json): Node.js from Debian's
# packages when there is none, the tools installed again when the lock changes.
marvolet_install_node_tools() {
    if ! command -v npm >/dev/null; then
        local sudo=()
        [[ $(id -u) -eq 0 ]] || sudo=(sudo)
        "${sudo[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
            nodejs npm
    fi
    local tools="$ROOT/tools"
    if [[ ! -f "$tools/node_modules/.package-lock.json" ||
        "$tools/package-lock.json" -nt "$tools/node_modules/.package-lock.json" ]]; then
        (cd "$tools" && npm ci --no-audit --no-fund --silent)
    fi
}

# Configures when the folder is new or options are given (so later -D
# options take effect), then builds. An existing folder keeps its generator.
marvolet_build() {
    local dir="$1"
    shift
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    elif (($#)); then
        cmake -S "$ROOT" -B "$dir" "$@"
    fi
    cmake --build "$dir" --parallel "$(nproc)"
}
