#!/usr/bin/env python3
"""The program beside the floor of its engine, printed as ratios.

The floor is bench/floor_view: one 1366 x 768 window with one web view loading a small HTML
string. Each program runs under its own Xvfb with a fresh home directory and runtime folder.

  memory      distinct resident pages of the whole process tree (from /proc/PID/pagemap, so a
              page shared by several processes counts once) and anonymous PSS (smaps_rollup),
              both 15 s after start. Goal: at most 1.3 x the floor.
  first frame time from start to the first non-blank frame on the screen, runs of the two
              interleaved, median of each. Goal: at most 1.2 x the floor.
  idle        CPU time and wake-ups (voluntary context switches) of the whole tree over 60 s,
              the program signed in against the development back end, started hidden in the
              tray (bench/tray_driver is the tray host: without one the program shows main),
              microphone monitoring on, after the same 15 s settling; the floor view in the
              same session. Goals: at most 1.3 x the floor's CPU, at most 3 wake-ups/s.
  idle-shown  the same with the main window shown on Home and nothing changing, beside the floor
              view showing the same page with its scripts (the program's export served by the
              development back end's web port, opened as a plain web page). Goals: at most
              1.5 x that floor's CPU, at most 5 wake-ups/s.
  recording   CPU-seconds of the whole tree per recorded minute while a recording runs (two
              tones playing into a private PulseAudio daemon's null sinks, the chunks going to
              the development back end). The program starts hidden in the tray and the
              recording is started from the tray menu (a stand-in panel, bench/tray_driver), so
              main is never shown (the overlay shows); then main is shown and focused from the
              tray and the same is measured again. Floor: `parecord` of the same two sources
              with 100 ms fragments, as the program asks, piped into `sox -m` writing 16 kHz
              mono, over the same time, beside the same floor with parecord's default fragments.
              Every figure is taken once per player latency (--players: milliseconds, or
              "default" for the sound server's default latency, as media players and meeting
              applications leave it): the tone players' latency sets how often the null sinks
              render, and so the wake-ups of the sound server and of every capture alike. The
              audio each side delivered (the floor's file, the back end's copy of the program's
              chunks) is checked for length and for silent 100 ms pieces, so that a latency that
              starves the captures shows. Goals, as ratios to the 100 ms floor: at most 2 x with
              main hidden, at most 3 x with main shown.

Run as root (pagemap frame numbers), with Xvfb, openbox, PulseAudio and sox installed:
  python3 bench/lean_compare.py --build build/release [--runs 5] [--idle 60] [--record 60]
                                [--players 10,40,default]
                                [--only memory,frame,idle,idle-shown,recording]
                                [--phases hidden,shown,default-floor] [--threads 8]
                                [--program-env NAME=VALUE ...]
"""
import argparse
import array
import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import statistics
import threading
import subprocess
import sys
import tempfile
import time
import wave

PAGE = os.sysconf("SC_PAGE_SIZE")
SETTLE_S = 15.0


# ------------------------------------------------------------------ process tree

def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(name))
    return kids


def tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds (schedstat: finer than ticks)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_usage(pids):
    """{(pid, tid): (CPU ns, voluntary context switches)} of every thread of `pids`."""
    usage = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    cpu = int(f.read().split()[0])
                switches = 0
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches = int(line.split()[1])
                usage[(pid, tid)] = (cpu, switches)
            except (OSError, ValueError, IndexError):
                pass
    return usage


def comm(pid, tid=None):
    path = f"/proc/{pid}/task/{tid}/comm" if tid else f"/proc/{pid}/comm"
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


LAST_BREAKDOWN = []
BREAKDOWN_ROWS = 8  # --threads
PROGRAM_ENV = {}  # --program-env: added to the environment of pellix only, never of a floor


