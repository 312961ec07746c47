# Shared by scripts/run and scripts/test: install what is missing, configure, build.
# shellcheck shell=bash

QUORLANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORLANE_BUILD=${QUORLANE_BUILD:-$QUORLANE_ROOT/build}

# What building and running the client needs (wabt and npm turn the RNNoise module into C).
QUORLANE_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-webengine-dev qt6-webchannel-dev qt6-svg-dev
    libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavformat-dev
    libopus-dev libspeexdsp-dev libpulse-dev
    libx11-dev libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-image0-dev
    libxcb-keysyms1-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-damage0-dev libxtst-dev libxi-dev libxext-dev libxfixes-dev libxss-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio gstreamer1.0-libav
    qt6-image-formats-plugins qt6-translations-l10n
    wabt
    nodejs npm
)

# What only the tests, fuzzers and benchmarks need: a private display and audio server, a D-Bus
# daemon for private buses, clang with libFuzzer, Google Benchmark.
QUORLANE_TEST_PACKAGES=(
    xvfb xauth x11-utils openbox trayer dbus pulseaudio pulseaudio-utils
    libbenchmark-dev clang libclang-rt-14-dev openssl
)

quorlane_log() { printf '==> %s\n' "$*" >&2; }

# Starts a private X server for this run and exports DISPLAY; its pid goes to QUORLANE_XVFB_PID
# for the caller's clean-up. Xvfb picks a free display number and writes it to fd 3. Without
# -noreset the server resets whenever its last client leaves, and a client connecting in that
# moment is refused. $1 is a scratch folder of the caller.
quorlane_start_xvfb() {
    local work=$1
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    QUORLANE_XVFB_PID=$!
    for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
    [[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; quorlane_log "Xvfb did not start"; return 1; }
    export DISPLAY=":$(head -n 1 "$work/display")"
}

# Installs what is missing of the client's packages and of those named as arguments.
quorlane_ensure_packages() {
    local missing=() pkg
    for pkg in "${QUORLANE_PACKAGES[@]}" "$@"; do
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

quorlane_configure() {
    if [[ ! -f $QUORLANE_BUILD/build.ninja ]]; then
        quorlane_log "configuring in $QUORLANE_BUILD"
        cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_BUILD" -G Ninja \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_WERROR=ON
    fi
}

# Configures once and builds everything, or the targets named as arguments.
quorlane_build() {
    quorlane_configure
    quorlane_log "building${*:+ $*}"
    if [[ $# -gt 0 ]]; then
        cmake --build "$QUORLANE_BUILD" --target "$@"
    else
        cmake --build "$QUORLANE_BUILD"
    fi
}

# Folders of the desktop layer, whose headers the engine libraries never include.
QUORLANE_DESKTOP_FOLDERS=(ui webui music shells)

# Builds the engine libraries alone, then fails when any of their files includes a header of the
# desktop layer, directly or through another header (the compiler's dependency records tell).
quorlane_engine_check() {
    quorlane_build quorlane_engine || return 1
    local targets folders offenders
    targets=$(paste -sd '|' "$QUORLANE_BUILD/engine_targets.txt")
    folders=$(IFS='|'; echo "${QUORLANE_DESKTOP_FOLDERS[*]}")
    # Only paths with a desktop folder name in them are resolved; the rest are Qt and the system.
    offenders=$(cd "$QUORLANE_BUILD" && ninja -t deps |
        awk -v objects="/CMakeFiles/($targets)[.]dir/" -v folders="(^|/)($folders)/" '
            /^[^ \t]/ { owner = ($0 ~ objects) ? $1 : ""; next }
            owner != "" && $1 ~ folders { print owner " " $1 }' |
        while read -r owner header; do
            local resolved base relative
            resolved=$(realpath -m -- "$header")
            for base in "$QUORLANE_ROOT" "$QUORLANE_BUILD"; do
                relative=${resolved#"$base"/}
                if [[ $relative != "$resolved" && " ${QUORLANE_DESKTOP_FOLDERS[*]} " == *" ${relative%%/*} "* ]]; then
                    echo "$owner includes $header"
                    break
                fi
            done
        done | sort -u)
    if [[ -n $offenders ]]; then
        printf '%s\n' "$offenders" >&2
        quorlane_log "engine libraries include desktop headers"
        return 1
    fi
    quorlane_log "engine libraries build alone and include no desktop header"
}

QUORLANE_FUZZ_BUILD=${QUORLANE_FUZZ_BUILD:-$QUORLANE_ROOT/build-fuzz}
QUORLANE_SANITIZE_BUILD=${QUORLANE_SANITIZE_BUILD:-$QUORLANE_ROOT/build-sanitize}

# The RNNoise module is the same file in every build folder: copy the checked download of the
# normal build into the new folder $1 instead of fetching it again.
quorlane_reuse_rnnoise() {
    if [[ -f $QUORLANE_BUILD/rnnoise/package/dist/rnnoise.wasm && ! -d $1/rnnoise/package ]]; then
        mkdir -p "$1/rnnoise"
        cp -r "$QUORLANE_BUILD/rnnoise/package" "$1/rnnoise/"
    fi
}

# Builds the libraries and tests once more with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole suite there (arguments go to ctest). Freed memory is overwritten, so a
# read through a dangling pointer crashes even inside uninstrumented Qt code. Light
# optimisation and line tables only: the build is paid for on every CI run.
quorlane_sanitize() {
    if [[ ! -f $QUORLANE_SANITIZE_BUILD/build.ninja ]]; then
        quorlane_log "configuring the sanitizer build in $QUORLANE_SANITIZE_BUILD"
        quorlane_reuse_rnnoise "$QUORLANE_SANITIZE_BUILD"
        cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_SANITIZE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
            -DQUORLANE_SANITIZE=ON -DQUORLANE_WERROR=ON -DQUORLANE_BENCH=OFF >/dev/null ||
            { quorlane_log "configuring the sanitizer build FAILED"; return 1; }
    fi
    quorlane_log "building with sanitizers"
    cmake --build "$QUORLANE_SANITIZE_BUILD" || { quorlane_log "building with sanitizers FAILED"; return 1; }
    quorlane_log "running the tests with sanitizers"
    ASAN_OPTIONS="max_free_fill_size=4096:free_fill_byte=190:detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    LSAN_OPTIONS="suppressions=$QUORLANE_ROOT/tests/support/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
        ctest --test-dir "$QUORLANE_SANITIZE_BUILD" --output-on-failure -j "$(nproc)" "$@"
}

# Builds the fuzzers with clang and libFuzzer and runs each one for $1 seconds, all at once, on a
# copy of its seed corpus (tests/fuzz/corpus/<name>) in the scratch folder $2. Fails when a
# fuzzer fails, i.e. found a crash, a leak or a time-out.
quorlane_fuzz() {
    local seconds=$1 scratch=$2
    if [[ ! -f $QUORLANE_FUZZ_BUILD/build.ninja ]]; then
        quorlane_log "configuring the fuzzers in $QUORLANE_FUZZ_BUILD"
        quorlane_reuse_rnnoise "$QUORLANE_FUZZ_BUILD"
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
        # Memory stays bounded over a long run: a small quarantine of freed blocks and an RSS cap.
        (cd "$scratch/$name" && ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}" \
            "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
            -artifact_prefix="$scratch/$name/artifacts/" corpus >"$scratch/$name/log" 2>&1) &
        pids+=($!)
    done
    quorlane_log "fuzzing ${#fuzzers[@]} target(s) for ${seconds} s"
    for i in "${!pids[@]}"; do
        name=$(basename "${fuzzers[$i]}")
        if wait "${pids[$i]}"; then
            # The coverage figure shows the fuzzer reaches instrumented project code, not just itself.
            quorlane_log "$name: $(grep -E '^Done [0-9]+ runs' "$scratch/$name/log" | tail -n 1)," \
                "$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$scratch/$name/log" | tail -n 1)"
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
