"""Fixtures: one stand-in and one browser per session, a fresh browser context
and a reset stand-in per test, and the page in two ways: served by the
stand-in on port 8765 (relative addresses) and served from another origin
under the shell's policy (absolute addresses, CORS)."""

import base64
import datetime
import fnmatch
import json
import os
import re
import sys
import tempfile
import time
import urllib.parse
import uuid

import pytest
from playwright.sync_api import expect, sync_playwright

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import support  # noqa: E402

CHROMIUM = os.environ.get("PAGORA_CHROMIUM", "/usr/bin/chromium")
CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"]
ARTIFACTS = os.path.join(support.REPO, "tests", "artifacts", "ui")
START = datetime.datetime(2026, 3, 2, 9, 0, 0, tzinfo=datetime.timezone.utc)

# Records every securitypolicyviolation event, across reloads.
CSP_WATCH = """
document.addEventListener('securitypolicyviolation', function (e) {
  console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''));
});
"""

expect.set_options(timeout=8000)


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("docs")
    out = {}
    for name, data in (("报告 2024.pdf", support.make_pdf(3)), ("合同.docx", support.make_docx(7)),
                       ("notes.txt", b"just text\n"),
                       ("terms.txt", "REACH=《REACH 法规》\nSVHC，高度关注物质\n".encode("utf-8")),
                       ("terms.csv", "polymer,聚合物\nmonomer,单体\n".encode("utf-8")),
                       ("empty.csv", b"\n")):
        path = d / name
        path.write_bytes(data)
        out[name] = str(path)
    return out


@pytest.fixture(scope="session")
def standin_process(origin_server):
    with tempfile.TemporaryDirectory(prefix="pagora-ui-standin-") as data_dir:
        proc = support.StandinProcess(data_dir, allow_origins=[origin_server.origin])
        yield proc
        proc.stop()


@pytest.fixture
def standin(standin_process):
    client = standin_process.client
    client.reset()
    return client


@pytest.fixture(scope="session")
def origin_server():
    server = support.OriginServer()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def browser():
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS, headless=True)
        yield b
        b.close()