def tree_activity(root, seconds):
    """CPU seconds and wake-ups of the tree of `root` over the next `seconds`. A thread that
    starts in between counts from zero; one that ends in between is not counted. The busiest
    threads of the window (BREAKDOWN_ROWS of them) are kept in LAST_BREAKDOWN: (CPU s, wake-ups,
    process, thread)."""
    before = task_usage(tree(root))
    time.sleep(seconds)
    after = task_usage(tree(root))
    cpu = wakeups = 0
    rows = []
    for key, (c, w) in after.items():
        c0, w0 = before.get(key, (0, 0))
        cpu += max(c - c0, 0)
        wakeups += max(w - w0, 0)
        # The process by name and id (a tree has several web processes); a process's first
        # thread (its main thread) is marked, and so is a thread that was never named (it
        # carries its process's name: the engine's allocator scavenger, for one).
        thread = comm(key[0], key[1])
        if key[1] == str(key[0]):
            thread += " (main)"
        elif thread == comm(key[0]):
            thread += " (unnamed)"
        rows.append((max(c - c0, 0) / 1e9, max(w - w0, 0), f"{comm(key[0])}[{key[0]}]", thread))
    rows.sort(reverse=True)
    LAST_BREAKDOWN[:] = rows[:BREAKDOWN_ROWS]
    return cpu / 1e9, wakeups


def print_breakdown(seconds, indent="      "):
    for cpu, wakeups, process, thread in LAST_BREAKDOWN:
        print(f"{indent}{cpu / seconds * 100:6.2f} % {wakeups / seconds:8.1f} wake-ups/s  {process}/{thread}")


def resident_frames(pid):
    """The physical frame numbers of the pages of `pid` that are resident."""
    frames = set()
    ranges = []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            current = None
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    lo, hi = first.split("-")
                    current = (int(lo, 16), int(hi, 16))
                elif first == "Rss:" and current and int(line.split()[1]) > 0:
                    ranges.append(current)
        fd = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
    except OSError:
        return frames
    try:
        chunk_pages = 1 << 16
        for lo, hi in ranges:
            page = lo // PAGE
            end = hi // PAGE
            while page < end:
                n = min(chunk_pages, end - page)
                data = os.pread(fd, n * 8, page * 8)
                entries = array.array("Q")
                entries.frombytes(data[: len(data) // 8 * 8])
                for value in set(entries):  # non-resident entries collapse to a few values
                    if value >> 63 & 1:
                        frames.add(value & ((1 << 55) - 1))
                page += n
    finally:
        os.close(fd)
    return frames


def anon_pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss_Anon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# ------------------------------------------------------------------ environment

class Session:
    """An Xvfb display, a session bus and a fresh home for one program run."""
    warned_port = False

    def __init__(self, width=1366, height=768, window_manager=False):
        self.dir = tempfile.mkdtemp(prefix="pellix-lean-")
        self.procs = []
        n = 120
        while os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            n += 1
        self.display = f":{n}"
        self.procs.append(subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(200):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                break
            time.sleep(0.025)
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local/state"),
            "LANG": "C.UTF-8",
        }
        if shutil.which("dbus-daemon"):
            out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                                  "--print-pid=1"], capture_output=True, text=True, env=self.env)
            lines = out.stdout.split()
            if len(lines) >= 2:
                self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
                self.dbus_pid = int(lines[1])
        if window_manager and shutil.which("openbox"):
            self.procs.append(subprocess.Popen(["openbox"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        env = self.env
        if os.path.basename(argv[0]) == "pellix" and PROGRAM_ENV:
            env = dict(self.env, **PROGRAM_ENV)
        return subprocess.Popen(argv, env=env, start_new_session=True, **kwargs)

    def start_audio(self, tone_seconds, player_latency_ms=10):
        """A private PulseAudio daemon: speakers and a microphone fed by a second null sink,
        with a tone playing into each for `tone_seconds`, its player asking for
        `player_latency_ms` of latency (None: the player's and the server's defaults)."""
        pulse = os.path.join(self.dir, "pulse")
        os.makedirs(pulse, mode=0o700)
        self.env["PULSE_RUNTIME_PATH"] = pulse
        self.env["PULSE_STATE_PATH"] = os.path.join(self.dir, "pulse-state")
        self.env["PULSE_SERVER"] = f"unix:{pulse}/native"
        self.procs.append(self.start([
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=false",
            "--disable-shm=yes", "-n",
            f"--load=module-native-protocol-unix socket={pulse}/native auth-anonymous=1",
            "--load=module-null-sink sink_name=pellix_speakers",
            "--load=module-null-sink sink_name=pellix_mic_feed",
            "--load=module-remap-source source_name=pellix_mic master=pellix_mic_feed.monitor"]))
        for _ in range(200):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the private PulseAudio daemon did not start")
        subprocess.run(["pactl", "set-default-sink", "pellix_speakers"], env=self.env, capture_output=True)
        subprocess.run(["pactl", "set-default-source", "pellix_mic"], env=self.env, capture_output=True)
        for sink, freq in (("pellix_mic_feed", 440), ("pellix_speakers", 1000)):
            wav = os.path.join(self.dir, f"tone{freq}.wav")
            subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "1", "-b", "16", wav, "synth",
                            str(int(tone_seconds)), "sine", str(freq), "vol", "0.5"], check=True)
            latency = [f"--latency-msec={player_latency_ms}"] if player_latency_ms else []
            self.procs.append(self.start(["paplay", "-d", sink] + latency + [wav]))

    def start_backend(self, exe, pages=None):
        """The development back end on free loopback ports; the program is pointed at it and
        signed in as its development user. `pages`: the export its web port serves (else an
        empty folder). Answers the web port's base URL."""
        # The pages may only fetch from the development API's own address (port 8000, by the
        # content security policy); on another port their requests are blocked and Home shows
        # a page that never loaded its data. Run in a network namespace of its own (unshare -n)
        # to have the port free.
        api = API_PORT if port_free(API_PORT) else free_port()
        if api != API_PORT and not Session.warned_port:
            Session.warned_port = True
            print(f"lean_compare: port {API_PORT} is taken; the pages' requests to the back end "
                  "on another port are blocked (run under unshare -n)", file=sys.stderr)
        web = free_port()
        out = pages or os.path.join(self.dir, "out")
        os.makedirs(out, exist_ok=True)
        self.procs.append(self.start([exe, "--port", str(api), "--web-port", str(web), "--out", out,
                                      "--data", os.path.join(self.dir, "backend")]))
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", api), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        data = os.path.join(self.env["XDG_DATA_HOME"], "com.pellix.io")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "settings.json"), "w") as f:
            f.write('{"api_base_url":"http://127.0.0.1:%d"}\n' % api)
        with open(os.path.join(data, "pellix_auth.json"), "w") as f:
            f.write('{"auth_data":{"auth_token":null,"user_token":"pellix-dev-token","user_data":'
                    '{"id":1,"email":"dev@pellix.local","first_name":"Dev","last_name":"User"},'
                    '"autostart_enabled_for_user":true}}\n')
        return f"http://127.0.0.1:{web}"

    def record_streams(self):
        """How many record streams the sound server has."""
        out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=self.env,
                             capture_output=True, text=True).stdout
        return len([line for line in out.splitlines() if line.strip()])

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if getattr(self, "dbus_pid", None):
            try:
                os.kill(self.dbus_pid, signal.SIGTERM)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


