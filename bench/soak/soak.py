#!/usr/bin/env python3
"""A whole evening on air, compressed: the real program of a build under Xvfb,
paired with the simulator playing an evening (--evening), the real OBS 32 of
the fixture (VELGORA_SOAK_OBS=30 for OBS 30) with the cards shown and camera control in Auto, and Chromium
keeping the page open as OBS's browser would. The program is driven through
its own window keys (xdotool), as an operator would.

Faults on a schedule (fractions of the run): the game service down for 20 s,
then answering a web page for 20 s, then trickling for 20 s; OBS killed and
started again on the same port, password and saved collection (the program
reconnects and prepares by itself; the operator presses Auto once); the design site refusing for a while (the operator asks
for a design during it and once it is over). After a fault the operator
switches Auto on again once the game data are fresh. Every few minutes the
operator asks for a design update and applies what was prepared. The window's
own texts tell each step whether it took.

Sampled every 5 s: the program's resident memory, descriptors, threads and
CPU; OBS's inputs and the filters of the scene and the camera; the page's JS
heap, DOM nodes, cards drawn and players in its state. OBS is watched every
quarter second, so that each night and day of the game is matched with the
moment OBS showed it. Every text the window's labels show is read at each
change through the accessibility bus (status_watch.py), as a screen reader
would.

Writes samples.csv, flips.csv, status.csv, events.txt, report.md and PNG
plots (gnuplot) into the output folder, and in screens/ the window at each
step of the operator.
  soak.py --build DIR --minutes N --out DIR [--smoke]
Run through bench/soak/run.sh, which provides the session bus and keyring."""
import argparse
import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINDOW = "Velgora — только плашки"
SCENE = "Игра"
CAMERA = "Camera"
MICROPHONE = "Mic"
# Which OBS of the fixtures the evening meets: the newest, unless told.
SOAK_OBS = os.environ.get("VELGORA_SOAK_OBS", "32")


