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
    wabt libbenchmark-dev clang libclang-rt-14-dev openssl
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

QUORLANE_FUZZ_BUILD=${QUORLANE_FUZZ_BUILD:-$QUORLANE_ROOT/build-fuzz}

# Builds the fuzzers with clang and libFuzzer and runs each one for $1 seconds, all at once, on a
# copy of its seed corpus (tests/fuzz/corpus/<name>) in the scratch folder $2. Fails when a
# fuzzer fails, i.e. found a crash, a leak or a time-out.
quorlane_fuzz() {
    local seconds=$1 scratch=$2
    if [[ ! -f $QUORLANE_FUZZ_BUILD/build.ninja ]]; then
        quorlane_log "configuring the fuzzers in $QUORLANE_FUZZ_BUILD"
        # The RNNoise module is the same file: reuse the checked copy instead of fetching it again.
        if [[ -f $QUORLANE_BUILD/rnnoise/package/dist/rnnoise.wasm ]]; then
            mkdir -p "$QUORLANE_FUZZ_BUILD/rnnoise"
            cp -r "$QUORLANE_BUILD/rnnoise/package" "$QUORLANE_FUZZ_BUILD/rnnoise/"
        fi
        CC=clang CXX=clang++ cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_FUZZ_BUILD" -G Ninja \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_FUZZ=ON -DQUORLANE_BENCH=OFF >/dev/null ||
            { quorlane_log "configuring the fuzzers FAILED"; return 1; }
    fi
    # Called from a || list, where set -e is off: every failure has to be returned by hand, or a
    # broken build would pass as "nothing to fuzz", or fuzz stale binaries.
    quorlane_log "building the fuzzers"
    cmake --build "$QUORLANE_FUZZ_BUILD" --target fuzzers || { quorlane_log "building the fuzzers FAILED"; return 1; }

    local fuzzers=() pids=() name fuzzer failed=0 i
    mapfile -t fuzzers < <(find "$QUORLANE_FUZZ_BUILD/tests" -type f -executable -name 'fuzz_*' | sort)
    [[ ${#fuzzers[@]} -gt 0 ]] || { quorlane_log "no fuzzer was built"; return 1; }
    for fuzzer in "${fuzzers[@]}"; do
        name=$(basename "$fuzzer")
        mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
        [[ -d $QUORLANE_ROOT/tests/fuzz/corpus/$name ]] && cp -r "$QUORLANE_ROOT/tests/fuzz/corpus/$name/." "$scratch/$name/corpus/"
        (cd "$scratch/$name" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
            -artifact_prefix="$scratch/$name/artifacts/" corpus >"$scratch/$name/log" 2>&1) &
        pids+=($!)
    done
    quorlane_log "fuzzing ${#fuzzers[@]} target(s) for ${seconds} s"
    for i in "${!pids[@]}"; do
        name=$(basename "${fuzzers[$i]}")
        if wait "${pids[$i]}"; then
            quorlane_log "$name: $(grep -E '^Done [0-9]+ runs' "$scratch/$name/log" | tail -n 1)"
        else
            failed=1
            tail -n 60 "$scratch/$name/log" >&2
            mkdir -p "$QUORLANE_BUILD/fuzz-artifacts"
            cp "$scratch/$name/artifacts/"* "$QUORLANE_BUILD/fuzz-artifacts/" 2>/dev/null || true
            quorlane_log "$name FAILED; the input that broke it is in $QUORLANE_BUILD/fuzz-artifacts/"
        fi
    done
    return "$failed"
}