class App:
    """One browser context on the page, with the stand-in behind it."""

    def __init__(self, context, standin, url, mode):
        self.context = context
        self.standin = standin
        self.url = url
        self.mode = mode
        self.api_base = "" if mode == "port8765" else support.BASE
        self.console_errors = []
        self.page_errors = []
        self.alerts = []
        self.popups = []
        self.sent = []
        self.token_checked = True
        context.on("page", self._on_page)
        # What the page sent, as the browser sent it: the stand-in logs
        # passwords and keys only as redacted.
        context.on("request", lambda r: self.sent.append((r.method, r.url, r.post_data)))
        self.page = context.new_page()

    def _on_page(self, page):
        page.on("console", lambda m: m.type == "error" and self.console_errors.append(m.text))
        page.on("pageerror", lambda e: self.page_errors.append(str(e)))
        page.on("dialog", self._on_dialog)
        if getattr(self, "page", None) is not None:
            self.popups.append(page)

    def _on_dialog(self, dialog):
        self.alerts.append(dialog.message)
        dialog.dismiss()

    def load(self, startup=True):
        """Opens the page; with startup, waits until the settings are applied."""
        self.page.goto(self.url)
        if startup:
            self.standin.wait_requests("/api/local/settings", method="GET")
            expect(self.page.locator("#font option")).not_to_have_count(0)
        return self.page

    def run(self, ms):
        self.page.clock.run_for(ms)

    def tick(self, pattern="/api/local/status/*", ms=3000):
        """Advances one timer period and waits for the request it sends."""
        before = len(self.standin.requests(pattern))
        self.run(ms)
        return self.standin.wait_requests(pattern, before + 1)[-1]

    def shot(self, name, full_page=True):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, "%s-%s.png" % (name, self.mode))
        self.page.screenshot(path=path, full_page=full_page, animations="disabled")
        return path

    def run_until(self, condition, step=100, limit=20000):
        """Advances the page clock in small steps until condition() holds, so
        that a timer the page sets only after a reply arrives still fires."""
        spent = 0
        while not condition():
            if spent >= limit:
                raise AssertionError("condition not met after %d ms of page time" % spent)
            self.run(step)
            spent += step
            self.page.wait_for_timeout(10)

    def wait(self, condition, timeout=8.0):
        """Waits in real time for something the server or browser reports.
        Playwright delivers events (dialogs, pages) only while it is called,
        so the wait is spent inside Playwright."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting")
            self.page.wait_for_timeout(20)

    def pick(self, path, button="#pick"):
        with self.page.expect_file_chooser() as chooser:
            self.page.click(button)
        chooser.value.set_files(path)

    def drop(self, paths, selector="#drop"):
        """Drags files onto an element and drops them there."""
        payload = []
        for path in paths:
            with open(path, "rb") as f:
                payload.append({"name": os.path.basename(path), "b64": base64.b64encode(f.read()).decode()})
        transfer = self.page.evaluate_handle("""files => {
            const dt = new DataTransfer();
            for (const f of files) {
              const bin = atob(f.b64);
              const bytes = new Uint8Array(bin.length);
              for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
              dt.items.add(new File([bytes], f.name));
            }
            return dt;
        }""", payload)
        for event in ("dragenter", "dragover"):
            self.page.dispatch_event(selector, event, {"dataTransfer": transfer})
        on = "on" in (self.page.get_attribute(selector, "class") or "").split()
        self.page.dispatch_event(selector, "drop", {"dataTransfer": transfer})
        return on

    def sent_json(self, pattern, method="POST"):
        """JSON bodies the page sent to local API paths matching `pattern`."""
        out = []
        for m, url, body in list(self.sent):
            path = urllib.parse.urlsplit(url).path
            if m == method and fnmatch.fnmatchcase(path, pattern) and body:
                out.append(json.loads(body))
        return out

    def colour(self, selector):
        return self.page.eval_on_selector(selector, "e => getComputedStyle(e).color")

    def stored_job(self):
        return self.page.evaluate("() => localStorage.getItem('pagora.lastJob')")

    def settle(self):
        """Gives replies already delivered time to be handled (for checks
        that something did NOT happen)."""
        self.page.wait_for_timeout(250)
        self.page.evaluate("() => 0")

    def csp_violations(self):
        return [m for m in self.console_errors if "Content Security Policy" in m or "CSP violation" in m]


def marked_agent(browser):
    """A User-Agent of the browser's own, marked with a name for one test."""
    return "Mozilla/5.0 (X11; Linux x86_64) Chromium/%s pagora-test/%s" % (browser.version, uuid.uuid4().hex)


def _check_tokens(standin, token):
    for entry in standin.log():
        if entry.get("agent") != standin.agent:
            continue
        path = entry["path"]
        if entry["method"] == "OPTIONS" or "/api/local/" not in path:
            continue
        plain = "/api/local/token" in path or "/api/local/download/" in path or "/api/local/login/qr" in path
        if plain:
            assert entry["token"] is None, "%s carried the token header" % path
        else:
            # The log keeps only whether the header held the token.
            assert entry["token"] == ("[redacted]" if token else token), path
            assert entry["token_valid"], "%s carried a wrong token" % path


@pytest.fixture(params=["port8765", "other-origin"])
def app(request, browser, standin, origin_server):
    mode = request.param
    if mode == "port8765":
        text, policy = support.shell_page()
        # The stand-in serves the page under the same policy as the shell does.
        standin.script("/", method="GET", times=None, body=text,
                       content_type="text/html; charset=utf-8",
                       headers={"Content-Security-Policy": policy})
        url = support.BASE + "/"
    else:
        url = origin_server.url
    standin.agent = marked_agent(browser)
    context = browser.new_context(accept_downloads=True, viewport={"width": 1100, "height": 860},
                                  locale="zh-CN", device_scale_factor=1, user_agent=standin.agent)
    # External sites are out of reach here: answer them with a stub page.
    context.route(re.compile(r"^https://"), lambda route: route.fulfill(
        status=200, content_type="text/html", body="<p>external</p>"))
    context.set_default_timeout(10000)
    context.add_init_script(CSP_WATCH)
    a = App(context, standin, url, mode)
    standin.idle = lambda: a.page.wait_for_timeout(20)
    a.page.clock.install(time=START)
    a.page.clock.pause_at(START + datetime.timedelta(seconds=1))
    yield a
    try:
        assert not a.csp_violations(), a.csp_violations()
        assert not a.page_errors, a.page_errors
        if a.token_checked:
            _check_tokens(standin, standin.token)
    finally:
        del standin.idle
        standin.agent = None
        context.close()
