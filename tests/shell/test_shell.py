"""The shell as a user meets it: a real window under Xvfb, the page inside it,
the local server it keeps running."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from shellkit import (MARBLET, PROBE, ROOT, TITLE, Shell, copy_shell_to,
                      fake_server_command, pid_alive, pixel, port_answers, read_log, user_env,
                      wait_for)

QRCODE = ROOT / "node_modules" / "qrcodejs" / "qrcode.min.js"


def start(shells, binary, env, **kw):
    shell = Shell(binary, env, **kw)
    shells.append(shell)
    shell.wait_window()
    return shell


def probe_report(log, path="/api/local/probe", timeout=15):
    entry = wait_for(lambda: [e for e in read_log(log) if e["method"] == "POST" and e["path"] == path],
                     timeout, what=f"a report on {path}")[-1]
    return json.loads(entry["body"])


# --- the window and the page -------------------------------------------------

def test_window_shows_the_page_with_the_configured_title_and_size(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    shell = start(shells, MARBLET, env)

    name = subprocess.run(["xprop", "-id", shell.window, "_NET_WM_NAME"], capture_output=True,
                          text=True).stdout
    assert f'"{TITLE}"' in name
    info = subprocess.run(["xwininfo", "-id", shell.window], capture_output=True, text=True).stdout
    assert "Width: 980" in info and "Height: 760" in info
    hints = subprocess.run(["xprop", "-id", shell.window, "WM_NORMAL_HINTS"], capture_output=True,
                           text=True).stdout
    assert "minimum size: 720 by 560" in hints
    assert "maximum size" not in hints
    icon = subprocess.run(["xprop", "-id", shell.window, "_NET_WM_ICON"], capture_output=True,
                          text=True).stdout
    assert "Icon (32 x 32)" in icon

    wait_for(lambda: pixel(shell.screenshot("window.png"), 4, 4) == "#F5F8F6", 20,
             what="the page to paint")  # the page's own background
    assert shell.close() == 0


def test_served_policy_is_enforced_by_the_web_view(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    shell = start(shells, PROBE, env)
    r = probe_report(log)
    assert r["hashed"] and r["second"]            # inline scripts listed by hash run
    assert "injected" not in r                    # a script element added later does not
    assert "inline_handler" not in r              # nor an event-handler attribute
    assert r["eval"] is False
    assert r["styled"] == "rgb(1, 2, 3)"          # the nonce-carrying style block applies
    assert r["origin"] == "marblet://localhost"
    assert r["qr_status"] == 200 and r["qr_type"] == "text/javascript"
    assert r["qr_length"] == len(QRCODE.read_text(encoding="utf-8"))

    calls = [e for e in read_log(log) if e["path"] == "/api/local/probe"]
    assert [e["method"] for e in calls] == ["OPTIONS", "POST"]   # CORS from the asset origin
    assert {e["origin"] for e in calls} == {"marblet://localhost"}
    assert calls[1]["token"] == "probe-token"
    assert shell.close() == 0


def test_web_view_data_survives_a_restart(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    runs = []
    for _ in range(2):
        shell = start(shells, PROBE, env)
        runs.append(probe_report(log)["runs"])
        assert shell.close() == 0
        log.unlink()
    assert runs == [1, 2]
    assert (Path(env["XDG_DATA_HOME"]) / "com.ostrand.pagora").is_dir()


def test_dropped_file_reaches_the_page(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    shell = start(shells, PROBE, env)
    probe_report(log)
    files = tmp_path / "files"
    files.mkdir()
    first = files / "报告 第1版.txt"
    first.write_text("第一份\n", encoding="utf-8")
    second = files / "notes.txt"
    second.write_text("second", encoding="utf-8")

    page = files / "page.html"
    page.write_text("<script>parent.stolen = 1</script>", encoding="utf-8")

    for path in (first, second, page):
        result = shell.drop(200, 200, path)
        assert result.returncode == 0, result.stderr
        r = probe_report(log, "/api/local/probe-drop")
        assert (r["dropped"], r["text"]) == (path.name, path.read_text(encoding="utf-8"))
        assert r["size"] == path.stat().st_size
        # The page's file keeps its type; the bytes are served as opaque,
        # unsniffed and sandboxed, whatever the name says.
        assert r["type"] == ("text/html" if path == page else "text/plain")
        assert r["served"] == {"type": "application/octet-stream", "nosniff": "nosniff", "csp": "sandbox"}
        log.write_text("")
    assert shell.close() == 0


def test_result_links_are_saved_and_the_page_stays(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log) + ' --probe-reply {"download":2}'
    shell = start(shells, PROBE, env)
    after = probe_report(log, "/api/local/probe-after", timeout=20)
    assert after["still"] == "marblet://localhost/index.html"
    downloads = Path(env["HOME"]) / "Downloads"
    saved = wait_for(lambda: sorted(p.name for p in downloads.glob("*.pdf")) == ["result (1).pdf", "result.pdf"]
                     and sorted(downloads.glob("*.pdf")), 10, what="two saved downloads")
    for path in saved:
        assert path.read_bytes() == b"%PDF-1.4 result\n"
    assert shell.close() == 0


def test_overlong_download_name_is_cut_not_lost(shells, env, tmp_path):
    log = tmp_path / "server.log"
    name = "译" * 100 + ".pdf"                     # 304 bytes
    env["MARBLET_SERVER_CMD"] = fake_server_command(log) + \
        f' --probe-reply {{"download":2}} --download-name {name}'
    shell = start(shells, PROBE, env)
    probe_report(log, "/api/local/probe-after", timeout=20)
    downloads = Path(env["HOME"]) / "Downloads"
    saved = wait_for(lambda: len(list(downloads.glob("*.pdf"))) == 2 and sorted(downloads.glob("*.pdf")),
                     10, what="two saved downloads")
    # Cut on whole characters, with room for the web view's ".wkdownload"
    # while the file is written.
    assert sorted(p.name for p in saved) == ["译" * 77 + " (1).pdf", "译" * 78 + ".pdf"]
    for path in saved:
        assert path.read_bytes() == b"%PDF-1.4 result\n"
    assert shell.close() == 0


def test_navigation_to_another_host_of_the_scheme_is_refused(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log) + ' --probe-reply {"navigate":"marblet://evil/index.html"}'
    shell = start(shells, PROBE, env)
    after = probe_report(log, "/api/local/probe-after", timeout=20)
    assert after["still"] == "marblet://localhost/index.html"
    # Nor did the page come up again under that host.
    assert {json.loads(e["body"])["origin"] for e in read_log(log)
            if e["method"] == "POST" and e["path"] == "/api/local/probe"} == {"marblet://localhost"}
    assert shell.close() == 0


# --- the local server ------------------------------------------------------------

def server_pids(log):
    return [pid for pid in dict.fromkeys(e["pid"] for e in read_log(log))]


def test_server_is_started_restarted_and_stopped_with_the_window(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    shell = start(shells, MARBLET, env)

    first = wait_for(lambda: shell.children(), 5, what="the server to start")
    assert len(first) == 1
    wait_for(port_answers, 5, what="the server to answer")

    os.kill(first[0], signal.SIGKILL)
    killed_at = time.monotonic()
    second = wait_for(lambda: [p for p in shell.children() if p != first[0]], 5,
                      what="the server to be started again")
    restarted_after = time.monotonic() - killed_at
    assert 1.5 < restarted_after < 3.0, restarted_after  # the 2 s pause, then a start
    wait_for(port_answers, 5, what="the new server to answer")

    assert shell.close() == 0
    assert not pid_alive(second[0])
    assert not port_answers()


def test_server_already_answering_is_left_alone(shells, env, tmp_path):
    outside_log = tmp_path / "outside.log"
    outside = subprocess.Popen(fake_server_command(outside_log).split())
    try:
        wait_for(port_answers, 10, what="the outside server")
        own_log = tmp_path / "own.log"
        env["MARBLET_SERVER_CMD"] = fake_server_command(own_log)
        shell = start(shells, MARBLET, env)
        time.sleep(2.5)  # at least one more probe
        assert shell.children() == []
        assert shell.close() == 0
        assert outside.poll() is None and port_answers()
        assert not own_log.exists()
    finally:
        outside.kill()
        outside.wait()


def test_sidecar_beside_the_shell_and_blank_command(shells, env, tmp_path):
    app = tmp_path / "app"
    marblet = copy_shell_to(app)
    argv_log = tmp_path / "argv"
    log = tmp_path / "server.log"
    for place in ("resources/marblet-sidecar", "marblet-sidecar"):
        sidecar = app / place / "marblet-sidecar"
        sidecar.parent.mkdir(parents=True)
        sidecar.write_text("#!/bin/sh\n"
                           f"echo \"{place} $*\" >> {argv_log}\n"
                           f"exec {sys.executable} {Path(__file__).parent / 'fake_server.py'} "
                           f"--port \"$2\" --log {log}\n")
        sidecar.chmod(0o755)

    # A blank command starts nothing, sidecar or not.
    env["MARBLET_SERVER_CMD"] = " \u3000 "
    shell = start(shells, marblet, env, cwd=tmp_path)
    time.sleep(2.5)
    assert shell.children() == [] and not argv_log.exists()
    assert shell.close() == 0

    # Unset: the sidecar under "resources" is preferred, with the port arguments.
    del env["MARBLET_SERVER_CMD"]
    shell = start(shells, marblet, env, cwd=tmp_path)
    wait_for(port_answers, 10, what="the sidecar to answer")
    assert argv_log.read_text() == "resources/marblet-sidecar --port 8765\n"
    assert shell.close() == 0


def test_terminate_signal_closes_like_the_window(shells, env, tmp_path):
    log = tmp_path / "server.log"
    env["MARBLET_SERVER_CMD"] = fake_server_command(log)
    shell = start(shells, MARBLET, env)
    server = wait_for(lambda: shell.children(), 5, what="the server to start")[0]
    shell.proc.send_signal(signal.SIGTERM)
    assert shell.proc.wait(timeout=15) == 0
    assert not pid_alive(server)


# --- the served policy, against the page tests' own model of it ---------------

CSP_MODEL = ROOT / "tests" / "ui" / "csp.py"
PAGE = ROOT / "ui" / "index.html"


@pytest.mark.skipif(not (CSP_MODEL.exists() and PAGE.exists()), reason="no web UI in this checkout")
def test_served_page_and_policy_match_the_page_tests_model():
    import importlib.util
    import re
    found = importlib.util.spec_from_file_location("ui_csp_model", CSP_MODEL)
    model = importlib.util.module_from_spec(found)
    found.loader.exec_module(model)
    page = PAGE.read_text(encoding="utf-8")
    body, policy = model.serve_html(
        page, [model.policy_hash(QRCODE.read_bytes())] + model.inline_script_hashes(page))

    dump = Path(os.environ.get("MARBLET_BUILD_DIR", ROOT / "build" / "native")) / "tests" / "cpp" / \
        "shell" / "marblet_serve_dump"
    served = json.loads(subprocess.run([str(dump), "/"], capture_output=True, text=True,
                                       check=True).stdout)
    numbers = lambda text: re.sub(r"(nonce-|nonce=\")[0-9]+", r"\1N", text)
    assert served["content_type"] == "text/html"
    assert numbers(served["csp"]) == numbers(policy)
    assert numbers(served["body"]) == numbers(body)
