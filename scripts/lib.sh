# Shared by scripts/run and scripts/test: install what is missing, configure, build.
# shellcheck shell=bash

QUORLANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORLANE_BUILD=${QUORLANE_BUILD:-$QUORLANE_ROOT/build}

# What building and running the client needs (wabt and npm turn the RNNoise module into C).
QUORLANE_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache lld
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-multimedia-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev qt6-svg-dev
    libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavformat-dev
    libopus-dev libspeexdsp-dev libpulse-dev
    libx11-dev libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-image0-dev
    libxcb-keysyms1-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-damage0-dev libxcb-randr0-dev libxtst-dev libxi-dev libxext-dev libxfixes-dev libxss-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio gstreamer1.0-libav
    qt6-image-formats-plugins qt6-translations-l10n qt6-qpa-plugins fonts-noto-color-emoji
    wabt
    nodejs npm
)

# What only the tests, fuzzers and benchmarks need: a private display and audio servers (PulseAudio,
# and PipeWire with its session manager and PulseAudio server for the second device stage), a D-Bus
# daemon for private buses, clang with libFuzzer, Google Benchmark. Named although other packages
# bring them, as one of several choices or through a chain that may change: the display's software
# GL driver (Mesa; the sanitizer build keeps it loaded, see tests/support/gl_driver_pin.cpp), and
# the font the screenshots and the page's text are drawn in.
QUORLANE_TEST_PACKAGES=(
    xvfb xauth x11-utils x11-xserver-utils openbox trayer dbus pulseaudio pulseaudio-utils pipewire wireplumber pipewire-pulse
    libbenchmark-dev clang libclang-rt-14-dev openssl
    libgl1-mesa-dri fonts-dejavu-core
)

# What scripts/try-two-clients needs besides: a window manager, XTest clicks, window dumps, and a
# network namespace of its own.
QUORLANE_TRY_PACKAGES=(
    xvfb xauth openbox pulseaudio pulseaudio-utils xdotool x11-apps python3 iproute2 util-linux
)

quorlane_log() { printf '==> %s\n' "$*" >&2; }

# Starts a private X server for this run and exports DISPLAY; its pid goes to QUORLANE_XVFB_PID
# for the caller's clean-up. Xvfb picks a free display number and writes it to fd 3. Without
# -noreset the server resets whenever its last client leaves, and a client connecting in that
# moment is refused. Lines about a server already running are Xvfb passing over numbers in use.
# A loaded machine has been seen to need more than 5 s: it gets 30. $1 is a scratch folder of the
# caller.
quorlane_start_xvfb() {
    local work=$1
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    QUORLANE_XVFB_PID=$!
    for _ in $(seq 600); do
        [[ -s $work/display ]] && break
        kill -0 "$QUORLANE_XVFB_PID" 2>/dev/null || break
        sleep 0.05
    done
    [[ -s $work/display ]] || { kill "$QUORLANE_XVFB_PID" 2>/dev/null; cat "$work/xvfb.log" >&2; quorlane_log "Xvfb did not start"; return 1; }
    export DISPLAY=":$(head -n 1 "$work/display")"
}