API_PORT = 8000


def port_free(port):
    """Whether a server can listen on `port` now (with SO_REUSEADDR, as the back end's sockets
    are made: a port whose last connections wait out their close is free)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TrayDriver:
    """bench/tray_driver: the panel through which the program's tray menu is clicked."""

    def __init__(self, session, exe):
        self.proc = session.start([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("tray_driver could not own the StatusNotifierWatcher name")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def stop(proc):
    """Ends a program and everything it started (its own process group)."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(5)
    except (OSError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()
    time.sleep(0.3)
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # stragglers of the group
    except OSError:
        pass


# ------------------------------------------------------------------ screen

class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
        ("create_image", ctypes.c_void_p),
        ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
        ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p),
        ("sub_image", ctypes.c_void_p), ("add_pixel", ctypes.c_void_p)]


class Screen:
    """Reads the X screen through Xlib."""

    def __init__(self, display):
        lib = ctypes.util.find_library("X11")
        if not lib:
            raise RuntimeError("libX11 not found")
        self.x = ctypes.CDLL(lib)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.dpy = None
        for _ in range(200):
            self.dpy = self.x.XOpenDisplay(display.encode())
            if self.dpy:
                break
            time.sleep(0.025)
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def colours(self, width, height):
        """How many distinct colours a sample of the screen shows."""
        image = self.x.XGetImage(self.dpy, self.root, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        img = image.contents
        size = img.bytes_per_line * img.height
        pixels = memoryview(ctypes.string_at(img.data, size)).cast("I")
        count = len(set(pixels[::7]))
        img.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        return count


def first_frame_seconds(session, argv, timeout=30.0):
    """Seconds from the start of `argv` to a screen of at least 8 colours (text drawn: a blank
    window, the root and a plain background give one or two)."""
    screen = Screen(session.display)
    start = time.monotonic()
    proc = session.start(argv)
    try:
        while time.monotonic() - start < timeout:
            if screen.colours(1366, 768) >= 8:
                return time.monotonic() - start
            time.sleep(0.005)
        return float("nan")
    finally:
        stop(proc)
        screen.close()


def startup_timeline(session, argv, timeout=30.0):
    """One start of `argv` with its standard output read as it comes: each log line stamped
    with the milliseconds since the start (the log's own stamps are whole seconds), and the
    time of the first non-blank frame."""
    screen = Screen(session.display)
    lines = []
    start = time.monotonic()
    proc = session.start(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def read():
        for raw in proc.stdout:
            lines.append(((time.monotonic() - start) * 1000.0, raw.decode(errors="replace").rstrip()))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    frame = float("nan")
    try:
        while time.monotonic() - start < timeout:
            if screen.colours(1366, 768) >= 8:
                frame = (time.monotonic() - start) * 1000.0
                break
            time.sleep(0.005)
        time.sleep(0.5)
        return frame, list(lines)
    finally:
        stop(proc)
        screen.close()
        reader.join(2)


# ------------------------------------------------------------------ measurements

def settled_memory(program):
    session = Session()
    proc = session.start(program)
    try:
        time.sleep(SETTLE_S)
        pids = tree(proc.pid)
        frames = set()
        for pid in pids:
            frames |= resident_frames(pid)
        pss = sum(anon_pss_kib(pid) for pid in pids)
        return len(frames) * PAGE / 2**20, pss / 1024, len(pids)
    finally:
        stop(proc)
        session.close()


def idle_activity(program, seconds, tools, page=None, tray=False):
    """Percent of one core and wake-ups per second of `program`'s tree while idle, in a session
    with sound server and back end, signed in. `page`: a path of the program's pages served by
    the back end's web port, appended to `program` as a URL (a floor view showing that page).
    `tray`: with a tray host (bench/tray_driver), without which the program shows main even when
    started hidden."""
    session = Session(window_manager=True)
    host = None
    try:
        session.start_audio(SETTLE_S + seconds + 10)
        web = session.start_backend(tools["backend"], tools["pages"] if page else None)
        if tray:
            host = TrayDriver(session, tools["tray"])
        proc = session.start(program + ([web + page] if page else []))
        try:
            time.sleep(SETTLE_S)
            cpu, wakeups = tree_activity(proc.pid, seconds)
            return cpu / seconds * 100.0, wakeups / seconds, list(LAST_BREAKDOWN)
        finally:
            stop(proc)
    finally:
        if host:
            host.close()
        session.close()


def delivered_audio(path, recorded_s):
    """What a 16 kHz mono 16-bit file holds: (seconds, silent 100 ms pieces, the recorded time it
    was compared with). The samples are taken from the data chunk up to the end of the file,
    whatever its header says (a writer that was stopped may not have rewritten it)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return (0.0, 0, recorded_s)
    at = data.find(b"data", 12)
    samples = array.array("h")
    if at >= 0:
        body = data[at + 8:]
        samples.frombytes(body[: len(body) // 2 * 2])
    piece = 1600
    silent = 0
    for start in range(0, len(samples) - piece + 1, piece):
        chunk = samples[start:start + piece]
        if sum(v * v for v in chunk[::4]) / (piece // 4) < 100.0 ** 2:
            silent += 1
    return (len(samples) / 16000.0, silent, recorded_s)


def describe_audio(label, audio):
    seconds, silent, recorded = audio
    print(f"    {label}: {seconds:6.1f} s delivered over {recorded:6.1f} s recorded, "
          f"{silent} silent 100 ms pieces")


def recording_activity(pellix, seconds, tools, player_latency_ms, phases):
    """CPU-seconds per recorded minute and wake-ups per second of the program's tree while it
    records: (main hidden, main shown, the audio the back end received); a phase left out of
    `phases` is None (main is then never shown)."""
    session = Session(window_manager=True)
    try:
        session.start_audio(SETTLE_S + 2 * seconds + 60, player_latency_ms)
        session.start_backend(tools["backend"])
        tray = TrayDriver(session, tools["tray"])
        # Started in the tray: main is never shown before the recording.
        proc = session.start([pellix, "--hidden"])
        try:
            time.sleep(SETTLE_S)
            if not tray.send("click Start Note Taking") or not wait_for(lambda: session.record_streams() >= 2, 30):
                raise RuntimeError("the recording did not start from the tray")
            started = time.monotonic()
            time.sleep(5)
            # Main stays hidden; the overlay shows.
            hidden = shown = None
            if "hidden" in phases:
                cpu, wakeups = tree_activity(proc.pid, seconds)
                hidden = (cpu * 60.0 / seconds, wakeups / seconds, list(LAST_BREAKDOWN))
            if "shown" in phases:
                # The menu's "Open Pellix", else a left click on the item (which shows a hidden
                # main).
                if not tray.send("click Open Pellix") and not tray.send("activate"):
                    raise RuntimeError("main could not be shown from the tray")
                time.sleep(5)
                cpu, wakeups = tree_activity(proc.pid, seconds)
                shown = (cpu * 60.0 / seconds, wakeups / seconds, list(LAST_BREAKDOWN))
            # A quit finalizes: the last chunk reaches the back end before the program ends.
            recorded = time.monotonic() - started
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(25)
            except subprocess.TimeoutExpired:
                pass
            backend = os.path.join(session.dir, "backend")
            files = [os.path.join(backend, name) for name in os.listdir(backend) if name.endswith(".wav")] \
                if os.path.isdir(backend) else []
            audio = delivered_audio(max(files, key=os.path.getsize), recorded) if files else (0.0, 0, recorded)
            return hidden, shown, audio
        finally:
            stop(proc)
            tray.close()
    finally:
        session.close()


def recording_floor(seconds, player_latency_ms, latency_ms=None):
    """The same for `parecord` of both sources piped into `sox -m`, writing 16 kHz mono;
    `latency_ms` asks parecord for fragments of that length (else its default). Also the audio
    the file received."""
    session = Session()
    try:
        session.start_audio(SETTLE_S + seconds + 30, player_latency_ms)
        raw = "-t raw -r 48000 -e floating-point -b 32 -c 1"
        rec = "parecord --raw --format=float32le --rate=48000 --channels=1"
        if latency_ms:
            rec += f" --latency-msec={latency_ms}"
        out = os.path.join(session.dir, "floor.wav")
        script = (f"exec sox -q -m {raw} <({rec} -d pellix_mic) {raw} <({rec} -d pellix_speakers.monitor) "
                  f"-r 16000 -c 1 -b 16 {out}")
        proc = session.start(["bash", "-c", script])
        try:
            if not wait_for(lambda: session.record_streams() >= 2, 20):
                raise RuntimeError("parecord did not start")
            started = time.monotonic()
            time.sleep(5)
            cpu, wakeups = tree_activity(proc.pid, seconds)
            recorded = time.monotonic() - started
            os.killpg(proc.pid, signal.SIGINT)  # sox ends its file on an interrupt
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
            return cpu * 60.0 / seconds, wakeups / seconds, delivered_audio(out, recorded)
        finally:
            stop(proc)
    finally:
        session.close()


def ratio(a, b):
    return a / b if b else float("inf")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="the build tree to take pellix and floor_view from")
    parser.add_argument("--runs", type=int, default=5, help="first-frame runs of each program")
    parser.add_argument("--idle", type=float, default=60.0, help="seconds of idle CPU measured")
    parser.add_argument("--timeline", action="store_true",
                        help="with frame: print one start's log lines stamped in milliseconds")
    parser.add_argument("--record", type=float, default=60.0, help="seconds of each recording phase measured")
    parser.add_argument("--players", default="10,40,default",
                        help="recording: the tone players' latencies in ms (or \"default\": the "
                             "sound server's), one measurement each")
    parser.add_argument("--only", default="memory,frame,idle,idle-shown,recording")
    parser.add_argument("--phases", default="hidden,shown,default-floor",
                        help="recording: which of main hidden, main shown and the floor with "
                             "parecord's default fragments to measure")
    parser.add_argument("--threads", type=int, default=8, help="the busiest threads listed")
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable added to the program's environment (not the floors'), to "
                             "measure an engine setting side by side; may be given several times")
    args = parser.parse_args()
    global BREAKDOWN_ROWS
    BREAKDOWN_ROWS = args.threads
    for item in args.program_env:
        name, sep, value = item.partition("=")
        if not sep or not name:
            sys.exit(f"lean_compare: --program-env takes NAME=VALUE, not {item!r}")
        PROGRAM_ENV[name] = value
    if PROGRAM_ENV:
        print("pellix runs with " + " ".join(f"{k}={v}" for k, v in PROGRAM_ENV.items()))
    phases = set(args.phases.split(","))
    pellix = os.path.abspath(os.path.join(args.build, "desktop/src/pellix"))
    floor = os.path.abspath(os.path.join(args.build, "bench/floor_view"))
    tools = {"backend": os.path.abspath(os.path.join(args.build, "tools/dev-backend/pellix-dev-backend")),
             "tray": os.path.abspath(os.path.join(args.build, "bench/tray_driver"))}
    only = set(args.only.split(","))
    needed = [pellix, floor] + (list(tools.values()) if only & {"idle", "idle-shown", "recording"} else [])
    # The export compiled into the program (the web build writes it to out/ of the build tree).
    tools["pages"] = os.path.abspath(os.path.join(args.build, "out"))
    if "idle-shown" in only and not os.path.isfile(os.path.join(tools["pages"], "index.html")):
        sys.exit(f"lean_compare: {tools['pages']}/index.html is missing (build the tree first)")
    for path in needed:
        if not os.access(path, os.X_OK):
            sys.exit(f"lean_compare: {path} is missing (build the tree first)")
    if not shutil.which("Xvfb"):
        sys.exit("lean_compare: Xvfb is not installed")
    results = []

    if "memory" in only:
        p_pages, p_pss, p_n = settled_memory([pellix])
        f_pages, f_pss, f_n = settled_memory([floor])
        print(f"memory, 15 s after start ({p_n} and {f_n} processes)")
        print(f"  distinct resident  pellix {p_pages:8.1f} MiB  floor {f_pages:8.1f} MiB  ratio {ratio(p_pages, f_pages):5.2f}  (goal <= 1.30)")
        print(f"  anonymous PSS      pellix {p_pss:8.1f} MiB  floor {f_pss:8.1f} MiB  ratio {ratio(p_pss, f_pss):5.2f}")
        results.append(("memory", ratio(p_pages, f_pages), 1.3))

    if "frame" in only:
        session = Session()
        try:
            p_times, f_times = [], []
            for _ in range(args.runs):
                p_times.append(first_frame_seconds(session, [pellix]))
                f_times.append(first_frame_seconds(session, [floor]))
        finally:
            session.close()
        p_med, f_med = statistics.median(p_times), statistics.median(f_times)
        print(f"first non-blank frame, {args.runs} interleaved runs each, median")
        print(f"  pellix {p_med * 1000:7.0f} ms  floor {f_med * 1000:7.0f} ms  ratio {ratio(p_med, f_med):5.2f}  (goal <= 1.20)")
        print("  pellix runs: " + " ".join(f"{t * 1000:.0f}" for t in p_times) + " ms")
        print("  floor runs:  " + " ".join(f"{t * 1000:.0f}" for t in f_times) + " ms")
        results.append(("first frame", ratio(p_med, f_med), 1.2))
        if args.timeline:
            session = Session()
            try:
                frame, lines = startup_timeline(session, [pellix])
            finally:
                session.close()
            print(f"  one more start, its log as it arrived (ms since the start); first frame at {frame:.0f} ms:")
            for at, text in lines:
                if at <= frame + 500:
                    print(f"    {at:7.0f}  {text[:150]}")

    if "idle" in only:
        p_cpu, p_wake, p_rows = idle_activity([pellix, "--hidden"], args.idle, tools, tray=True)
        f_cpu, f_wake, _ = idle_activity([floor], args.idle, tools)
        print(f"idle over {args.idle:.0f} s, pellix signed in and hidden in the tray, monitoring on")
        print(f"  CPU (% of a core)  pellix {p_cpu:6.3f}  floor {f_cpu:6.3f}  ratio {ratio(p_cpu, f_cpu):5.2f}  (goal <= 1.30)")
        print(f"  wake-ups per s     pellix {p_wake:6.1f}  floor {f_wake:6.1f}  (goal <= 3 for pellix); busiest threads:")
        LAST_BREAKDOWN[:] = p_rows
        print_breakdown(args.idle)
        results.append(("idle CPU", ratio(p_cpu, f_cpu), 1.3))
        results.append(("idle wake/s", p_wake, 3.0))

    if "idle-shown" in only:
        p_cpu, p_wake, p_rows = idle_activity([pellix], args.idle, tools)
        f_cpu, f_wake, f_rows = idle_activity([floor], args.idle, tools, page="/")
        print(f"idle over {args.idle:.0f} s, pellix signed in with main shown on Home, nothing changing")
        print(f"  CPU (% of a core)  pellix {p_cpu:6.3f}  the page in a plain view {f_cpu:6.3f}  "
              f"ratio {ratio(p_cpu, f_cpu):5.2f}  (goal <= 1.50)")
        print(f"  wake-ups per s     pellix {p_wake:6.1f}  the page in a plain view {f_wake:6.1f}  "
              "(goal <= 5 for pellix); busiest threads:")
        LAST_BREAKDOWN[:] = p_rows
        print_breakdown(args.idle)
        print("    the plain view's busiest threads:")
        LAST_BREAKDOWN[:] = f_rows
        print_breakdown(args.idle)
        results.append(("idle shown CPU", ratio(p_cpu, f_cpu), 1.5))
        results.append(("idle shown w/s", p_wake, 5.0))

    if "recording" in only:
        for players in args.players.split(","):
            latency = None if players.strip() == "default" else int(players)
            label = "default" if latency is None else f"{latency} ms"
            hidden, shown, audio = recording_activity(pellix, args.record, tools, latency, phases)
            r_cpu, r_wake, r_audio = recording_floor(args.record, latency, latency_ms=100)
            d_cpu, d_wake, d_audio = recording_floor(args.record, latency) \
                if "default-floor" in phases else (None, None, None)
            print(f"recording, players at {label} latency, {args.record:.0f} s each, "
                  "CPU-seconds per recorded minute of the whole tree")
            print(f"  floor: parecord | sox, 100 ms fragments   {r_cpu:6.2f}  wake-ups/s {r_wake:7.1f}")
            if d_cpu is not None:
                print(f"  floor, parecord's default fragments      {d_cpu:6.2f}  wake-ups/s {d_wake:7.1f}")
            for name, phase, goal in (("main shown ", shown, 3.0), ("main hidden", hidden, 2.0)):
                if phase is None:
                    continue
                cpu, wake, rows = phase
                beside = f"; default-fragment floor {ratio(cpu, d_cpu):5.2f}" if d_cpu is not None else ""
                print(f"  {name}  pellix {cpu:7.2f}  ratio {ratio(cpu, r_cpu):6.2f} (goal <= {goal:.0f}"
                      f"{beside})  wake-ups/s {wake:7.1f}; busiest threads:")
                LAST_BREAKDOWN[:] = rows
                print_breakdown(args.record)
            print("  audio received (16 kHz mono):")
            describe_audio("pellix, the back end's copy", audio)
            describe_audio("floor, 100 ms fragments  ", r_audio)
            if d_audio is not None:
                describe_audio("floor, default fragments ", d_audio)
            if shown is not None:
                results.append((f"rec. shown {label}", ratio(shown[0], r_cpu), 3.0))
            if hidden is not None:
                results.append((f"rec. hidden {label}", ratio(hidden[0], r_cpu), 2.0))

    print()
    for name, value, goal in results:
        print(f"{name:20s} {value:6.2f}  goal <= {goal:.2f}  {'met' if value <= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
