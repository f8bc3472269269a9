"""Driving the marblet shell under Xvfb: start it, find its window, look at
it, drop files on it, close it; and a local server to start in its place."""
import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = Path(os.environ.get("MARBLET_BUILD_DIR", ROOT / "build" / "native"))
MARBLET = BUILD / "src" / "marblet"
PROBE = BUILD / "tests" / "cpp" / "shell" / "marblet_probe"
XTOOL = os.environ.get("XTOOL", "xtool")
ARTIFACTS = Path(os.environ.get("MARBLET_ARTIFACTS", ROOT / "tests" / "artifacts" / "shell"))
TITLE = "Velmora阅读翻译"
PORT = 8765
MAGICK = "/usr/bin/"  # ImageMagick's own tools, whatever else PATH holds


def wait_for(predicate, timeout, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def port_answers(port=PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.3):
            return True
    except OSError:
        return False


def pid_alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def fake_server_command(log, port=PORT):
    """A MARBLET_SERVER_CMD value starting the tests' own small server."""
    return f"{sys.executable} {HERE / 'fake_server.py'} --port {port} --log {log}"


def read_log(log):
    try:
        lines = Path(log).read_text(encoding="utf-8").splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines if line.strip()]


def user_env(home):
    """An environment whose home, data and download folders are under `home`."""
    home = Path(home)
    (home / ".config").mkdir(parents=True, exist_ok=True)
    (home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    env = {k: v for k, v in os.environ.items() if k != "MARBLET_SERVER_CMD"}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / "cache"),
               XDG_RUNTIME_DIR=str(home / "run"))
    (home / "run").mkdir(mode=0o700, exist_ok=True)
    return env


class Shell:
    def __init__(self, binary, env, cwd=None):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([str(binary)], env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.window = None

    def wait_window(self, timeout=20):
        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"shell exited early: {self.output()}")
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                                 capture_output=True, text=True).stdout.split()
            for wid in out:
                props = subprocess.run(["xprop", "-id", wid, "XdndAware"], capture_output=True,
                                       text=True).stdout
                if "not found" not in props:
                    return wid
            return None
        self.window = wait_for(find, timeout, what="the shell's window")
        return self.window

    def children(self, include_web_view=False):
        """Live child processes: the servers the shell started (and, when
        asked, the web view's own helper processes)."""
        out = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout.splitlines()
        pids = []
        for line in out:
            pid, _, args = line.strip().partition(" ")
            web_view = "/webkit2gtk-" in args  # its network and (sandboxed) web processes
            if (include_web_view or not web_view) and pid_alive(int(pid)):
                pids.append(int(pid))
        return pids

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        subprocess.run([MAGICK + "import", "-window", self.window, str(path)], check=True,
                       capture_output=True)
        return path

    def drop(self, x, y, path):
        return subprocess.run([XTOOL, "drop", self.window, str(x), str(y), str(path)],
                              capture_output=True, text=True, timeout=30)

    def close(self, timeout=15):
        """Closes the window as a user does and returns the exit status."""
        subprocess.run([XTOOL, "close", self.window], check=True, timeout=10)
        return self.proc.wait(timeout=timeout)

    def output(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stdout.read().decode("utf-8", "replace")

    def kill(self):
        """Ends a shell a test left running, and the server it started (a
        forced end of the shell would leave that running)."""
        if self.proc.poll() is None:
            for child in self.children(include_web_view=True):
                os.kill(child, signal.SIGKILL)
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


def pixel(path, x, y):
    """The colour of one pixel of a screenshot, as '#RRGGBB'."""
    out = subprocess.run([MAGICK + "convert", str(path), "-crop", f"1x1+{x}+{y}", "-depth", "8",
                          "txt:-"], capture_output=True, text=True, check=True).stdout
    return "#" + re.search(r"#([0-9A-Fa-f]{6})", out.splitlines()[1]).group(1).upper()


def colour_count(path):
    out = subprocess.run([MAGICK + "identify", "-format", "%k", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return int(out.strip() or 0)


def copy_shell_to(folder, binary=MARBLET):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / "marblet"
    shutil.copy2(binary, target)
    return target


STANDIN = Path(os.environ.get("MARBLET_STANDIN", ROOT / "standin" / "server.py"))


class StandIn:
    """The stand-in local server, started by a test or by the shell (through
    `command()`), with its control interface."""

    def __init__(self, data_dir):
        self.argv = [sys.executable, str(STANDIN), "--port", str(PORT), "--data-dir", str(data_dir),
                     "--control"]
        assert not any(any(c.isspace() for c in a) for a in self.argv), \
            "MARBLET_SERVER_CMD is split at white space"
        self.proc = None

    def command(self):
        return " ".join(self.argv)

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(port_answers, 15, what="the stand-in to answer")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def control(self, path, payload=None):
        import urllib.request
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{PORT}/__control/{path}", data=data,
                                     method="GET" if data is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def requests(self):
        try:
            return self.control("log")["requests"]
        except OSError:
            return []

    def wait_request(self, method, path, timeout=15):
        """The first logged request with `method` whose path (without query)
        is `path` or starts with it when `path` ends in '/'."""
        def find():
            for r in self.requests():
                p = r["path"].split("?")[0]
                if r["method"] == method and (p == path or (path.endswith("/") and p.startswith(path))):
                    return r
            return None
        return wait_for(find, timeout, step=0.1, what=f"{method} {path} at the stand-in")
