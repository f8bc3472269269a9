"""The real page inside the shell, against the stand-in local server."""
import hashlib
import subprocess
import time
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


def test_file_picked_with_the_button_is_uploaded_whole(shells, env, tmp_path):
    standin = StandIn(tmp_path / "standin")
    env["MARBLET_SERVER_CMD"] = standin.command()
    shell = start(shells, env)
    standin.wait_request("GET", "/api/local/active")
    pdf = sample_pdf(tmp_path / "picked.pdf")

    def file_chooser():
        return [w for w in subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(shell.proc.pid), "--name", "."],
            capture_output=True, text=True).stdout.split() if w != shell.window]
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
    subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "type", "--delay", "5", str(pdf)], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "Return"], check=True)

    file = uploaded(standin.wait_request("POST", "/api/local/pagecount"))
    assert (file["filename"], file["size"]) == (pdf.name, pdf.stat().st_size)
    assert file["sha256"] == hashlib.sha256(pdf.read_bytes()).hexdigest()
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