# Starts a private audio server of kind $1 (pulseaudio or pipewire) in the new folder $2 and gives
# it the test devices: a null sink "vsink" (the default) with a microphone "vmic" fed from its
# monitor; for two clients in one test, speakers "asink" and "bsink" (null sinks of their own) and
# microphones "amic" and "bmic" fed from the left and the right channel of a null sink "msink", so a
# test speaks into one client's microphone without the other hearing it, and no speaker feeds a
# mic. msink is nobody's default: a test running beside, whose client plays a sound to the default
# sink, would otherwise speak into both microphones. Clients
# reach it with XDG_RUNTIME_DIR=$2/runtime; what it started is listed in $2/pids.
quorlane_start_audio_server() {
    local kind=$1 dir=$2
    local runtime=$dir/runtime
    mkdir -p "$dir" && mkdir -m 700 "$runtime" || return 1
    : >"$dir/pids"
    local client=(env XDG_RUNTIME_DIR="$runtime" PULSE_SERVER="unix:$runtime/pulse/native")
    case $kind in
    pulseaudio)
        # What the server keeps between runs (stream volumes, default devices) stays in the folder
        # too: another run's server beside it shares nothing with it.
        XDG_RUNTIME_DIR=$runtime XDG_CONFIG_HOME=$dir/config PULSE_STATE_PATH=$dir/state pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false --disallow-exit \
            --log-target=file:"$dir/server.log" 2>/dev/null || return 1
        for _ in $(seq 100); do "${client[@]}" pactl info >/dev/null 2>&1 && break; sleep 0.05; done
        cat "$runtime/pulse/pid" >>"$dir/pids" || return 1
        ;;
    pipewire)
        # The session manager wants a session bus: it gets one of its own, which the tests do not
        # see. What it would remember between runs stays in the folder too.
        dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$dir/bus" 4>>"$dir/pids" || return 1
        local server=(env -u PULSE_SERVER -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR="$runtime"
            XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$dir/bus")")
        "${server[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
        echo $! >>"$dir/pids"
        for _ in $(seq 100); do [[ -S $runtime/pipewire-0 ]] && break; sleep 0.05; done
        "${server[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
        echo $! >>"$dir/pids"
        "${server[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
        echo $! >>"$dir/pids"
        for _ in $(seq 200); do "${client[@]}" pactl info >/dev/null 2>&1 && break; sleep 0.05; done
        ;;
    *)
        quorlane_log "unknown audio server '$kind' (pulseaudio or pipewire)"
        return 1
        ;;
    esac
    "${client[@]}" pactl info >/dev/null 2>&1 || { quorlane_log "the $kind server did not start"; return 1; }

    local pactl=("${client[@]}" pactl)
    "${pactl[@]}" load-module module-null-sink sink_name=vsink rate=48000 channels=2 \
        sink_properties=device.description=VirtualSink >/dev/null || return 1
    "${pactl[@]}" load-module module-remap-source master=vsink.monitor source_name=vmic \
        source_properties=device.description=VirtualMic >/dev/null || return 1
    local side
    for side in a b; do
        "${pactl[@]}" load-module module-null-sink sink_name=${side}sink rate=48000 channels=2 \
            sink_properties=device.description=Speaker${side^^} >/dev/null || return 1
    done
    "${pactl[@]}" load-module module-null-sink sink_name=msink rate=48000 channels=2 \
        sink_properties=device.description=Mouths >/dev/null || return 1
    "${pactl[@]}" load-module module-remap-source master=msink.monitor source_name=amic channels=1 \
        master_channel_map=front-left channel_map=mono source_properties=device.description=MicA >/dev/null || return 1
    "${pactl[@]}" load-module module-remap-source master=msink.monitor source_name=bmic channels=1 \
        master_channel_map=front-right channel_map=mono source_properties=device.description=MicB >/dev/null || return 1
    # PipeWire's defaults are its session manager's, which may still be starting.
    for _ in $(seq 200); do
        "${pactl[@]}" set-default-sink vsink 2>/dev/null && "${pactl[@]}" set-default-source vmic 2>/dev/null && break
        sleep 0.05
    done
    "${pactl[@]}" info | grep '^Default Sink: vsink$' >/dev/null || { quorlane_log "no default sink on $kind"; return 1; }
    # An idle PulseAudio null sink runs with a 2 s block; one low-latency stream per sink keeps it
    # responsive (and PipeWire's graph awake).
    local sink
    for sink in vsink asink bsink msink; do
        "${client[@]}" pacat --playback --latency-msec=10 --device=$sink --format=s16le --rate=48000 --channels=2 \
            </dev/zero >/dev/null 2>&1 &
        echo $! >>"$dir/pids"
    done
    if [[ $kind == pulseaudio ]]; then
        # Each sink is ready once its stream has made it responsive and what it had queued on its
        # idle 2 s block has played out (until then a new stream waits up to 2 s to be heard).
        local ready
        for _ in $(seq 200); do
            ready=$("${pactl[@]}" list sinks | sed -n 's/^\s*Latency: \([0-9]*\) usec, configured \([0-9]*\) usec.*/\1 \2/p' |
                awk '$1 < 50000 && $2 < 100000' | wc -l)
            [[ $ready -ge 4 ]] && break
            sleep 0.05
        done
    fi
}

