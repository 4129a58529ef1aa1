# Test services: a private X server with a window manager, a session bus and a private
# PulseAudio daemon with null sinks. Sourced by scripts/test; everything started here is
# stopped by stop_test_services (scripts/test installs it as an EXIT trap).

PELLIX_SERVICE_PIDS=()
# Kept when set: the Wayland sessions source this file again in a shell of their own.
PELLIX_SERVICE_DIR=${PELLIX_SERVICE_DIR:-}

start_test_services() {
  PELLIX_SERVICE_DIR=$(mktemp -d /tmp/pellix-test-services.XXXXXX)
  chmod 700 "$PELLIX_SERVICE_DIR"
  export XDG_RUNTIME_DIR="$PELLIX_SERVICE_DIR/runtime"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"

  # X server: Xvfb takes a free display number itself and writes it to fd 3 once it listens,
  # so two test runs on one machine never race for the same number.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp \
    3>"$PELLIX_SERVICE_DIR/display" >"$PELLIX_SERVICE_DIR/xvfb.log" 2>&1 &
  PELLIX_SERVICE_PIDS+=($!)
  local n=""
  for _ in $(seq 200); do
    n=$(tr -dc '0-9' <"$PELLIX_SERVICE_DIR/display" 2>/dev/null || true)
    [[ -n $n ]] && break
    sleep 0.05
  done
  [[ -n $n ]] || { echo "services: Xvfb did not start:" >&2; cat "$PELLIX_SERVICE_DIR/xvfb.log" >&2; return 1; }
  export DISPLAY=":$n"

  # Session bus, for GTK/WebKit and the window manager.
  if command -v dbus-daemon >/dev/null; then
    local addr
    addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 \
      3>"$PELLIX_SERVICE_DIR/dbus.pid")
    export DBUS_SESSION_BUS_ADDRESS="$addr"
    PELLIX_SERVICE_PIDS+=("$(cat "$PELLIX_SERVICE_DIR/dbus.pid")")
  fi

  openbox >"$PELLIX_SERVICE_DIR/openbox.log" 2>&1 &
  PELLIX_SERVICE_PIDS+=($!)

  # Private PulseAudio daemon with two null sinks; a sink's monitor is its loopback source.
  # Shared memory is off: on virtual machines and in containers the daemon's shared-memory
  # blocks reach record streams late or never, so samples go over the socket instead.
  if command -v pulseaudio >/dev/null; then
    export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
    export PULSE_STATE_PATH="$PELLIX_SERVICE_DIR/pulse-state"
    mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false --disable-shm=yes \
      -n --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
      --load="module-null-sink sink_name=pellix_speakers" \
      --load="module-null-sink sink_name=pellix_mic_feed" \
      --load="module-remap-source source_name=pellix_mic master=pellix_mic_feed.monitor" \
      >"$PELLIX_SERVICE_DIR/pulse.log" 2>&1 &
    PELLIX_SERVICE_PIDS+=($!)
    export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl set-default-sink pellix_speakers >/dev/null 2>&1 || true
    pactl set-default-source pellix_mic >/dev/null 2>&1 || true
  fi
  export PELLIX_TEST_SERVICES=1
}

stop_test_services() {
  local pid
  for pid in "${PELLIX_SERVICE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PELLIX_SERVICE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PELLIX_SERVICE_PIDS=()
  [[ -n $PELLIX_SERVICE_DIR ]] && rm -rf "$PELLIX_SERVICE_DIR"
}

# A headless GNOME compositor (mutter) for the Wayland-session suites, on top of the services
# above (their session bus, runtime folder and PulseAudio): exports WAYLAND_DISPLAY (the socket's
# name in the runtime folder, as a session gives it) and, unless --no-x11, DISPLAY and
# XAUTHORITY of mutter's Xwayland, and the session's variables (XDG_SESSION_TYPE,
# XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP). stop_gnome_wayland puts the X server of
# start_test_services back.
# Xwayland takes a display number under /tmp/.X11-unix: run both inside `unshare -m` with a
# private mount there where possible (run_in_gnome_wayland does), so the number is private.
PELLIX_MUTTER_PID=""
PELLIX_XVFB_DISPLAY=""

