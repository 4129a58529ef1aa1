#!/usr/bin/env python3
"""The program beside the floor of its engine, printed as ratios.

The floor is bench/floor_view: one 1366 x 768 window with one web view loading a small HTML
string. Each program runs under its own Xvfb with a fresh home directory and runtime folder.

  memory      distinct resident pages of the whole process tree (from /proc/PID/pagemap, so a
              page shared by several processes counts once) and anonymous PSS (smaps_rollup),
              both 15 s after start. Goal: at most 1.3 x the floor.
  first frame time from start to the first non-blank frame on the screen, runs of the two
              interleaved, median of each. Goal: at most 1.2 x the floor.
  idle CPU    CPU time of the whole tree over 60 s, the program started hidden in the tray,
              after the same 15 s settling. Goal: at most 1.5 x the floor.

Run as root (pagemap frame numbers), with Xvfb installed:
  python3 bench/lean_compare.py --build build/release [--runs 5] [--idle 60] [--only memory,frame,idle]
"""
import argparse
import array
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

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

    def start(self, argv):
        return subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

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


def idle_cpu(program, seconds):
    session = Session(window_manager=True)
    proc = session.start(program)
    try:
        time.sleep(SETTLE_S)
        before = {pid: cpu_ns(pid) for pid in tree(proc.pid)}
        time.sleep(seconds)
        after = {pid: cpu_ns(pid) for pid in tree(proc.pid)}
        # Threads that ended in between are not counted; in an idle program none should.
        used = sum(max(after[p] - before.get(p, 0), 0) for p in after)
        return used / 1e9 / seconds * 100.0  # percent of one core
    finally:
        stop(proc)
        session.close()


def ratio(a, b):
    return a / b if b else float("inf")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="the build tree to take pellix and floor_view from")
    parser.add_argument("--runs", type=int, default=5, help="first-frame runs of each program")
    parser.add_argument("--idle", type=float, default=60.0, help="seconds of idle CPU measured")
    parser.add_argument("--only", default="memory,frame,idle")
    args = parser.parse_args()
    pellix = os.path.abspath(os.path.join(args.build, "desktop/src/pellix"))
    floor = os.path.abspath(os.path.join(args.build, "bench/floor_view"))
    for path in (pellix, floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"lean_compare: {path} is missing (build the tree first)")
    if not shutil.which("Xvfb"):
        sys.exit("lean_compare: Xvfb is not installed")
    only = set(args.only.split(","))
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

    if "idle" in only:
        p_cpu = idle_cpu([pellix, "--hidden"], args.idle)
        f_cpu = idle_cpu([floor], args.idle)
        print(f"idle CPU over {args.idle:.0f} s, pellix hidden in the tray (percent of one core)")
        print(f"  pellix {p_cpu:6.3f} %  floor {f_cpu:6.3f} %  ratio {ratio(p_cpu, f_cpu):5.2f}  (goal <= 1.50)")
        results.append(("idle CPU", ratio(p_cpu, f_cpu), 1.5))

    print()
    for name, value, goal in results:
        print(f"{name:12s} ratio {value:5.2f}  goal <= {goal:.2f}  {'met' if value <= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