# Starts $1 busy loops beside the tests (QUORLANE_TEST_LOAD), a load to show that they hold on a
# machine with more work than cores; their pids go to QUORLANE_LOAD_PIDS for the caller's
# clean-up. Each loop also ends on its own soon after the shell that started it is gone, so a run
# killed without its clean-up leaves none spinning.
quorlane_start_load() {
    local count=$1 owner=$$ most i
    QUORLANE_LOAD_PIDS=()
    most=$(($(nproc) * 8))
    if ! [[ $count =~ ^[0-9]+$ ]] || ((10#$count > most)); then
        quorlane_log "QUORLANE_TEST_LOAD=$count: give a number of busy loops from 0 to $most"
        return 1
    fi
    count=$((10#$count))
    ((count > 0)) || return 0
    for ((i = 0; i < count; i++)); do
        (
            while kill -0 "$owner" 2>/dev/null; do
                for ((spin = 0; spin < 100000; spin++)); do :; done
            done
        ) &
        QUORLANE_LOAD_PIDS+=($!)
    done
    quorlane_log "running beside $count busy loops (load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

# Ends the busy loops of quorlane_start_load, and says what load the run had.
quorlane_stop_load() {
    [[ ${#QUORLANE_LOAD_PIDS[@]} -gt 0 ]] || return 0
    quorlane_log "ending ${#QUORLANE_LOAD_PIDS[@]} busy loops (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    kill "${QUORLANE_LOAD_PIDS[@]}" 2>/dev/null || true
    wait "${QUORLANE_LOAD_PIDS[@]}" 2>/dev/null || true
    QUORLANE_LOAD_PIDS=()
}

# Ends what quorlane_start_audio_server started in the folder $1, by the pids it listed, and waits
# (bounded) until they are gone: a daemonised server is no child to wait for.
quorlane_stop_audio_server() {
    local dir=$1 pid pids=()
    [[ -f $dir/pids ]] || return 0
    mapfile -t pids <"$dir/pids"
    for pid in "${pids[@]}"; do [[ $pid =~ ^[0-9]+$ ]] && kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        [[ $pid =~ ^[0-9]+$ ]] || continue
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -f "$dir/pids"
}

# The tests that play or record through the audio server (CTest label "devices"), run once more
# on a private PipeWire server in the scratch folder $1 (arguments after it go to ctest), while
# the server of the other stages stays as it is.
quorlane_pipewire_stage() {
    local scratch=$1 status=0
    shift
    quorlane_log "running the device tests on PipeWire"
    quorlane_start_audio_server pipewire "$scratch" || { quorlane_stop_audio_server "$scratch"; return 1; }
    # One server for the whole stage: its few tests without the lock start servers of their own.
    env -u QUORLANE_SIDE_AUDIO_RUNTIME XDG_RUNTIME_DIR="$scratch/runtime" QUORLANE_AUDIO_SERVER=pipewire \
        ctest --test-dir "$QUORLANE_BUILD" --output-on-failure -j "$(nproc)" -L devices "$@" || status=$?
    quorlane_stop_audio_server "$scratch"
    return "$status"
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

    # Runs of other clones started at the same time take turns (apt refuses a second caller
    # outright); what the one before installed is not installed again.
    local lock=/run/lock
    [[ -d $lock && -w $lock ]] || lock=${TMPDIR:-/tmp}
    (
        flock -w 1800 9 || { quorlane_log "another run held the package lock $lock/quorlane-packages.lock for 30 min"; exit 1; }
        local still=()
        for pkg in "${missing[@]}"; do
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || still+=("$pkg")
        done
        [[ ${#still[@]} -eq 0 ]] && exit 0
        local sudo=()
        [[ $(id -u) -ne 0 ]] && sudo=(sudo)
        quorlane_log "installing ${#still[@]} packages: ${still[*]}"
        # Other programs' package runs are waited for too, up to ten minutes.
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq &&
            "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
                --no-install-recommends "${still[@]}" >/dev/null
    ) 9>>"$lock/quorlane-packages.lock"
}

# The page's rendering library from the npm registry, exactly as web/package-lock.json pins it,
# into web/node_modules (not committed); reinstalled only when the lock file changed.
quorlane_web_modules() {
    local web=$QUORLANE_ROOT/web stamp=$QUORLANE_ROOT/web/node_modules/.quorlane-lock.sha256 sum
    sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
    [[ -f $stamp && $(cat "$stamp") == "$sum" ]] && return 0
    quorlane_log "installing the page's library (npm ci in web/)"
    (cd "$web" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
        { quorlane_log "npm ci in web/ FAILED"; return 1; }
    echo "$sum" >"$stamp"
}

quorlane_configure() {
    quorlane_web_modules || return 1
    if [[ ! -f $QUORLANE_BUILD/build.ninja ]]; then
        quorlane_log "configuring in $QUORLANE_BUILD"
        # Line tables only: backtraces keep their files and lines, and the build, paid for on
        # every CI run, spends far less time writing debug information.
        cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
            -DQUORLANE_WERROR=ON
    fi
}

# Configures once and builds everything, or the targets named as arguments. Scripts started side
# by side (scripts/serve and scripts/run) take turns: two builds in one folder spoil each other.
quorlane_build() {
    mkdir -p "$QUORLANE_BUILD"
    (
        flock 9
        quorlane_configure
        quorlane_log "building${*:+ $*}"
        if [[ $# -gt 0 ]]; then
            cmake --build "$QUORLANE_BUILD" --target "$@"
        else
            cmake --build "$QUORLANE_BUILD"
        fi
    ) 9>"$QUORLANE_BUILD/.build-lock"
}

# Folders of the desktop layer, whose headers the engine libraries never include.
QUORLANE_DESKTOP_FOLDERS=(ui webui music)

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

QUORLANE_SANITIZE_BUILD=${QUORLANE_SANITIZE_BUILD:-$QUORLANE_ROOT/build-sanitize}

# The RNNoise module is the same file in every build folder: copy the checked download of the
# normal build into the new folder $1 instead of fetching it again.
quorlane_reuse_rnnoise() {
    if [[ -f $QUORLANE_BUILD/rnnoise/package/dist/rnnoise.wasm && ! -d $1/rnnoise/package ]]; then
        mkdir -p "$1/rnnoise"
        cp -r "$QUORLANE_BUILD/rnnoise/package" "$1/rnnoise/"
    fi
}

# The ASan+UBSan build, shared by the sanitizer stage and the fuzzers: configured on first use,
# and again in a folder configured before it held the fuzzers. Light optimisation and line tables
# only: the build is paid for on every CI run. clang builds it in half GCC's time on two cores,
# with a precompiled header a sixth of GCC's size.
quorlane_configure_sanitize() {
    [[ -f $QUORLANE_SANITIZE_BUILD/build.ninja ]] &&
        grep -qx 'QUORLANE_FUZZ:BOOL=ON' "$QUORLANE_SANITIZE_BUILD/CMakeCache.txt" && return 0
    quorlane_log "configuring the sanitizer build in $QUORLANE_SANITIZE_BUILD"
    # The page's library is checked at configure time; a stage called on its own has not had it yet.
    quorlane_web_modules || return 1
    quorlane_reuse_rnnoise "$QUORLANE_SANITIZE_BUILD"
    CC=clang CXX=clang++ cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_SANITIZE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DQUORLANE_SANITIZE=ON -DQUORLANE_FUZZ=ON -DQUORLANE_WERROR=ON -DQUORLANE_BENCH=OFF >/dev/null ||
        { quorlane_log "configuring the sanitizer build FAILED"; return 1; }
}

# Builds the libraries and tests once more with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs there the tests labelled "sanitize": those that reach the engine's threads and the
# readers of outside input (cmake/QuorlaneTesting.cmake; arguments go to ctest). Freed memory is
# overwritten, so a read through a dangling pointer crashes even inside uninstrumented Qt code.
# The fuzzers are built in the same run unless QUORLANE_FUZZ_SECONDS=0: one build keeps both
# cores busy to its end.
quorlane_sanitize() {
    quorlane_configure_sanitize || return 1
    local targets=(quorlane_tests_sanitize)
    [[ ${QUORLANE_FUZZ_SECONDS:-30} -gt 0 ]] && targets+=(fuzzers)
    quorlane_log "building with sanitizers"
    cmake --build "$QUORLANE_SANITIZE_BUILD" --target "${targets[@]}" ||
        { quorlane_log "building with sanitizers FAILED"; return 1; }
    quorlane_log "running the tests with sanitizers"
    quorlane_sanitize_ctest -L '^sanitize$' "$@" && return 0
    # LeakSanitizer's own tracer now and then crashes while it stops a finished test's threads
    # for the leak check at exit ("Tracer caught signal 11", then "LeakSanitizer has encountered
    # a fatal error"): a failure of the tool, not a leak, which is reported otherwise. Tests whose
    # every case passed and that failed only so run once more, and only they.
    local temporary=$QUORLANE_SANITIZE_BUILD/Testing/Temporary name again=()
    while IFS=: read -r _ name; do
        awk -v t="$name" '$0 ~ ("Testing: " t "$") { on = 1; next } / Testing: / { on = 0 }
            on && /LeakSanitizer has encountered a fatal error/ { tool = 1 }
            on && /^Totals: / { if ($0 ~ /^Totals: [0-9]+ passed, 0 failed/) passed = 1; else failed = 1 }
            END { exit !(tool && passed && !failed) }' "$temporary/LastTest.log" || return 1
        again+=("$name")
    done < "$temporary/LastTestsFailed.log"
    [[ ${#again[@]} -gt 0 ]] || return 1
    quorlane_log "LeakSanitizer's tracer failed in ${again[*]}; running them once more"
    quorlane_sanitize_ctest -R "^($(IFS='|'; echo "${again[*]}"))\$"
}

# ctest in the sanitizer build with the sanitizers' options (arguments go to ctest).
quorlane_sanitize_ctest() {
    ASAN_OPTIONS="max_free_fill_size=4096:free_fill_byte=190:detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    LSAN_OPTIONS="suppressions=$QUORLANE_ROOT/tests/support/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
        ctest --test-dir "$QUORLANE_SANITIZE_BUILD" --output-on-failure -j "$(nproc)" "$@"
}

QUORLANE_TSAN_BUILD=${QUORLANE_TSAN_BUILD:-$QUORLANE_ROOT/build-tsan}
# The test folders whose code runs on the engine's threads: the voice engine, the session and its
# controller, video capture and decoding; and the chat, which runs on the GUI thread beside them
# and hands its results to the controller's. Tests of other folders labelled "tsan" run as well
# (the frame channel's conversion and socket threads); their folder's sanitizer program is built.
QUORLANE_TSAN_FOLDERS=(audio session chat video)
QUORLANE_TSAN_PROGRAMS=(quorlane_webui_sanitize_tests)

# Builds the libraries and the tests of QUORLANE_TSAN_FOLDERS with ThreadSanitizer (clang, as the
# sanitizer build) and runs those tests (arguments go to ctest). A race reported in project code
# fails the test that found it; tests/support/tsan.supp names the third-party code whose own races
# are not ours to judge.
# Qt is not instrumented: the hooks of tests/support/tsan_qt_hooks.cpp show ThreadSanitizer the
# hand-offs inside it, and interceptors called from uninstrumented libraries (their memcpy and
# free) record nothing, so only accesses made by project code can race.
quorlane_tsan() {
    if [[ ! -f $QUORLANE_TSAN_BUILD/build.ninja ]]; then
        quorlane_log "configuring the ThreadSanitizer build in $QUORLANE_TSAN_BUILD"
        quorlane_reuse_rnnoise "$QUORLANE_TSAN_BUILD"
        CC=clang CXX=clang++ cmake -S "$QUORLANE_ROOT" -B "$QUORLANE_TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
            -DQUORLANE_TSAN=ON -DQUORLANE_WERROR=ON -DQUORLANE_BENCH=OFF >/dev/null ||
            { quorlane_log "configuring the ThreadSanitizer build FAILED"; return 1; }
    fi
    local folder targets=() labels
    for folder in "${QUORLANE_TSAN_FOLDERS[@]}"; do targets+=("quorlane_tests_$folder"); done
    targets+=("${QUORLANE_TSAN_PROGRAMS[@]}")
    labels="^($(IFS='|'; echo "${QUORLANE_TSAN_FOLDERS[*]}")|tsan)\$"
    quorlane_log "building with ThreadSanitizer"
    cmake --build "$QUORLANE_TSAN_BUILD" --target "${targets[@]}" ||
        { quorlane_log "building with ThreadSanitizer FAILED"; return 1; }
    quorlane_log "running the ${QUORLANE_TSAN_FOLDERS[*]} tests with ThreadSanitizer"
    TSAN_OPTIONS="ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$QUORLANE_ROOT/tests/support/tsan.supp:${TSAN_OPTIONS:-}" \
        ctest --test-dir "$QUORLANE_TSAN_BUILD" --output-on-failure -j "$(nproc)" -L "$labels" "$@"
}

# Builds the fuzzers in the sanitizer build (nothing left to do after quorlane_sanitize) and runs
# each one for $1 seconds, all at once, on a copy of its seed corpus (tests/fuzz/corpus/<name>) in
# the scratch folder $2. Fails when a fuzzer fails, i.e. found a crash, a leak or a time-out.
quorlane_fuzz() {
    local seconds=$1 scratch=$2
    quorlane_configure_sanitize || return 1
    # Called from a || list, where set -e is off: every failure has to be returned by hand, or a
    # broken build would pass as "nothing to fuzz", or fuzz stale binaries.
    quorlane_log "building the fuzzers"
    cmake --build "$QUORLANE_SANITIZE_BUILD" --target fuzzers ||
        { quorlane_log "building the fuzzers FAILED"; return 1; }

    local fuzzers=() pids=() name fuzzer failed=0 i
    mapfile -t fuzzers < <(find "$QUORLANE_SANITIZE_BUILD/tests/fuzz" -type f -executable -name 'fuzz_*' | sort)
    [[ ${#fuzzers[@]} -gt 0 ]] || { quorlane_log "no fuzzer was built"; return 1; }
    for fuzzer in "${fuzzers[@]}"; do
        name=$(basename "$fuzzer")
        mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
        [[ -d $QUORLANE_ROOT/tests/fuzz/corpus/$name ]] && cp -r "$QUORLANE_ROOT/tests/fuzz/corpus/$name/." "$scratch/$name/corpus/"
        # Memory stays bounded over a long run: a small quarantine of freed blocks and an RSS cap.
        # Leaks are judged as in the sanitizer stage: third-party caches (fonts, GLib) are not ours.
        (cd "$scratch/$name" && ASAN_OPTIONS="quarantine_size_mb=16:${ASAN_OPTIONS:-}" \
            LSAN_OPTIONS="suppressions=$QUORLANE_ROOT/tests/support/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}" \
            timeout -k 10 $((seconds + 180)) \
            "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
            -artifact_prefix="$scratch/$name/artifacts/" corpus >"$scratch/$name/log" 2>&1) &
        pids+=($!)
    done
    quorlane_log "fuzzing ${#fuzzers[@]} target(s) for ${seconds} s"
    local code
    for i in "${!pids[@]}"; do
        name=$(basename "${fuzzers[$i]}")
        code=0
        wait "${pids[$i]}" || code=$?
        # A target whose process outlived a clean, finished run (a library's exit handler) is
        # stopped by the time-out; its run still counts.
        if [[ $code -eq 124 || $code -eq 137 ]] && grep -qE '^Done [0-9]+ runs' "$scratch/$name/log" &&
            ! grep -qE '^(==[0-9]+==ERROR|SUMMARY):' "$scratch/$name/log"; then
            quorlane_log "$name finished its runs but did not exit; stopped"
            code=0
        fi
        if [[ $code -eq 0 ]]; then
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