start_gnome_wayland() {
  local extra=() name="pellix-wayland-$$" log
  [[ ${1:-} == --no-x11 ]] && extra=(--no-x11)
  log="$PELLIX_SERVICE_DIR/mutter-$$.log"
  PELLIX_XVFB_DISPLAY=${DISPLAY:-}
  mutter --headless --wayland "${extra[@]}" --virtual-monitor 1920x1080 \
    --wayland-display="$name" >"$log" 2>&1 &
  PELLIX_MUTTER_PID=$!
  for _ in $(seq 200); do [[ -S $XDG_RUNTIME_DIR/$name ]] && break; sleep 0.05; done
  [[ -S $XDG_RUNTIME_DIR/$name ]] || { echo "services: mutter did not start:" >&2; cat "$log" >&2; return 1; }
  export WAYLAND_DISPLAY="$name"
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
  unset DISPLAY XAUTHORITY
  if [[ ${#extra[@]} -eq 0 ]]; then
    local n=""
    for _ in $(seq 200); do
      n=$(grep -o 'Using public X11 display :[0-9]*' "$log" | grep -o ':[0-9]*' | head -n 1 || true)
      [[ -n $n ]] && break
      sleep 0.05
    done
    [[ -n $n ]] || { echo "services: mutter's Xwayland did not start:" >&2; cat "$log" >&2; return 1; }
    export DISPLAY=$n
    local auth
    auth=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1 || true)
    [[ -n $auth ]] && export XAUTHORITY=$auth
  fi
}

stop_gnome_wayland() {
  if [[ -n $PELLIX_MUTTER_PID ]]; then
    kill "$PELLIX_MUTTER_PID" 2>/dev/null || true
    wait "$PELLIX_MUTTER_PID" 2>/dev/null || true
  fi
  PELLIX_MUTTER_PID=""
  unset WAYLAND_DISPLAY XAUTHORITY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP
  if [[ -n $PELLIX_XVFB_DISPLAY ]]; then export DISPLAY=$PELLIX_XVFB_DISPLAY; fi
}

# The same with KDE Plasma's compositor (kwin_wayland --virtual, QPainter compositing), which
# offers wlr-layer-shell (version 3 in Plasma 5.27); with the variables a Plasma session gives
# (XDG_CURRENT_DESKTOP=KDE, KDE_FULL_SESSION, ...). No plasmashell: no StatusNotifier watcher.
PELLIX_KWIN_PID=""

start_kde_wayland() {
  local extra=(--xwayland) name="pellix-kwin-$$" dir
  [[ ${1:-} == --no-x11 ]] && extra=()
  dir=$(mktemp -d "$PELLIX_SERVICE_DIR/kwin.XXXXXX")
  # kwin_wayland carries the file capability cap_sys_resource, and where the bounding set lacks
  # it (a container) the kernel refuses to run the file at all: a copy carries none, and kwin
  # needs none headless.
  cp "$(command -v kwin_wayland)" "$dir/kwin_wayland"
  # kwin starts its argument once Wayland (and Xwayland) are up, with their variables set.
  cat >"$dir/ready" <<EOF
#!/bin/sh
printf '%s\n%s\n' "\${DISPLAY:-}" "\${XAUTHORITY:-}" >"$dir/env.tmp" && mv "$dir/env.tmp" "$dir/env"
EOF
  chmod +x "$dir/ready"
  PELLIX_XVFB_DISPLAY=${DISPLAY:-}
  # Its settings and caches stay in its own folder, out of the user's. It trusts every program
  # with its restricted protocols, so that the tests click and type through its fake input.
  env -u DISPLAY -u XAUTHORITY -u WAYLAND_DISPLAY KWIN_COMPOSE=Q KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
    XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" \
    "$dir/kwin_wayland" --virtual --no-lockscreen --width 1920 --height 1080 --socket "$name" \
    "${extra[@]}" "$dir/ready" >"$dir/kwin.log" 2>&1 &
  PELLIX_KWIN_PID=$!
  for _ in $(seq 600); do [[ -f $dir/env ]] && break; sleep 0.05; done
  [[ -f $dir/env && -S $XDG_RUNTIME_DIR/$name ]] || { echo "services: kwin did not start:" >&2; cat "$dir/kwin.log" >&2; return 1; }
  export WAYLAND_DISPLAY="$name"
  # What KWin prints, its scripts' print() included: the tests read windows' places there.
  export PELLIX_KWIN_LOG="$dir/kwin.log"
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE
  export KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
  unset DISPLAY XAUTHORITY
  if [[ ${#extra[@]} -gt 0 ]]; then
    local n auth
    { read -r n; read -r auth; } <"$dir/env"
    [[ -n $n ]] || { echo "services: kwin's Xwayland did not start:" >&2; cat "$dir/kwin.log" >&2; return 1; }
    export DISPLAY=$n
    [[ -n $auth ]] && export XAUTHORITY=$auth
  fi
  return 0
}

stop_kde_wayland() {
  if [[ -n $PELLIX_KWIN_PID ]]; then
    kill "$PELLIX_KWIN_PID" 2>/dev/null || true
    wait "$PELLIX_KWIN_PID" 2>/dev/null || true
  fi
  PELLIX_KWIN_PID=""
  unset WAYLAND_DISPLAY XAUTHORITY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP
  unset KDE_FULL_SESSION KDE_SESSION_VERSION PELLIX_KWIN_LOG
  if [[ -n $PELLIX_XVFB_DISPLAY ]]; then export DISPLAY=$PELLIX_XVFB_DISPLAY; fi
}

# run_in_gnome_wayland [--no-x11] CMD...: CMD in a headless GNOME session (see above); its status.
run_in_gnome_wayland() { run_in_wayland_session gnome "$@"; }
# run_in_kde_wayland [--no-x11] CMD...: the same in a headless KDE Plasma session.
run_in_kde_wayland() { run_in_wayland_session kde "$@"; }

run_in_wayland_session() {
  local desktop=$1; shift
  local lib
  lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/services.sh"
  local wrap=() private=0
  if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then wrap=(unshare -m); private=1; fi
  PELLIX_SERVICE_DIR=$PELLIX_SERVICE_DIR PELLIX_PRIVATE_X11=$private "${wrap[@]}" bash -c '
    set -u
    lib=$1; desktop=$2; shift 2
    source "$lib"
    # Only inside the private mount namespace: elsewhere this would hide every X server.
    if [[ $PELLIX_PRIVATE_X11 == 1 ]]; then
      mkdir -p -m 1777 /tmp/.X11-unix
      mount -t tmpfs -o mode=1777 none /tmp/.X11-unix || exit 1
    fi
    only=""; [[ ${1:-} == --no-x11 ]] && { only=--no-x11; shift; }
    start_${desktop}_wayland $only || exit 1
    "$@"; rc=$?
    stop_${desktop}_wayland
    exit $rc' _ "$lib" "$desktop" "$@"
}

# run_with_pipewire CMD...: CMD against a private PipeWire server (pipewire, WirePlumber and
# pipewire-pulse, its PulseAudio server, in a runtime folder of their own under the services'
# folder) that holds the same null sinks and defaults as the PulseAudio daemon above, as most
# desktops now run; its status. Needs start_test_services first (its session bus); the
# PulseAudio daemon stays up meanwhile.
# The microphone is a source node of its own, as PipeWire presents a sound card's microphone
# (pipewire_microphone), not a remapped monitor, which PipeWire runs as a loopback of two
# streams.
run_with_pipewire() {
  local dir
  dir=$(mktemp -d "$PELLIX_SERVICE_DIR/pipewire.XXXXXX")
  chmod 700 "$dir"
  mkdir -p "$dir/pulse"
  (
    set -u
    export XDG_RUNTIME_DIR=$dir PIPEWIRE_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir/pulse
    export PIPEWIRE_REMOTE=pipewire-0 PULSE_SERVER="unix:$dir/pulse/native"
    pids=()
    stop() { kill "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null; }
    trap stop EXIT
    pipewire >"$dir/pipewire.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do [[ -S $dir/pipewire-0 ]] && break; sleep 0.05; done
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    pids+=($!)
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl info 2>/dev/null | grep -q 'on PipeWire' \
      || { echo "services: the private PipeWire server did not start:" >&2; cat "$dir"/*.log >&2; exit 1; }
    # No processing cycle shorter than 1,024 frames (21.3 ms), as PipeWire's own settings ask
    # on a virtual machine (vm.overrides in pipewire.conf), which the server did not apply on
    # the virtual machine tried. Its driver here is a timer, not a sound card: a client asking
    # for 10 ms fragments brought the cycle down to 256 frames, the timer then began a cycle
    # more than 0.3 of a cycle late now and then, and plain recorders of the microphone lost or
    # gained whole cycles.
    pw-metadata -n settings 0 clock.min-quantum 1024 >/dev/null 2>&1 \
      || { echo "services: PipeWire refused the least processing cycle" >&2; exit 1; }
    pactl load-module module-null-sink sink_name=pellix_speakers >/dev/null &&
      pactl load-module module-null-sink sink_name=pellix_mic_feed >/dev/null &&
      pipewire_microphone pellix_mic pellix_mic_feed \
      || { echo "services: PipeWire refused the test devices" >&2; exit 1; }
    # The session manager makes a new node the default only once it has seen it.
    for _ in $(seq 200); do
      pactl set-default-sink pellix_speakers 2>/dev/null && pactl set-default-source pellix_mic 2>/dev/null &&
        [[ $(pactl get-default-sink 2>/dev/null) == pellix_speakers ]] &&
        [[ $(pactl get-default-source 2>/dev/null) == pellix_mic ]] && break
      sleep 0.05
    done
    "$@"
  )
}

# pipewire_microphone NAME FEED: under a PipeWire server, a stereo source node NAME (a
# null-audio node of media class Audio/Source/Virtual) that drives its processing cycles as a
# sound card's microphone does (with the driver priority WirePlumber gives an analog capture
# device), fed by direct links from the monitor ports of the sink FEED: what plays into FEED is
# what the microphone captures. Its status.
pipewire_microphone() {
  local name=$1 feed=$2 ch ok
  pactl load-module module-null-sink sink_name="$name" media.class=Audio/Source/Virtual \
    channels=2 channel_map=front-left,front-right \
    sink_properties="device.description=Microphone priority.driver=2009 priority.session=2009" \
    >/dev/null || return 1
  for ch in FL FR; do
    ok=0
    # The ports exist once the server has made the node.
    for _ in $(seq 200); do
      pw-link "$feed:monitor_$ch" "$name:input_$ch" >/dev/null 2>&1 && { ok=1; break; }
      sleep 0.05
    done
    [[ $ok == 1 ]] || return 1
  done
}
