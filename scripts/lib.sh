# Shared by scripts/run and scripts/test: install what is missing, configure, build.
# shellcheck shell=bash

QUORLANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORLANE_BUILD=${QUORLANE_BUILD:-$QUORLANE_ROOT/build}

QUORLANE_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-webengine-dev qt6-webchannel-dev qt6-svg-dev
    libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavformat-dev
    libopus-dev libspeexdsp-dev libpulse-dev
    libx11-dev libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-image0-dev
    libxcb-keysyms1-dev libxcb-xtest0-dev libxcb-res0-dev libxtst-dev libxi-dev libxext-dev libxfixes-dev libxss-dev
    xvfb xauth x11-utils openbox dbus pulseaudio pulseaudio-utils
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
    wabt libbenchmark-dev clang libclang-rt-14-dev
    nodejs npm
)

quorlane_log() { printf '==> %s\n' "$*" >&2; }

quorlane_ensure_packages() {
    local missing=() pkg
    for pkg in "${QUORLANE_PACKAGES[@]}"; do
        # npm may come with Node.js from elsewhere; only install it when the command is missing.
        if [[ $pkg == nodejs || $pkg == npm ]] && command -v "$pkg" >/dev/null 2>&1; then
            continue
        fi
        [[ $pkg == nodejs ]] && command -v node >/dev/null 2>&1 && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0

    local sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    quorlane_log "installing ${#missing[@]} packages: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

quorlane_build() {
    if [[ ! -f $QUORLANE_BUILD/build.ninja ]]; then
        quorlane_log "configuring in $QUORLANE_BUILD"
        cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_BUILD" -G Ninja \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_WERROR=ON "$@"
    fi
    quorlane_log "building"
    cmake --build "$QUORLANE_BUILD"
}