def now():
    return time.time()


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.out = os.path.abspath(args.out)
        os.makedirs(self.out, exist_ok=True)
        self.events = open(os.path.join(self.out, "events.txt"), "w", encoding="utf-8")
        self.started = now()
        self.end = self.started + args.minutes * 60
        self.procs = []
        self.flips = []  # (unix s, game, phase) from the simulator
        self.watch = []  # (unix s, night bool, items, inputs)
        self.watch_lock = threading.Lock()
        self.page_samples = []
        self.faults = []  # (start, end, name)
        self.failures = []
        self.auto_from = float("inf")
        self.ended = self.end
        self.statuses = []  # (unix s, label, text) from the window
        cache = open(os.path.join(self.build, "CMakeCache.txt"), encoding="utf-8").read()
        backend = re.search(r"^VELGORA_BACKEND:STRING=(\S+)$", cache, re.M).group(1)
        self.port = int(backend.rsplit(":", 1)[1])
        conf = dict(
            line.split("=", 1)
            for line in open(os.path.join(self.build, "tests/obs_real/obs%s.conf" % SOAK_OBS), encoding="utf-8")
            .read()
            .splitlines()
            if "=" in line
        )
        if "absent" in conf:
            raise SystemExit("soak: no OBS %s: %s" % (SOAK_OBS, conf["absent"]))
        self.obs_conf = conf
        self.obs_state = os.path.join(self.out, "obs")
        self.probe_bin = os.path.join(self.build, "tests/windows/obs_probe")

    # --- bookkeeping ---------------------------------------------------------
    def log(self, text):
        line = "%8.1f %s" % (now() - self.started, text)
        print(line, flush=True)
        self.events.write(line + "\n")
        self.events.flush()

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        return proc

    # --- peers ---------------------------------------------------------------
    def start_display(self):
        read, write = os.pipe()
        self.xvfb = self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                               pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        number = os.read(read, 16).decode().strip()
        os.close(read)
        os.environ["DISPLAY"] = ":" + number
        self.log("display :%s" % number)

    def start_simulator(self):
        argv = [os.path.join(self.build, "tools/simulator/velgora-simulator"), "--port", str(self.port),
                "--approve-after", "1", "--evening", "--design-after", str(self.args.design_minutes),
                "--design-every", str(self.args.design_minutes)]
        self.simulator = self.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, bufsize=1)
        self.sim_log = open(os.path.join(self.out, "simulator.log"), "w", encoding="utf-8")
        ready = threading.Event()

        def read():
            for line in self.simulator.stdout:
                self.sim_log.write(line)
                self.sim_log.flush()
                m = re.match(r"simulator: game (\d+) (\w+) at (\d+)", line)
                if m:
                    self.flips.append((int(m.group(3)) / 1000.0, int(m.group(1)), m.group(2)))
                if "game service on" in line:
                    ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(20):
            raise SystemExit("soak: the simulator did not start")

    def fault(self, name, seconds):
        self.log("fault: %s for %d s" % (name, seconds))
        self.faults.append((now(), now() + seconds, name))
        self.simulator.stdin.write("%s %d\n" % (name, seconds))
        self.simulator.stdin.flush()

    def start_obs(self):
        env = dict(os.environ, OBS_CANVAS="1280x720")
        if "root" in self.obs_conf:
            # OBS 32 from its root sees only what its namespace shows: the
            # soak's folder, which holds the program's storage root.
            env.update(OBS_ROOT=self.obs_conf["root"], OBS_SHARE=self.out)
        else:
            env["OBS_PREFIX"] = self.obs_conf["prefix"]
        subprocess.run(["bash", self.obs_conf["harness"], "start", self.obs_state, self.obs_conf["plugin"], "random"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        self.obs_port = open(os.path.join(self.obs_state, "port")).read().strip()
        self.obs_password = open(os.path.join(self.obs_state, "password")).read().strip()
        self.call("CreateInput", {"sceneName": SCENE, "inputName": CAMERA, "inputKind": "color_source_v3",
                                  "inputSettings": {"color": 4278255360, "width": 640, "height": 360},
                                  "sceneItemEnabled": True})
        self.call("CreateInput", {"sceneName": SCENE, "inputName": MICROPHONE, "inputKind": "ffmpeg_source",
                                  "inputSettings": {}, "sceneItemEnabled": True})
        self.call("SetCurrentProgramScene", {"sceneName": SCENE})
        self.log("OBS %s on port %s with %s and %s in %s" % (SOAK_OBS, self.obs_port, CAMERA, MICROPHONE, SCENE))
        self.start_watch()

    def stop_obs(self):
        subprocess.run(["bash", self.obs_conf["harness"], "stop", self.obs_state], check=False)

    def call(self, request, data=None):
        argv = [self.probe_bin, self.obs_port, self.obs_password, "call", request]
        if data is not None:
            argv.append(json.dumps(data, ensure_ascii=False))
        return json.loads(subprocess.run(argv, check=True, capture_output=True, text=True).stdout)

    def holdings(self):
        result = subprocess.run([self.probe_bin, self.obs_port, self.obs_password], capture_output=True, text=True)
        return json.loads(result.stdout) if result.returncode == 0 else None

    def start_watch(self):
        argv = [self.probe_bin, self.obs_port, self.obs_password, "watch", SCENE, CAMERA, MICROPHONE]
        proc = self.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

        def read():
            for line in proc.stdout:
                try:
                    o = json.loads(line)
                except ValueError:
                    continue
                night = bool(o["muted"]) or any(
                    v for k, v in o["items"].items() if k.startswith("Velgora — ночь")) or any(
                    o["filters"].values())
                with self.watch_lock:
                    self.watch.append((o["t"] / 1000.0, night, o["filters"], o["inputs"]))

        threading.Thread(target=read, daemon=True).start()

    def start_page(self, url):
        self.page = self.spawn(["node", os.path.join(ROOT, "bench/soak/page_watch.mjs"), url], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.page_url = url

        def read():
            for line in self.page.stdout:
                try:
                    self.page_samples.append(json.loads(line))
                except ValueError:
                    pass

        threading.Thread(target=read, daemon=True).start()

    def point_page(self, url):
        if url != self.page_url:
            self.page_url = url
            self.page.stdin.write("open %s\n" % url)
            self.page.stdin.flush()
            self.log("page moved to the address OBS holds now")

    # --- the program and its window ------------------------------------------
    def start_status_watch(self):
        """The window's texts through the accessibility bus, which the watcher
        brings up before the program starts, so that the program joins it."""
        watcher = self.spawn(["/usr/bin/python3", os.path.join(ROOT, "bench/soak/status_watch.py"), "velgora-cards"],
                             stdout=subprocess.PIPE, stderr=open(os.path.join(self.out, "status_watch.log"), "w"),
                             text=True, bufsize=1)
        if watcher.stdout.readline().strip() != "ready":
            raise SystemExit("soak: the accessibility bus did not answer (see status_watch.log)")

        def read():
            for line in watcher.stdout:
                try:
                    o = json.loads(line)
                except ValueError:
                    continue
                self.statuses.append((o["t"], o["label"], o["text"]))

        threading.Thread(target=read, daemon=True).start()

    def status_seen(self, text, since=0.0, start=False):
        return any(t >= since and (s.startswith(text) if start else s == text) for t, _, s in list(self.statuses))

    def first_status(self, text, since):
        """When a status beginning with `text` first showed at or after `since`, or None."""
        return next((t for t, _, s in list(self.statuses) if t >= since and s.startswith(text)), None)

    def start_program(self):
        home = os.path.join(self.out, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.program = self.spawn([os.path.join(self.build, "src/app/velgora-cards")], env=env,
                                  stdout=open(os.path.join(self.out, "program.log"), "w"), stderr=subprocess.STDOUT)
        for _ in range(300):
            found = subprocess.run(["xdotool", "search", "--name", WINDOW], capture_output=True, text=True)
            if found.stdout.strip():
                self.window = found.stdout.split()[0]
                break
            time.sleep(0.1)
        else:
            raise SystemExit("soak: no window")
        time.sleep(3)
        self.log("program %d, window %s" % (self.program.pid, self.window))

    def keys(self, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)
        subprocess.run(["xdotool", "key", "--delay", "120"] + list(keys), check=True)

    def typed(self, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True)
        subprocess.run(["xdotool", "type", "--delay", "60", text], check=True)

    def until(self, seconds, condition, what):
        deadline = now() + seconds
        while now() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.5)
        self.failures.append("%.0f s: %s" % (now() - self.started, what))
        self.log("FAILED: " + what)
        return None

    # From the cards tab's tab bar: port, password, connect, scene, prepare,
    # show, hide, another game, quit.
    def cards_on_air(self):
        self.keys("Tab", "ctrl+a")
        self.typed(self.obs_port)
        self.keys("Tab", "ctrl+a")
        self.typed(self.obs_password)
        self.keys("Tab", "space")
        time.sleep(3)
        self.keys("Tab", "Down", "Tab", "space")

        def prepared():
            o = self.holdings()
            return o and len(o["browsers"]) == 1 and any(
                i["source"] == o["browsers"][0]["name"] for s in o["scenes"].values() for i in s) and o

        for _ in range(3):
            if self.until(10, prepared, "cards prepared"):
                break
            self.keys("shift+Tab", "Down", "Tab", "space")
        asked = now()
        self.keys("Tab", "space")

        def shown():
            o = self.holdings()
            return o and len(o["browsers"]) == 1 and any(
                i["shown"] for s in o["scenes"].values() for i in s if i["source"] == o["browsers"][0]["name"]) and o

        held = self.until(20, shown, "cards shown")
        # With stale game data the window says the last roster is shown.
        self.until(10, lambda: self.status_seen("OBS подтвердил: плашки включены", asked) or self.status_seen(
            "Плашки включены: последний полученный состав, роли и выделение скрыты", asked),
                   "the window saying the cards are on air")
        self.keys(*(["shift+Tab"] * 6))
        self.log("cards on air")
        return held["browsers"][0]["url"] if held else None

    # From the tab bar of the cards tab: to the control tab, discover, choose
    # the camera and the microphone by their first letters, prepare, then Auto.
    def control_auto(self, day_first=False):
        self.keys("Right")
        time.sleep(0.5)
        if day_first:
            # Day ends a night whose sources were made anew before a prepare.
            self.keys(*(["Tab"] * 8), "space")
            time.sleep(3)
            self.keys(*(["shift+Tab"] * 8))
        self.keys("Tab", "space")
        time.sleep(3)
        self.keys("Tab")
        self.typed(CAMERA[:3])
        self.keys("Tab")
        self.typed(MICROPHONE[:2])
        self.keys("Tab", "space")
        time.sleep(4)
        self.keys("Tab", "Tab", "space")
        time.sleep(2)
        self.shot("control-%d" % int(now() - self.started))
        self.keys(*(["shift+Tab"] * 6), "Left")
        self.auto_from = min(self.auto_from, now() + 5)
        self.log("control prepared, Auto asked for")

    def auto_again(self):
        self.keys("Right")
        time.sleep(0.5)
        self.keys(*(["Tab"] * 6), "space")
        time.sleep(2)
        self.shot("auto-%d" % int(now() - self.started))
        self.keys(*(["shift+Tab"] * 6), "Left")
        self.log("Auto asked for again")

    def press_design_check(self):
        """From the cards tab's tab bar to the design tab and its "check"
        button, pressed; returns when it was pressed."""
        asked = now()
        self.keys("Right", "Right")
        time.sleep(0.5)
        self.keys("Tab", "space")
        return asked

    def design_update(self):
        asked = self.press_design_check()
        # The server holds a bounded number of designs per run of the
        # program; past it the window asks for a restart in a pause, and the
        # working design stays.
        limit = lambda: self.status_seen("Для следующего оформления перезапустите программу в паузе", asked, start=True)
        answer = self.until(30, lambda: (limit() and "limit") or (
            self.status_seen("Подготовлено новое оформление", asked, start=True) and "prepared") or (
                self.status_seen("Оформление актуально", asked) and "current"), "the window answering a design check")
        if answer == "prepared":
            time.sleep(1.5)
            answer = "limit" if limit() else answer
        if answer == "prepared":
            # "Apply in a pause" follows "check" once a release was prepared;
            # the operator applies it.
            self.keys("Tab", "space")
            answer = self.until(15, lambda: (self.status_seen("Новое оформление применено", asked) and "applied") or (
                limit() and "limit"), "the design applied")
            time.sleep(1)
            # The applied button is disabled and passes the focus on to the
            # rollback button, a refused one keeps it: either way two keys
            # back is the tab bar.
            self.keys("shift+Tab", "shift+Tab", "Left", "Left")
        else:
            # Nothing to apply: rollback would follow "check", so no key is pressed there.
            self.keys("shift+Tab", "Left", "Left")
        if answer == "limit":
            self.log("design update: the window asks for a restart of the program for the next design")
        else:
            self.log("design update asked for: %s" % (answer or "no answer"))
        self.shot("design-%d" % int(now() - self.started))

    def design_refused(self):
        """While the design site refuses, the operator asks: the window must
        say so and keep the working design."""
        asked = self.press_design_check()
        self.until(30, lambda: self.status_seen("Нет проверенного обновления. Рабочее оформление сохранено", asked),
                   "the window saying the design site gave no verified update")
        self.shot("design-refused-%d" % int(now() - self.started))
        self.keys("shift+Tab", "Left", "Left")
        self.log("design update asked for while the site refuses")

    def shot(self, name):
        folder = os.path.join(self.out, "screens")
        os.makedirs(folder, exist_ok=True)
        dump = os.path.join(folder, "shot.xwd")
        with open(dump, "wb") as f:
            subprocess.run(["xwd", "-root", "-silent"], stdout=f, check=False)
        subprocess.run(["python3", os.path.join(ROOT, "tests/windows/xwd_png.py"), dump,
                        os.path.join(folder, name + ".png"), "0", "0", "1000", "800"], check=False)

    # --- sampling --------------------------------------------------------------
    def proc_sample(self):
        pid = self.program.pid
        status = open("/proc/%d/status" % pid).read()
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024.0
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        # The program marks itself not dumpable, which closes its descriptor
        # table to other processes of its user; as root it stays readable.
        try:
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except PermissionError:
            fds = ""
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        return rss, fds, threads, ticks

    def run(self):
        hz = os.sysconf("SC_CLK_TCK")
        self.start_display()
        self.start_simulator()
        self.start_obs()
        self.start_status_watch()
        self.start_program()
        url = self.cards_on_air()
        if not url:
            raise SystemExit("soak: the cards never went on air")
        self.start_page(url)
        self.control_auto()
        fraction = lambda f: self.started + f * (self.end - self.started)
        design_down = max(30, int(0.08 * (self.end - self.started)))
        schedule = [] if self.args.no_faults else [
            (fraction(0.20), lambda: self.fault("down", 20)),
            (fraction(0.20) + 40, self.auto_again),
            (fraction(0.27), lambda: self.fault("garbage", 20)),
            (fraction(0.27) + 40, self.auto_again),
            (fraction(0.34), lambda: self.fault("trickle", 20)),
            (fraction(0.34) + 40, self.auto_again),
            (fraction(0.50), self.obs_restart),
            (fraction(0.70), lambda: self.fault("design-down", design_down)),
            # The operator asks for the design while the site refuses, and
            # again once it is back.
            (fraction(0.70) + 10, self.design_refused),
            (fraction(0.70) + design_down + 10, self.design_update),
        ]
        schedule.sort(key=lambda entry: entry[0])
        design_every = self.args.design_minutes * 60
        next_design = self.started + design_every + 20
        samples = open(os.path.join(self.out, "samples.csv"), "w", newline="")
        writer = csv.writer(samples)
        # OBS's inputs and the camera's filters: the program's own objects
        # beside the camera and the microphone, never made twice.
        writer.writerow(["t", "rss_mb", "fds", "threads", "cpu_percent", "obs_inputs", "obs_filters", "heap_mb",
                         "heap_gc_mb", "nodes", "cards", "players"])
        last = None
        while now() < self.end:
            if self.program.poll() is not None:
                self.failures.append("the program ended (status %s)" % self.program.returncode)
                break
            while schedule and now() >= schedule[0][0]:
                schedule.pop(0)[1]()
            if now() >= next_design:
                if not any(s <= now() <= e and n == "design-down" for s, e, n in self.faults):
                    self.design_update()
                next_design += design_every
            rss, fds, threads, ticks = self.proc_sample()
            cpu = 0.0 if last is None else (ticks - last[1]) / hz / max(now() - last[0], 0.001) * 100
            last = (now(), ticks)
            with self.watch_lock:
                inputs = self.watch[-1][3] if self.watch else []
                filters = self.watch[-1][2] if self.watch else {}
            page = self.page_samples[-1] if self.page_samples else {}
            heap = (page.get("heap") or 0) / 1048576.0
            # The heap after the page's latest full collection, carried on
            # between those.
            heap_gc = next((p["heap_gc"] for p in reversed(self.page_samples) if p.get("heap_gc")), 0) / 1048576.0
            writer.writerow(["%.1f" % (now() - self.started), "%.2f" % rss, fds, threads, "%.2f" % cpu, len(inputs),
                             len(filters), "%.2f" % heap, "%.2f" % heap_gc, page.get("nodes") or 0, page.get("cards", 0),
                             page.get("players") if page.get("players") is not None else ""])
            samples.flush()
            held = self.holdings()
            if held and held["browsers"]:
                self.point_page(held["browsers"][0]["url"])
            time.sleep(5)
        self.ended = now()
        samples.close()

    def obs_restart(self):
        self.log("fault: OBS killed and started again on the same port, password and saved collection")
        start = now()
        try:  # a crash: no chance to save or close anything
            os.kill(int(open(os.path.join(self.obs_state, "obs.pid")).read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        # The harness starts it again as it was started: its state folder
        # names the OBS, its root or prefix, and the folders it was shown.
        subprocess.run(["bash", self.obs_conf["harness"], "restart", self.obs_state], check=True,
                       stdout=subprocess.DEVNULL)
        # The harness returns 1 s after the port opened; the program, trying
        # every 3 s, may have reconnected within that second.
        listening = now() - 1.0
        self.log("OBS listening again on port %s" % self.obs_port)
        self.start_watch()
        # The program reconnects by itself; the operator only presses Auto.
        cards = self.until(30, lambda: self.first_status("OBS снова подключён; плашки подтверждены", start),
                           "the window reconnecting OBS")
        control = self.until(30, lambda: self.first_status("Ручной. OBS снова подключён; управление", start) or
                             self.first_status("Ручной. OBS перезапущен", start), "control prepared again by itself")
        self.obs_back = (listening - start, cards and max(0.0, cards - listening),
                         control and max(0.0, control - listening))
        self.log("back after OBS listened again: cards %s s, control %s s" % tuple(
            "%.1f" % v if v else "never" for v in self.obs_back[1:]))
        self.auto_again()
        self.faults.append((start, now(), "obs-restart"))

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
        deadline = now() + 10
        for proc in self.procs:
            try:
                proc.wait(max(0.1, deadline - now()))
            except subprocess.TimeoutExpired:
                proc.kill()
        self.stop_obs()


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def report(soak):
    out = soak.out
    rows = list(csv.DictReader(open(os.path.join(out, "samples.csv"))))
    figures = [name for name in ("rss_mb", "fds", "threads", "cpu_percent", "obs_inputs", "obs_filters",
                                 "obs_duplicates", "heap_mb", "heap_gc_mb", "nodes") if rows and name in rows[0]]
    lines = ["# Soak: %d minutes of an evening on air" % soak.args.minutes, "",
             "| figure | start | end | peak |", "|---|---|---|---|"]
    for name in figures:
        values = [float(r[name]) for r in rows if r[name] != ""]
        if values:
            lines.append("| %s | %.2f | %.2f | %.2f |" % (name, values[0], values[-1], max(values)))
    ten = [float(r["rss_mb"]) for r in rows if float(r["t"]) >= 600]
    if ten:
        lines += ["", "Resident memory growth after the first 10 minutes: %.2f MB (%.2f at 10 min, %.2f at the end, "
                  "peak %.2f)." % (ten[-1] - ten[0], ten[0], ten[-1], max(ten))]
    kept = [float(r["heap_gc_mb"]) for r in rows if float(r["t"]) >= 600 and float(r.get("heap_gc_mb") or 0) > 0]
    if kept:
        lines.append("The page's heap after a full garbage collection, after the first 10 minutes: %.2f MB at 10 min, "
                     "%.2f at the end, %.2f to %.2f in between." % (kept[0], kept[-1], min(kept), max(kept)))
    empty = sum(1 for r in rows if r["players"] not in ("", "0") and r["cards"] == "0")
    lines.append("Samples with players in the page's state and no card drawn: %d of %d." % (empty, len(rows)))

    # Each night and day of the game against the moment OBS showed it, left
    # out while a fault holds (the data go stale, Auto steps aside) and
    # before Auto was first on.
    flips = soak.flips
    watch = soak.watch
    latencies, missed, skipped = [], [], 0
    for index, (t, game, phase) in enumerate(flips):
        if phase not in ("day", "night"):
            continue
        until = flips[index + 1][0] if index + 1 < len(flips) else soak.end
        # A change in the last seconds of the run may not have reached OBS yet.
        if t < soak.auto_from or t > soak.ended - 3 or any(s - 20 <= t <= e + 40 for s, e, _ in soak.faults):
            skipped += 1
            continue
        want = phase == "night"
        seen = next((w for w in watch if t <= w[0] <= until and w[1] == want), None)
        if seen:
            latencies.append(seen[0] - t)
        else:
            missed.append((t - soak.started, game, phase))
    with open(os.path.join(out, "flips.csv"), "w") as f:
        f.write("t,game,phase\n")
        for t, game, phase in flips:
            f.write("%.1f,%d,%s\n" % (t - soak.started, game, phase))
    lines += ["", "Nights and days of the game: %d matched in OBS, %d missed, %d left out (faults, before Auto, the end)." % (
        len(latencies), len(missed), skipped)]
    if latencies:
        lines.append("Latency from the game's change to OBS: p50 %.2f s, p95 %.2f s, max %.2f s." % (
            percentile(latencies, 50), percentile(latencies, 95), max(latencies)))
    for t, game, phase in missed:
        lines.append("- missed: game %d %s at %.0f s" % (game, phase, t))
    if getattr(soak, "obs_back", None):
        down, cards, control = soak.obs_back
        lines += ["", "OBS restart: killed and listening again on the same port after %.1f s; the program was back "
                  "by itself %s s later (cards confirmed) and %s s later (control prepared); the operator then "
                  "pressed Auto once." % (down, "%.1f" % cards if cards else "never",
                                          "%.1f" % control if control else "never")]
    lines += ["", "Each fault: descriptors and threads of the program just before it and a minute after it was over, "
              "and when the window said it was back after it was over: the first status in Auto, or for the design "
              "site the next design applied.",
              "", "| fault | at (s) | fds before | fds after | threads before | threads after | back (s after) |",
              "|---|---|---|---|---|---|---|"]
    for start, end, name in soak.faults:
        before = [r for r in rows if float(r["t"]) <= start - soak.started]
        after = [r for r in rows if float(r["t"]) >= end - soak.started + 60]
        back = "Новое оформление применено" if name == "design-down" else "Авто. "
        auto = next((t for t, _, text in sorted(soak.statuses) if t >= end and text.startswith(back)), None)
        cells = [name, "%.0f" % (start - soak.started)]
        cells += [before[-1]["fds"], after[0]["fds"], before[-1]["threads"], after[0]["threads"]] if before and after \
            else ["", "", "", ""]
        cells.append("%.0f" % (auto - end) if auto is not None else "never")
        lines.append("| " + " | ".join(cells) + " |")
    # The window's texts: the labels that showed more than one text are its
    # status lines; each text with how often and when it was shown.
    statuses = sorted(soak.statuses)
    with open(os.path.join(out, "status.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["t", "label", "text"])
        for t, label, text in statuses:
            w.writerow(["%.1f" % (t - soak.started), label, text])
    texts_of = {}
    for _, label, text in statuses:
        texts_of.setdefault(label, set()).add(text)
    changing = {label for label, texts in texts_of.items() if len(texts) > 1}
    shown = {}
    for t, label, text in statuses:
        if label in changing:
            first, last, times = shown.get(text, (t, t, 0))
            shown[text] = (first, t, times + 1)
    lines += ["", "Status texts the window showed (read through the accessibility bus at each change): %d changes "
              "of %d status labels, %d distinct texts." % (sum(v[2] for v in shown.values()), len(changing),
                                                          len(shown)), "",
              "| text | times | first (s) | last (s) |", "|---|---|---|---|"]
    for text, (first, last, times) in sorted(shown.items(), key=lambda item: item[1][0]):
        lines.append("| %s | %d | %.0f | %.0f |" % (text.replace("\n", " ").replace("|", "/"), times,
                                                     first - soak.started, last - soak.started))
    if soak.failures:
        lines += ["", "Failures:"] + ["- " + f for f in soak.failures]
    else:
        lines += ["", "No failure of the run itself: the program ran to the end, every step of the operator took."]
    open(os.path.join(out, "report.md"), "w", encoding="utf-8").write("\n".join(lines) + "\n")
    print("\n".join(lines))
    if shutil.which("gnuplot"):
        for name in figures:
            script = ("set terminal png size 900,360 noenhanced; set output '%s/%s.png'; set datafile separator ',';"
                      "set xlabel 'seconds'; set ylabel '%s'; set key off; set grid;"
                      "plot '%s/samples.csv' using 1:'%s' with lines lw 2" % (out, name, name, out, name))
            subprocess.run(["gnuplot", "-e", script], check=False, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--out", required=True)
    parser.add_argument("--design-minutes", type=float, default=7.5)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--no-faults", action="store_true")
    args = parser.parse_args()
    soak = Soak(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        soak.run()
    finally:
        soak.close()
    report(soak)
    # OBS's folder holds its password; the program's home its pairing.
    for folder in ("obs", "home"):
        shutil.rmtree(os.path.join(soak.out, folder), ignore_errors=True)
    # The window at each step of the operator stays, as the record of its
    # status texts; the raw dump goes.
    try:
        os.remove(os.path.join(soak.out, "screens", "shot.xwd"))
    except OSError:
        pass
    if args.smoke and soak.failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
