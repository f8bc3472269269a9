"""Test machinery: the stand-in process and its control client, the server
that serves the page from another origin under the shell's policy, and small
documents to upload."""

import io
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import zipfile
from fnmatch import fnmatchcase
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import csp

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(REPO, "ui", "index.html")
STANDIN = os.path.join(REPO, "standin", "server.py")
PORT = 8765
BASE = "http://127.0.0.1:%d" % PORT


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.3):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


class StandinClient:
    """Drives the stand-in's control interface (never with an Origin header)."""

    def __init__(self, port=PORT):
        self.base = "http://127.0.0.1:%d" % port
        # When set, only requests with this User-Agent count: a browser
        # context closed by the previous test may still have requests on
        # the way.
        self.agent = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            return json.loads(e.read().decode("utf-8"))

    def reset(self):
        self.token = self.call("POST", "/__control/reset")["token"]
        self._log, self._seen = [], 0

    def config(self, **knobs):
        reply = self.call("POST", "/__control/config", knobs)
        assert reply.get("success"), reply
        self.token = reply["token"]

    def script(self, path, method=None, **scripted):
        scripted.update(path=path)
        if method:
            scripted["method"] = method
        assert self.call("POST", "/__control/script", scripted)["success"]

    def release(self, hold):
        self.call("POST", "/__control/release", {"hold": hold})

    def job(self, job_id, **fields):
        reply = self.call("POST", "/__control/job", dict(fields, id=job_id))
        assert reply.get("success"), reply
        return reply["job"]

    def state(self):
        return self.call("GET", "/__control/state")

    def log(self):
        cache = self.__dict__.setdefault("_log", [])
        reply = self.call("GET", "/__control/log?since=%d" % self.__dict__.get("_seen", 0))
        cache.extend(reply["requests"])
        self._seen = reply["total"]
        return list(cache)

    def clear_log(self):
        self.call("POST", "/__control/log/clear")
        self._log, self._seen = [], 0

    def requests(self, pattern="*", method=None):
        """Logged API requests (preflights left out) whose path matches."""
        out = []
        for entry in self.log():
            if self.agent and entry.get("agent") != self.agent:
                continue
            if entry["method"] == "OPTIONS" or (method and entry["method"] != method):
                continue
            if fnmatchcase(entry["path"].split("?")[0], pattern):
                out.append(entry)
        return out

    def wait_requests(self, pattern, count=1, method=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.requests(pattern, method)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("waited for %d %s requests to %s, saw %d"
                                     % (count, method or "any", pattern, len(found)))
            self.idle()

    def idle(self):
        """How to pass time while waiting; a browser test replaces it with a
        wait inside Playwright, which must keep handling the browser's events."""
        time.sleep(0.02)

    # The raw API, with the token, for setting up state the way the page would.
    def raw(self, method, name, body=None, content_type=None, token=True, headers=None):
        req = urllib.request.Request(self.base + "/api/local/" + name, data=body, method=method)
        if content_type:
            req.add_header("Content-Type", content_type)
        if token:
            req.add_header("X-Pagora-Local-Token", self.token)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def api(self, method, name, body=None, token=True):
        data = None if body is None else json.dumps(body).encode("utf-8")
        status, _, payload = self.raw(method, name, data, "application/json" if data else None, token)
        return json.loads(payload.decode("utf-8"))

    def upload(self, name, fields):
        body, content_type = multipart(fields)
        status, _, payload = self.raw("POST", name, body, content_type)
        return json.loads(payload.decode("utf-8"))

    def new_job(self, filename, data, target_lang="zh"):
        reply = self.upload("translate", [("file", (filename, data)), ("source_lang", "en"),
                                          ("target_lang", target_lang), ("style", ""),
                                          ("glossary", ""), ("font", "")])
        assert reply["success"], reply
        return reply["job_id"]


def multipart(fields):
    """Encodes [(name, value)] where value is text or (filename, bytes)."""
    boundary = "----pagora-test-boundary-7d1f"
    out = io.BytesIO()
    for name, value in fields:
        out.write(b"--" + boundary.encode() + b"\r\n")
        if isinstance(value, tuple):
            # Quotes and line breaks in file names escaped as browsers do.
            filename = value[0].replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")
            out.write(('Content-Disposition: form-data; name="%s"; filename="%s"\r\n'
                       "Content-Type: application/octet-stream\r\n\r\n" % (name, filename)).encode("utf-8"))
            out.write(value[1])
        else:
            out.write(('Content-Disposition: form-data; name="%s"\r\n\r\n' % name).encode("utf-8"))
            out.write(value.encode("utf-8"))
        out.write(b"\r\n")
    out.write(b"--" + boundary.encode() + b"--\r\n")
    return out.getvalue(), "multipart/form-data; boundary=" + boundary


class StandinProcess:
    """The stand-in with its control interface on, allowing the origins given."""

    def __init__(self, data_dir, port=PORT, reset=True, allow_origins=(), control=True):
        if not port_free(port):
            raise RuntimeError("127.0.0.1:%d is taken: stop whatever listens there first" % port)
        argv = [sys.executable, STANDIN, "--port", str(port), "--data-dir", data_dir]
        argv += ["--control"] if control else []
        for origin in allow_origins:
            argv += ["--allow-origin", origin]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not wait_for_port(port):
            self.stop()
            raise RuntimeError("the stand-in did not start: " + self.proc.stdout.read().decode())
        self.client = StandinClient(port)
        if reset and control:
            self.client.reset()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def qr_script_bytes():
    """The QR-code asset the shell embeds, when the build fetched it."""
    path = os.path.join(REPO, "node_modules", "qrcodejs", "qrcode.min.js")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b"/* qrcode.min.js is fetched at build time */\n"


def shell_page():
    """The page as the shell serves it: (text, policy) with fresh nonces."""
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    hashes = [csp.policy_hash(qr_script_bytes())] + csp.inline_script_hashes(page)
    return csp.serve_html(page, hashes)


class OriginServer:
    """Serves the page from another origin the way the shell's asset serving
    does: every path finds an asset, HTML gets the completed policy."""

    def __init__(self):
        served = self.served = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0].rstrip("/") or "/index.html"
                if path == "/qrcode.min.js":
                    body, headers = qr_script_bytes(), {"Content-Type": "text/javascript"}
                else:
                    text, policy = shell_page()
                    served.append(policy)
                    body = text.encode("utf-8")
                    headers = {"Content-Type": "text/html", "Content-Security-Policy": policy}
                self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.origin = self.url.rstrip("/")
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ------------------------------------------------------------------ documents

