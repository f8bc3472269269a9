"""The real page inside the shell, against the stand-in local server."""
import hashlib
import json
import os
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from shellkit import (MARBLET, STANDIN, Shell, StandIn, colour_count, pixel, port_answers, user_env,
                      wait_for)

pytestmark = pytest.mark.skipif(not STANDIN.exists(), reason="no stand-in server in this checkout")

# The drop zone's middle in the 980 x 760 window, and where its column starts.
DROP_ZONE = (333, 240)
PICK_COLUMN = (333, 150)
PAGE_BACKGROUND = "#F5F8F6"


def start(shells, env):
    shell = Shell(MARBLET, env)
    shells.append(shell)
    shell.wait_window()
    return shell


def sample_pdf(path):
    """A small one-page PDF."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    path.write_bytes(bytes(out))
    return path


def uploaded(request):
    return request["files"]["file"]


def test_page_gets_its_token_and_every_call_carries_it(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)

    def page_painted():
        shot = shell.screenshot("page-first-paint.png")
        return pixel(shot, 4, 4) == PAGE_BACKGROUND
    wait_for(page_painted, 20, step=0.02, what="the page to paint")
    first_paint = time.monotonic() - shell.started
    (Path(shell.screenshot("page-first-paint.png")).parent / "first-paint.txt").write_text(
        f"{first_paint:.3f}\n")
    print(f"start to first paint of the page: {first_paint:.3f} s")

    standin.wait_request("GET", "/api/local/active")
    log = standin.requests()
    assert log[0]["method"] == "GET" and log[0]["path"] == "/api/local/token"
    assert log[0]["token"] is None
    calls = [r for r in log[1:] if r["method"] != "OPTIONS"]
    # The page sends these three at once, over separate connections: the
    # order they arrive in is the network's.
    assert sorted(r["path"] for r in calls[:3]) == ["/api/local/active", "/api/local/jobs", "/api/local/settings"]
    assert all(r["token_valid"] for r in calls)
    assert {r["origin"] for r in log} == {"marblet://localhost"}

    time.sleep(0.5)
    shot = shell.screenshot("page.png")
    assert pixel(shot, 4, 4) == PAGE_BACKGROUND
    assert pixel(shot, 30, 590) == "#FFFFFF"  # inside the job card
    assert shell.close() == 0


def test_file_dropped_on_the_drop_zone_is_taken_by_the_page(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    standin.wait_request("GET", "/api/local/active")
    pdf = sample_pdf(tmp_path / "季度报告 2024.pdf")

    result = shell.drop(*DROP_ZONE, pdf)
    assert result.returncode == 0, result.stderr
    file = uploaded(standin.wait_request("POST", "/api/local/pagecount"))
    assert file["filename"] == pdf.name
    assert file["sha256"] == hashlib.sha256(pdf.read_bytes()).hexdigest()
    # The web view may repaint the whole page once after the drop.
    wait_for(lambda: colour_count(shell.screenshot("page-after-drop.png")) > 100, 10,
             what="the page to show the dropped file")
    assert shell.close() == 0


def chooser_windows(shell):
    return [w for w in subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(shell.proc.pid), "--name", "."],
        capture_output=True, text=True).stdout.split() if w != shell.window]


def open_file_chooser(shell):
    """Clicks the drop zone's "选择文件" button; the chooser's window."""
    def file_chooser():
        return chooser_windows(shell)
    # The button sits on the drop zone's middle line; its height there depends
    # on what the page shows above it, so walk down the zone until a click
    # opens the chooser (clicks elsewhere on the zone do nothing).
    x, top = PICK_COLUMN
    for y in range(top, top + 200, 10):
        subprocess.run(["xdotool", "mousemove", "--window", shell.window, str(x), str(y),
                        "click", "1"], check=True)
        try:
            dialog = wait_for(file_chooser, 0.5, what="the file chooser")[0]
            break
        except AssertionError:
            continue
    else:
        raise AssertionError("no click on the drop zone opened the file chooser")
    subprocess.run(["xdotool", "windowfocus", dialog], capture_output=True)
    time.sleep(0.3)
    return dialog


def test_file_picked_with_the_button_is_uploaded_whole(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    standin.wait_request("GET", "/api/local/active")
    pdf = sample_pdf(tmp_path / "picked.pdf")

    open_file_chooser(shell)
    subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "type", "--delay", "5", str(pdf)], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Return"], check=True)

    file = uploaded(standin.wait_request("POST", "/api/local/pagecount"))
    assert (file["filename"], file["size"]) == (pdf.name, pdf.stat().st_size)
    assert file["sha256"] == hashlib.sha256(pdf.read_bytes()).hexdigest()
    assert shell.close() == 0


def test_file_chooser_lists_what_the_input_accepts(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    standin.wait_request("GET", "/api/local/active")
    folder = tmp_path / "docs"
    folder.mkdir()
    pdf = sample_pdf(folder / "a-report.pdf")
    (folder / "b-notes.txt").write_text("notes\n", encoding="utf-8")

    # The document picker accepts ".pdf,.docx": in that folder the chooser
    # lists the PDF alone, not the text file after it. Go to the folder and
    # move down the list: the row after the first is the PDF still.
    open_file_chooser(shell)
    xdo("key", "ctrl+l")
    time.sleep(0.3)
    xdo("type", "--delay", "5", f"{folder}/")
    time.sleep(0.3)
    xdo("key", "Return")
    time.sleep(0.8)
    xdo("key", "Down")
    time.sleep(0.3)
    xdo("key", "Return")
    file = uploaded(standin.wait_request("POST", "/api/local/pagecount"))
    assert file["filename"] == pdf.name
    time.sleep(1)
    # The key's release can reach the page's focused button and open the
    # chooser again: dismiss whatever is open before closing.
    for w in chooser_windows(shell):
        subprocess.run(["xdotool", "windowfocus", w], capture_output=True)
        xdo("key", "Escape")
    assert shell.close() == 0


def test_last_job_survives_closing_and_restarting_the_shell(shells, env, tmp_path):
    # Started by the test, so it outlives both shells.
    standin = StandIn(tmp_path / "standin").start()
    try:
        running = {"success": True, "status": "processing", "progress": 40, "stage": "翻译中"}
        standin.control("script", {"method": "GET", "path": "/api/local/status/*", "times": None,
                                   "action": "reply", "json": running})
        standin.control("script", {"method": "GET", "path": "/api/local/active", "times": 1,
                                   "action": "reply",
                                   "json": {"success": True, "jobs": [{"id": "job-kept-1", "progress": 40}]}})
        # First run: the page adopts the active job and stores its id.
        shell = start(shells, env)
        standin.wait_request("GET", "/api/local/active")
        time.sleep(1.0)
        assert shell.close() == 0

        # Second run: nothing is active any more; only the stored id leads
        # the page to the job.
        standin.control("log/clear", {})
        standin.control("script", {"method": "GET", "path": "/api/local/active", "times": None,
                                   "action": "reply", "json": {"success": True, "jobs": []}})
        shell = start(shells, env)
        resumed = standin.wait_request("GET", "/api/local/status/")
        assert resumed["path"] == "/api/local/status/job-kept-1"
        assert "/api/local/active" not in [r["path"] for r in standin.requests()]
        assert shell.close() == 0
        assert port_answers()  # a server the shell did not start is left running
    finally:
        standin.stop()


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def same_content(a, b, width, height):
    """Whether two screenshots agree outside the scroll-bar strips (an
    overlay scroll bar shows while the pointer scrolls)."""
    crops = []
    for path in (a, b):
        crop = Path(path).with_suffix(".inner.png")
        subprocess.run(["/usr/bin/convert", str(path), "-crop", f"{width - 20}x{height - 20}+0+0",
                        "+repage", str(crop)], check=True)
        crops.append(crop)
    out = subprocess.run(["/usr/bin/compare", "-metric", "AE", *map(str, crops), "null:"],
                         capture_output=True, text=True)
    for crop in crops:
        crop.unlink()
    return out.stderr.strip().split()[0] == "0"


def test_local_model_list_fits_the_side_column(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    # A first run: the banner's button opens the settings with the focus in
    # the key field; three fields back is the source, whose last choice is
    # the local model.
    standin.wait_request("GET", "/api/local/active")
    time.sleep(0.5)
    xdo("mousemove", "--window", shell.window, 4, 4, "click", 1)
    xdo("key", "Tab", "Return")
    time.sleep(0.5)
    xdo("key", "shift+Tab", "shift+Tab", "shift+Tab", "End")
    standin.wait_request("GET", "/api/local/models")
    for width in (980, 720):
        xdo("windowsize", shell.window, width, 760)
        time.sleep(1.0)
        before = shell.screenshot(f"side-column-{width}.png")
        # Sideways scrolling over the page moves nothing when nothing overflows.
        xdo("mousemove", "--window", shell.window, 4, 400, "click", "--repeat", 5, 7)
        time.sleep(0.5)
        after = shell.screenshot(f"side-column-{width}-after-scroll.png")
        assert same_content(before, after, width, 760), f"the page scrolls sideways at {width} px"
    assert shell.close() == 0


def test_server_killed_mid_job_comes_back_with_token_and_state(shells, env, tmp_path):
    data = tmp_path / "standin"
    # An earlier run stored a key and logged in.
    earlier = StandIn(data).start()
    token = earlier.control("state")["token"]
    api = lambda method, name, body=None: json.loads(urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:8765/api/local/{name}", method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"X-Pagora-Local-Token": token, "Content-Type": "application/json"}), timeout=5).read())
    api("POST", "settings", {"provider": "deepseek", "api_key": "sk-kept-1357"})
    api("POST", "account/register", {"email": "a@b.cn", "password": "12345678"})
    earlier.stop()
    wait_for(lambda: not port_answers(), 5, what="the earlier stand-in to go")

    standin = StandIn(data)
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    standin.wait_request("GET", "/api/local/active")
    standin.control("config", {"job_plan": [{"status": "processing", "progress": 10 + n, "stage": "翻译正文"}
                                            for n in range(50)]})
    pdf = sample_pdf(tmp_path / "长文档.pdf")
    assert shell.drop(*DROP_ZONE, pdf).returncode == 0
    standin.wait_request("POST", "/api/local/pagecount")
    time.sleep(0.5)
    # From the top of the page: the drop zone's button, then the start button.
    xdo("mousemove", "--window", shell.window, 4, 4, "click", 1)
    xdo("key", "Tab", "Tab", "Return")
    standin.wait_request("POST", "/api/local/translate")
    job_id = standin.control("state")["jobs"].popitem()[0]
    standin.wait_request("GET", f"/api/local/status/{job_id}")

    # The server dies; the supervisor starts it again over the same folder.
    first = shell.children()
    assert len(first) == 1
    os.kill(first[0], signal.SIGKILL)
    wait_for(lambda: [p for p in shell.children() if p not in first], 5, what="the restart")
    wait_for(port_answers, 10, what="the restarted stand-in")

    # The page keeps its token: its next status request is answered, and the
    # job comes back interrupted and retryable.
    status = standin.wait_request("GET", f"/api/local/status/{job_id}", timeout=10)
    assert status["token_valid"]
    state = standin.control("state")
    assert state["token"] == token
    kept = state["jobs"][job_id]
    assert (kept["status"], kept["interrupted"], kept["can_retry"]) == ("error", True, True)
    assert (state["settings_file"]["has_key"], state["settings_file"]["key_tail"]) == (True, "1357")
    assert state["settings_file"]["account"]["email"] == "a@b.cn"

    # Its retry button restarts the job: past the drop zone's button, the
    # start button (enabled again), the four options and the glossary.
    time.sleep(0.5)
    xdo("mousemove", "--window", shell.window, 4, 4, "click", 1)
    xdo("key", *["Tab"] * 8, "Return")
    retry = standin.wait_request("POST", f"/api/local/retry/{job_id}")
    assert retry["token_valid"]
    wait_for(lambda: standin.control("state")["jobs"][job_id]["status"] == "processing", 10,
             what="the job to run again")
    assert shell.close() == 0