def make_pdf(pages=3):
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    kids = " ".join("%d 0 R" % (3 + i) for i in range(pages))
    objects.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    font = 3 + 2 * pages
    for i in range(pages):
        objects.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                        "/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>"
                        % (font, 3 + pages + i)).encode())
    for i in range(pages):
        stream = ("BT /F1 24 Tf 72 770 Td (Page %d) Tj ET" % (i + 1)).encode()
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n")
    offsets = []
    for n, obj in enumerate(objects, 1):
        offsets.append(out.tell())
        out.write(b"%d 0 obj\n" % n + obj + b"\nendobj\n")
    xref = out.tell()
    out.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    for off in offsets:
        out.write(b"%010d 00000 n \n" % off)
    out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    return out.getvalue()


def make_docx(pages=7):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   '<w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>')
        z.writestr("docProps/app.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Properties><Pages>%d</Pages></Properties>' % pages)
    return out.getvalue()


def make_xlsx(rows):
    """A minimal workbook: shared strings in column A, an inline string in B."""
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    strings = [a for a, _ in rows]
    shared = "".join("<si><t>%s</t></si>" % s for s in strings)
    cells = "".join('<row r="%d"><c r="A%d" t="s"><v>%d</v></c><c r="B%d" t="inlineStr"><is><t>%s</t></is></c></row>'
                    % (i + 1, i + 1, i, i + 1, b) for i, (_, b) in enumerate(rows))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("xl/sharedStrings.xml", '<sst xmlns="%s">%s</sst>' % (ns, shared))
        z.writestr("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (ns, cells))
    return out.getvalue()
