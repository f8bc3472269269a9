#!/usr/bin/env python3
"""Stand-in for the local server: answers the page's /api/local/ calls.

    python3 standin/server.py --port 8765 [--data-dir DIR] [--allow-origin ORIGIN]...
                              [--control]

Standard library only. It binds 127.0.0.1 and nothing else, keeps its token,
settings, accounts, jobs and downloaded models in DIR, and serves the page
itself at "/" so that it can be opened from http://127.0.0.1:8765/ as well as
from the shell. Without --data-dir, DIR is "standin" in the application's data
folder (the one the shell's web view uses: $XDG_DATA_HOME/com.ostrand.pagora),
so that a stand-in restarted after a crash or a kill hands out the same token
and finds everything again. Every folder it creates is readable by its owner
only (0700), every file it writes too (0600).

It translates nothing: a job walks through a plan of states, one step per
status request (queued, processing with stages, completed), and its two
outputs are marked copies of the source. Model downloads advance one step per
catalogue request and write a small placeholder file; the local model server
"starts" after a few state requests. Links are recorded, not opened. A job
that was running when the stand-in stopped comes back, after a restart over
the same DIR, as failed, interrupted and retryable. API keys are not kept:
only whether one is stored and its last four characters; passwords only as
salted PBKDF2 hashes.

API calls need the X-Pagora-Local-Token header with the token from
/api/local/token, except the token request, downloads and the login QR image;
the token is checked before a request body is read, and each endpoint takes a
body of a bounded size. Cross-origin calls are allowed from the shell's asset
origin (marblet://localhost), from the stand-in's own origin and from every
--allow-origin ("*" allows any). Requests must name 127.0.0.1:PORT or
localhost:PORT as their host.

Control interface, for tests: off unless started with --control (then any
path under /__control/ is unknown). Also then it is refused for any request
that carries an Origin header; calls that change something are POST only.
Bodies are JSON. The request log keeps the last LOG_LIMIT requests.

  GET  /__control/log[?since=N] {"requests": [...], "total": n}, oldest first,
                                from the N-th on. Each entry:
                                method, path (with query), token (null when
                                the header is absent, "" when empty, else
                                "[redacted]"), token_valid (the header matched
                                the token), origin, agent
                                (User-Agent), content_type,
                                json (parsed JSON body; password and api_key
                                values "[redacted]"), fields (multipart field
                                names in order), values (text fields), files
                                ({field: {filename, size, sha256}}), time
  POST /__control/log/clear
  POST /__control/reset         forget settings, accounts, jobs, models,
                                scripts, holds and the log; default knobs
  POST /__control/config        change knobs (see DEFAULT_CONFIG): token,
                                job_plan, retry_plan, server_pressure,
                                login_plan, login_start_error, llama_bin,
                                model_start_polls, model_start_error,
                                download_steps, download_error, font_choices,
                                test_models, serve_token_in_page
  POST /__control/script        {"method": "GET", "path": "/api/local/status/*"
                                (fnmatch on the path without query),
                                "times": 1 (null: always), "delay": seconds,
                                "hold": name (wait until released),
                                "action": "reply" | "close" | "pass",
                                "status": 200, "json": {...} or "body": text,
                                "content_type": ..., "headers": {...}}
                                "close" drops the connection unanswered,
                                "pass" answers normally after the delay/hold.
  POST /__control/release       {"hold": name}
  POST /__control/job           {"id": ..., field: value...}: set job fields
                                (status, progress, stage, error, interrupted,
                                can_retry, stalled, last_update_age_s, plan)
  GET  /__control/state         token, settings file, jobs, opened links,
                                revealed jobs, login state
"""

import argparse
import copy
import csv
import fnmatch
import hashlib
import hmac
import io
import json
import ntpath
import os
import posixpath
import re
import secrets
import shutil
import signal
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_UI = os.path.join(os.path.dirname(HERE), "ui", "index.html")
MIB = 1024 * 1024
# The largest body each kind of request may carry.
UPLOAD_LIMITS = {"translate": 256 * MIB, "pagecount": 256 * MIB, "glossary/parse": 16 * MIB}
JSON_LIMIT = 1 * MIB          # settings, test, logins, model download
OTHER_LIMIT = 64 * 1024       # everything else carries no body
CONTROL_LIMIT = 16 * MIB      # scripted replies may carry a whole page
LOG_LIMIT = 1000
REDACTED = "[redacted]"
SECRET_FIELDS = ("password", "api_key")
APP_IDENTIFIER = "com.ostrand.pagora"
SHELL_ORIGIN = "marblet://localhost"
TOKEN_HEADER = "X-Pagora-Local-Token"
PROVIDERS = ("cloud", "deepseek", "custom", "local")
STYLES = ("", "academic", "legal", "plain", "keep_terms")
GIB = 1024 ** 3

DEFAULT_CONFIG = {
    "token": None,                      # None: a fresh random token
    "job_plan": [
        {"status": "queued", "progress": 0, "stage": "排队中"},
        {"status": "processing", "progress": 12, "stage": "解析版面"},
        {"status": "processing", "progress": 46, "stage": "翻译正文"},
        {"status": "processing", "progress": 83, "stage": "排版写回"},
        {"status": "completed", "progress": 100, "stage": "完成"},
    ],
    "retry_plan": [
        {"status": "processing", "progress": 50, "stage": "继续翻译"},
        {"status": "completed", "progress": 100, "stage": "完成"},
    ],
    "server_pressure": "normal",
    "login_plan": ["pending", "approved"],  # poll replies in turn; the last repeats
    "login_start_error": None,
    "llama_bin": True,
    "model_start_polls": 2,
    "model_start_error": None,
    "download_steps": 3,
    "download_error": None,
    "font_choices": [
        {"id": "noto-sans-sc", "label": "思源黑体"},
        {"id": "noto-serif-sc", "label": "思源宋体"},
        {"id": "lxgw-wenkai", "label": "霞鹜文楷"},
        {"id": "droid-fallback", "label": "Droid Sans Fallback"},
    ],
    "test_models": {
        "deepseek": ["deepseek-v4-flash", "deepseek-v4-pro"],
        "custom": ["llama3.1", "qwen2.5"],
    },
    "serve_token_in_page": False,
}

CATALOGUE = [
    {"id": "qwen2.5-7b", "label": "Qwen2.5 7B Instruct Q4_K_M", "size": 4683073536},
    {"id": "qwen2.5-3b", "label": "Qwen2.5 3B Instruct Q4_K_M", "size": 2104932768},
    {"id": "qwen2.5-1.5b", "label": "Qwen2.5 1.5B Instruct Q4_K_M", "size": 1117320736},
]

DEFAULT_SETTINGS = {
    "provider": "deepseek",
    "api_url": "",
    "model": "",
    "model_path": "",
    "output_dir": "",
    "font": "noto-sans-sc",
    "has_key": False,
    "key_tail": "",
    "account": None,
}


class Reply(Exception):
    """Ends a handler with a JSON reply (used for refusals)."""

    def __init__(self, payload, status=200):
        super().__init__(payload.get("error", ""))
        self.payload = payload
        self.status = status


def refuse(error, status=200):
    raise Reply({"success": False, "error": error}, status)


# ------------------------------------------------------------------ file I/O

def write_private(path, data):
    """Writes a file readable by its owner only, replacing it atomically."""
    tmp = path + ".tmp"
    try:
        os.unlink(tmp)      # a left-over, or a link planted there: never written through
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def create_private(path, data):
    """Writes a new file readable by its owner only. Raises FileExistsError
    when anything is there already, a dangling link included: nothing is
    overwritten and no link is followed."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    except BaseException:
        os.unlink(path)
        raise


def make_private_dirs(path):
    """Creates `path` and missing parents with mode 0700 (whatever the umask)."""
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            continue
        os.chmod(folder, 0o700)


def default_data_dir():
    """The stand-in's folder inside the application's data folder."""
    if os.name == "nt":
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~\\AppData\\Local")
    else:
        base = os.environ.get("XDG_DATA_HOME", "")
        if not os.path.isabs(base):
            base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, APP_IDENTIFIER, "standin")


def redacted_json(value):
    """`value` with every secret field's value replaced (at any depth)."""
    if isinstance(value, dict):
        return {k: (REDACTED if k in SECRET_FIELDS and value[k] not in ("", None) else redacted_json(value[k]))
                for k in value}
    if isinstance(value, list):
        return [redacted_json(v) for v in value]
    return value


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return copy.deepcopy(default)


def safe_stem(name):
    """A file name stem that is valid on Windows and cannot leave its folder."""
    stem = os.path.splitext(display_name(name))[0]
    stem = re.sub(r'[<>:"/\\|?*\x00-\x1f]', "_", stem).strip(" .")
    return stem[:80] or "document"


def display_name(name):
    name = (name or "").replace("\\", "/").rsplit("/", 1)[-1]
    return name.strip() or "document"


def safe_lang(lang):
    return re.sub(r"[^0-9A-Za-z_-]", "", lang)[:16] or "out"


def is_absolute_dir(path):
    return posixpath.isabs(path) or ntpath.isabs(path)


# ---------------------------------------------------------------- multipart

class Part:
    def __init__(self, name, filename, content_type, data):
        self.name = name
        self.filename = filename
        self.content_type = content_type
        self.data = data

    def text(self):
        return self.data.decode("utf-8", "replace")


def _disposition_param(value, key):
    m = re.search(r';\s*' + key + r'="((?:[^"\\]|\\.)*)"', value)
    if not m:
        m = re.search(r';\s*' + key + r'=([^;\s]+)', value)
        return m.group(1) if m else None
    raw = m.group(1)
    # Browsers escape these three in field and file names.
    return raw.replace("%22", '"').replace("%0D", "\r").replace("%0A", "\n")


def parse_multipart(body, content_type):
    m = re.search(r'boundary=(?:"([^"]+)"|([^;\s]+))', content_type or "")
    if not m:
        raise ValueError("no boundary")
    delimiter = b"--" + (m.group(1) or m.group(2)).encode("latin-1")
    parts = []
    pos = body.find(delimiter)
    if pos < 0:
        raise ValueError("no parts")
    pos += len(delimiter)
    while not body.startswith(b"--", pos):
        if not body.startswith(b"\r\n", pos):
            raise ValueError("bad delimiter")
        pos += 2
        end = body.find(b"\r\n" + delimiter, pos)
        if end < 0:
            raise ValueError("unterminated part")
        head, sep, data = body[pos:end].partition(b"\r\n\r\n")
        if not sep:
            head, data = body[pos:end].rstrip(b"\r\n"), b""
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        parts.append(Part(_disposition_param(disposition, "name") or "",
                          _disposition_param(disposition, "filename"),
                          headers.get("content-type"), data))
        pos = end + 2 + len(delimiter)
    return parts


# ------------------------------------------------------------ file contents

def pdf_page_count(data):
    if not data.startswith(b"%PDF"):
        return None
    pages = len(re.findall(rb"/Type\s*/Page(?![A-Za-z])", data))
    if pages:
        return pages
    counts = [int(n) for n in re.findall(rb"/Count\s+(\d+)", data)]
    return max(counts) if counts else None


def docx_page_estimate(data):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = set(z.namelist())
            if "word/document.xml" not in names:
                return None
            if "docProps/app.xml" in names:
                m = re.search(rb"<Pages>(\d+)</Pages>", z.read("docProps/app.xml"))
                if m:
                    return int(m.group(1))
            paragraphs = z.read("word/document.xml").count(b"<w:p>") + \
                z.read("word/document.xml").count(b"<w:p ")
            return max(1, -(-paragraphs // 30))
    except (zipfile.BadZipFile, OSError, KeyError):
        return None


def kind_of(filename, data):
    ext = os.path.splitext(filename or "")[1].lower()
    if ext == ".pdf" and data.startswith(b"%PDF"):
        return "pdf"
    if ext == ".docx" and data.startswith(b"PK"):
        return "docx"
    return None


def marked_copy(kind, data, mark):
    """A stand-in output: the source, recognisably marked as one result."""
    if kind == "pdf":
        return data + b"\n%% pagora stand-in output: " + mark.encode() + b"\n"
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            dst.writestr(item, src.read(item.filename))
        dst.comment = b"pagora stand-in output: " + mark.encode()
    return out.getvalue()


def decode_text(data):
    for encoding in ("utf-8-sig", "gb18030"):
        try:
            return data.decode(encoding)
        except UnicodeDecodeError:
            pass
    return data.decode("utf-8", "replace")


def _pair_from_line(line):
    for sep in ("\t", "=", "，", ","):
        if sep in line:
            src, _, tgt = line.partition(sep)
            return src.strip(), tgt.strip()
    return None


def parse_glossary_text(text):
    """Lines of "term=translation", "term，translation" or two pasted columns."""
    entries = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pair = _pair_from_line(line)
        if pair and pair[0] and pair[1]:
            entries.append(pair)
    return entries


def parse_glossary_rows(rows):
    entries = []
    for row in rows:
        cells = [c.strip() for c in row]
        if len(cells) >= 2 and cells[0] and cells[1] and not cells[0].startswith("#"):
            entries.append((cells[0], cells[1]))
    return entries


def xlsx_rows(data):
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        shared = []
        if "xl/sharedStrings.xml" in names:
            root = ElementTree.fromstring(z.read("xl/sharedStrings.xml"))
            for si in root.iter(ns + "si"):
                shared.append("".join(t.text or "" for t in si.iter(ns + "t")))
        sheets = sorted(n for n in names if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", n))
        if not sheets:
            raise ValueError("no worksheet")
        sheet = "xl/worksheets/sheet1.xml" if "xl/worksheets/sheet1.xml" in names else sheets[0]
        root = ElementTree.fromstring(z.read(sheet))
    rows = []
    for row in root.iter(ns + "row"):
        cells = {}
        for c in row.iter(ns + "c"):
            col = re.match(r"[A-Z]+", c.get("r", "A"))
            col = col.group(0) if col else "A"
            kind = c.get("t")
            if kind == "s":
                v = c.find(ns + "v")
                value = shared[int(v.text)] if v is not None and v.text and int(v.text) < len(shared) else ""
            elif kind == "inlineStr":
                value = "".join(t.text or "" for t in c.iter(ns + "t"))
            else:
                v = c.find(ns + "v")
                value = v.text if v is not None and v.text else ""
            cells[col] = value
        rows.append([cells.get("A", ""), cells.get("B", "")])
    return rows


def parse_glossary_file(filename, data):
    ext = os.path.splitext(filename or "")[1].lower()
    if ext == ".txt":
        return parse_glossary_text(decode_text(data))
    if ext in (".csv", ".tsv"):
        text = decode_text(data)
        return parse_glossary_rows(csv.reader(io.StringIO(text), delimiter="," if ext == ".csv" else "\t"))
    if ext == ".xlsx":
        try:
            return parse_glossary_rows(xlsx_rows(data))
        except (zipfile.BadZipFile, ElementTree.ParseError, ValueError, KeyError):
            refuse("无法读取该 Excel 文件")
    refuse("不支持的术语表格式：" + (ext or "无扩展名") + "（支持 txt / csv / tsv / xlsx）")


# ------------------------------------------------------------------ QR image

def png_gray(width, height, pixel):
    rows = b"".join(b"\x00" + bytes(pixel(x, y) for x in range(width)) for y in range(height))

    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + \
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def code_picture(code):
    """A QR-like picture of the code (the stand-in has no real login to scan)."""
    n, scale, quiet = 25, 7, 3
    bits = b""
    seed = code.encode("utf-8")
    while len(bits) * 8 < n * n:
        seed = hashlib.sha256(seed).digest()
        bits += seed

    def finder(mx, my):
        for ox, oy in ((0, 0), (n - 7, 0), (0, n - 7)):
            if ox <= mx < ox + 7 and oy <= my < oy + 7:
                dx, dy = mx - ox, my - oy
                ring = min(dx, dy, 6 - dx, 6 - dy)
                return ring != 1
        return None

    def dark(mx, my):
        f = finder(mx, my)
        if f is not None:
            return f
        if mx in (7, n - 8) and my < 8 or my in (7, n - 8) and mx < 8 or mx == 7 and my >= n - 8 or my == n - 8 and mx < 8:
            return False
        i = my * n + mx
        return bool(bits[i // 8] >> (i % 8) & 1)

    size = (n + 2 * quiet) * scale

    def pixel(x, y):
        mx, my = x // scale - quiet, y // scale - quiet
        if 0 <= mx < n and 0 <= my < n and dark(mx, my):
            return 0
        return 255

    return png_gray(size, size, pixel)


# --------------------------------------------------------------- the server

class Standin:
    """All state of the stand-in, guarded by one lock."""

    def __init__(self, data_dir, ui_path, allow_origins, port):
        self.data_dir = data_dir
        self.ui_path = ui_path
        self.allow_origins = set(allow_origins)
        self.port = port
        self.own_origins = {"http://127.0.0.1:%d" % port, "http://localhost:%d" % port}
        self.lock = threading.RLock()
        self._init_state()

    # -- state --------------------------------------------------------------
    def _init_state(self):
        self.config = copy.deepcopy(DEFAULT_CONFIG)
        for sub in ("jobs", "models"):
            make_private_dirs(os.path.join(self.data_dir, sub))
        # The page keeps its token for its life: a restarted stand-in must
        # hand out the same one.
        token = read_json(self.token_path, None)
        self.set_token(token if isinstance(token, str) and token else None)
        self.log = []
        self.log_dropped = 0
        self.scripts = []
        self.holds = {}
        self.opened = []
        self.revealed = []
        self.logins = {}
        self.download = None
        self.model_state = {"phase": "idle", "polls": 0, "error": None}
        self.job_seq = 0
        self.jobs = {}
        self._load_jobs()

    def reset(self):
        with self.lock:
            for event in self.holds.values():
                event.set()
            for name in ("settings.json", "accounts.json", "token.json"):
                try:
                    os.remove(os.path.join(self.data_dir, name))
                except FileNotFoundError:
                    pass
            for sub in ("jobs", "models"):
                shutil.rmtree(os.path.join(self.data_dir, sub), ignore_errors=True)
            self._init_state()

    @property
    def token_path(self):
        return os.path.join(self.data_dir, "token.json")

    def set_token(self, token):
        """Sets the token (a fresh random one for None) and stores it."""
        self.token = token if token is not None else secrets.token_urlsafe(24)
        write_private(self.token_path, json.dumps(self.token).encode("utf-8"))

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if len(self.log) > LOG_LIMIT:
                drop = len(self.log) - LOG_LIMIT
                del self.log[:drop]
                self.log_dropped += drop

    @property
    def settings_path(self):
        return os.path.join(self.data_dir, "settings.json")

    def settings(self):
        stored = read_json(self.settings_path, DEFAULT_SETTINGS)
        merged = copy.deepcopy(DEFAULT_SETTINGS)
        merged.update(stored if isinstance(stored, dict) else {})
        return merged

    def save_settings(self, settings):
        write_private(self.settings_path, json.dumps(settings, ensure_ascii=False, indent=1).encode("utf-8"))

    def accounts(self):
        accounts = read_json(os.path.join(self.data_dir, "accounts.json"), {})
        return accounts if isinstance(accounts, dict) else {}

    def save_accounts(self, accounts):
        write_private(os.path.join(self.data_dir, "accounts.json"),
                      json.dumps(accounts, ensure_ascii=False).encode("utf-8"))

    def origin_allowed(self, origin):
        """The shell's asset origin, the stand-in's own and the --allow-origin
        ones: nothing else may read the token or call the API."""
        return (origin == SHELL_ORIGIN or origin in self.own_origins
                or origin in self.allow_origins or "*" in self.allow_origins)

    def settings_reply(self, settings=None):
        s = settings or self.settings()
        return {
            "success": True,
            "provider": s["provider"],
            "api_url": s["api_url"],
            "model": s["model"],
            "model_path": s["model_path"],
            "has_key": bool(s["has_key"]),
            "key_tail": s["key_tail"],
            "output_dir": s["output_dir"],
            "has_pagora_token": bool(s["account"]),
            "font_choices": copy.deepcopy(self.config["font_choices"]),
            "font": s["font"],
        }

    # -- jobs ---------------------------------------------------------------
    def _job_dir(self, job_id):
        return os.path.join(self.data_dir, "jobs", job_id)

    def _save_job(self, job):
        write_private(os.path.join(self._job_dir(job["id"]), "job.json"),
                      json.dumps(job, ensure_ascii=False).encode("utf-8"))

    def _load_jobs(self):
        root = os.path.join(self.data_dir, "jobs")
        for job_id in os.listdir(root):
            job = read_json(os.path.join(root, job_id, "job.json"), None)
            if not isinstance(job, dict) or job.get("id") != job_id:
                continue
            if job.get("status") not in ("completed", "error"):
                # A job that was running when the server stopped cannot go on by itself.
                job.update(status="error", error="服务已重启，任务已中断", interrupted=True, can_retry=True)
                self._save_job(job)
            self.jobs[job_id] = job
            self.job_seq = max(self.job_seq, int(job.get("seq", 0)))

    def new_job(self, name, kind, source, fields):
        self.job_seq += 1
        job_id = "j%s%s" % (time.strftime("%Y%m%d%H%M%S"), secrets.token_hex(3))
        make_private_dirs(self._job_dir(job_id))
        source_name = "source." + kind
        create_private(os.path.join(self._job_dir(job_id), source_name), source)
        job = {
            "id": job_id, "seq": self.job_seq, "name": name, "kind": kind, "source": source_name,
            "status": "queued", "progress": 0, "stage": "", "error": "",
            "interrupted": False, "can_retry": False, "stalled": False, "last_update_age_s": 0,
            "plan": copy.deepcopy(self.config["job_plan"]), "step": 0,
            "files": {"target": "", "bilingual": ""}, "workdir": self._job_dir(job_id), "copied_to": [],
        }
        job.update(fields)
        self.jobs[job_id] = job
        self._save_job(job)
        return job

    def advance(self, job):
        if job["status"] in ("completed", "error") or not job["plan"]:
            return
        step = job["plan"][min(job["step"], len(job["plan"]) - 1)]
        job["step"] += 1
        for key in ("status", "progress", "stage", "error", "interrupted", "can_retry",
                    "stalled", "last_update_age_s"):
            if key in step:
                job[key] = step[key]
        if job["status"] == "completed":
            self._finish(job)
        self._save_job(job)

    def _finish(self, job):
        folder = self._job_dir(job["id"])
        with open(os.path.join(folder, job["source"]), "rb") as f:
            source = f.read()
        stem = safe_stem(job["name"]) + "_" + safe_lang(job.get("target_lang", "zh"))
        ext = "." + job["kind"]
        names = {"target": stem + ext, "bilingual": stem + "_bilingual" + ext}
        outputs = {}
        for which, name in names.items():
            outputs[name] = marked_copy(job["kind"], source, which)
            write_private(os.path.join(folder, name), outputs[name])
        job["files"] = names
        job["copied_to"] = []
        out_dir = self.settings()["output_dir"]
        if out_dir and os.path.isdir(out_dir):
            try:
                for name, data in outputs.items():
                    try:
                        # Never overwrite the user's files, nor write through a link.
                        create_private(os.path.join(out_dir, name), data)
                    except FileExistsError:
                        pass
                job["copied_to"] = [out_dir]
            except OSError:
                job["copied_to"] = []

    def job_status(self, job):
        files = job["files"]
        return {
            "success": True, "id": job["id"], "name": job["name"], "status": job["status"],
            "progress": job["progress"], "stage": job["stage"], "error": job["error"],
            "files": {"target": bool(files.get("target")), "bilingual": bool(files.get("bilingual"))},
            "workdir": job["workdir"], "copied_to": list(job["copied_to"]),
            "interrupted": job["interrupted"], "can_retry": job["can_retry"],
        }

    def jobs_by_recency(self):
        return sorted(self.jobs.values(), key=lambda j: j["seq"], reverse=True)

    # -- local models -------------------------------------------------------
    def catalogue(self):
        entries = []
        for entry in CATALOGUE:
            path = os.path.join(self.data_dir, "models", entry["id"] + ".gguf")
            installed = os.path.exists(path)
            entries.append(dict(entry, installed=installed, path=path if installed else ""))
        return entries

    def step_download(self):
        d = self.download
        if not d or d["status"] != "downloading":
            return
        if self.config["download_error"]:
            d.update(status="failed", speed=0, error=self.config["download_error"])
            return
        steps = max(1, int(self.config["download_steps"]))
        d["downloaded"] = min(d["total"], d["downloaded"] + -(-d["total"] // steps))
        d["speed"] = 95 * 1024 * 1024
        if d["downloaded"] >= d["total"]:
            path = os.path.join(self.data_dir, "models", d["id"] + ".gguf")
            write_private(path, b"GGUF stand-in placeholder for " + d["id"].encode() + b"\n")
            d.update(status="done", speed=0)

    def model_reply(self, advance):
        s = self.settings()
        st = self.model_state
        path = s["model_path"]
        if not self.config["llama_bin"]:
            return {"status": "missing_bin", "message": "", "model": "", "shards": 0}
        if not path or not os.path.exists(path):
            st["phase"] = "idle"
            return {"status": "missing_model", "message": "", "model": path, "shards": 0}
        if st["phase"] == "starting" and advance:
            st["polls"] -= 1
            if st["polls"] <= 0:
                st["phase"] = "running"
        status = {"idle": "stopped", "starting": "starting", "running": "running", "failed": "failed"}[st["phase"]]
        return {"status": status, "message": (st["error"] or "") if status == "failed" else "",
                "model": path, "shards": 1}


class Handler(BaseHTTPRequestHandler):
    server_version = "PagoraStandin/1"
    # One request per connection: a dropped connection is then never retried
    # by the browser on a reused socket, which keeps scripted failures exact.
    protocol_version = "HTTP/1.0"

    @property
    def app(self):
        return self.server.app

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("stand-in: " + (fmt % args) + "\n")

    # -- plumbing -----------------------------------------------------------
    def _cors_headers(self):
        origin = self.headers.get("Origin")
        if origin and self.app.origin_allowed(origin):
            return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}
        return {"Vary": "Origin"}

    def _send(self, status, body, content_type, headers=None):
        self.send_response(status)
        all_headers = {"Content-Type": content_type, "Content-Length": str(len(body)),
                       "Cache-Control": "no-store"}
        all_headers.update(self._cors_headers())
        all_headers.update(headers or {})
        for key, value in all_headers.items():
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, payload, status=200):
        self._send(status, json.dumps(payload, ensure_ascii=False).encode("utf-8"),
                   "application/json; charset=utf-8")

    def _read_body(self, limit):
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        try:
            length = int(length)
        except ValueError:
            raise Reply({"success": False, "error": "请求格式不正确"}, 400)
        if length < 0 or length > limit:
            raise Reply({"success": False, "error": "请求过大"}, 413)
        return self.rfile.read(length)

    @staticmethod
    def _body_limit(path):
        name = path[len("/api/local/"):] if path.startswith("/api/local/") else None
        if name in UPLOAD_LIMITS:
            return UPLOAD_LIMITS[name]
        if name in ("settings", "test", "account/login", "account/register", "models/download"):
            return JSON_LIMIT
        return OTHER_LIMIT

    @staticmethod
    def _needs_token(path):
        if not path.startswith("/api/local/"):
            return False
        name = path[len("/api/local/"):]
        return not (name == "token" or name.startswith("download/") or name == "login/qr")

    def _token_valid(self):
        token = self.headers.get(TOKEN_HEADER)
        return token is not None and hmac.compare_digest(token.encode("utf-8"), self.app.token.encode("utf-8"))

    def _host_ok(self):
        host = (self.headers.get("Host") or "").lower()
        return host in ("127.0.0.1:%d" % self.app.port, "localhost:%d" % self.app.port)

    # -- entry points -------------------------------------------------------
    def do_OPTIONS(self):
        origin = self.headers.get("Origin")
        self._record(b"")
        if not self._host_ok() or not origin or not self.app.origin_allowed(origin):
            self._send(403, b"", "text/plain")
            return
        wanted = [h.strip().lower() for h in (self.headers.get("Access-Control-Request-Headers") or "").split(",") if h.strip()]
        allowed = {"content-type", TOKEN_HEADER.lower()}
        if any(h not in allowed for h in wanted):
            self._send(403, b"", "text/plain")
            return
        headers = {
            "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
            "Access-Control-Allow-Headers": "Content-Type, " + TOKEN_HEADER,
            "Access-Control-Max-Age": "600",
        }
        if self.headers.get("Access-Control-Request-Private-Network") == "true":
            headers["Access-Control-Allow-Private-Network"] = "true"
        self._send(204, b"", "text/plain", headers)

    def do_GET(self):
        self._dispatch()

    def do_HEAD(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def _dispatch(self):
        try:
            # Another host name means a page that rebound a name of its own to us.
            if not self._host_ok():
                self._send(421, b"wrong host", "text/plain")
                return
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/__control/") and self.server.control:
                self._control(path)
                return
            if self._needs_token(path) and not self._token_valid() and not self._script_for(path):
                # Refused before the body is read: a caller without the token
                # costs no memory.
                self._record(None)
                self.close_connection = True
                refuse("本地令牌无效，请重启应用", 403)
            body = self._read_body(self._body_limit(path))
            entry = self._record(body)
            if self._scripted(path, entry):
                return
            self._route(path, body)
        except Reply as r:
            self._json(r.payload, r.status)
        except (ConnectionError, BrokenPipeError):
            pass

    # -- request log --------------------------------------------------------
    def _record(self, body):
        """Logs the request (body None: not read). Secrets are kept out: the
        token and the password and api_key fields are logged as redacted."""
        content_type = self.headers.get("Content-Type") or ""
        token = self.headers.get(TOKEN_HEADER)
        entry = {
            "method": self.command, "path": self.path,
            "token": token if not token else REDACTED, "token_valid": self._token_valid(),
            "origin": self.headers.get("Origin"), "agent": self.headers.get("User-Agent"),
            "content_type": content_type, "json": None, "fields": [], "values": {}, "files": {},
            "time": time.time(),
        }
        if body is None:
            entry["fields"] = None
        elif content_type.startswith("application/json"):
            try:
                entry["json"] = redacted_json(json.loads(body.decode("utf-8")))
            except ValueError:
                entry["json"] = None
        elif content_type.startswith("multipart/form-data"):
            try:
                for part in parse_multipart(body, content_type):
                    entry["fields"].append(part.name)
                    if part.filename is None:
                        entry["values"][part.name] = part.text()
                    else:
                        entry["files"][part.name] = {"filename": part.filename, "size": len(part.data),
                                                     "sha256": hashlib.sha256(part.data).hexdigest()}
            except ValueError:
                entry["fields"] = None
        self.app.record(entry)
        return entry

    # -- scripted replies ---------------------------------------------------
    def _script_for(self, path):
        with self.app.lock:
            for s in self.app.scripts:
                if s.get("method") and s["method"].upper() != self.command:
                    continue
                if not fnmatch.fnmatchcase(path, s.get("path", "")):
                    continue
                if s.get("times") is not None and s["times"] <= 0:
                    continue
                return s
        return None

    def _scripted(self, path, entry):
        with self.app.lock:
            script = self._script_for(path)
            if script is None:
                return False
            if script.get("times") is not None:
                script["times"] -= 1
            entry["scripted"] = True
            hold = None
            if script.get("hold"):
                hold = self.app.holds.setdefault(script["hold"], threading.Event())
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if hold is not None:
            hold.wait(60)
        action = script.get("action", "reply")
        if action == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        if action == "pass":
            return False
        if "json" in script:
            body = json.dumps(script["json"], ensure_ascii=False).encode("utf-8")
            content_type = script.get("content_type", "application/json; charset=utf-8")
        else:
            body = str(script.get("body", "")).encode("utf-8")
            content_type = script.get("content_type", "text/plain; charset=utf-8")
        self._send(int(script.get("status", 200)), body, content_type, script.get("headers"))
        return True

    # -- control interface --------------------------------------------------
    def _control(self, path):
        if self.headers.get("Origin") is not None:
            self._send(403, b"", "text/plain")
            return
        if self.command != "POST" and path not in ("/__control/log", "/__control/state"):
            # Every call that changes something is a POST: no image or link
            # load can make one.
            self._send(405, b"", "text/plain", {"Allow": "POST"})
            return
        body = self._read_body(CONTROL_LIMIT)
        app = self.app
        data = {}
        if body:
            try:
                data = json.loads(body.decode("utf-8"))
            except ValueError:
                self._json({"success": False, "error": "bad json"}, 400)
                return
        with app.lock:
            if path == "/__control/log" and self.command == "GET":
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                since = int((query.get("since") or ["0"])[0])
                # Positions count every request ever logged; the oldest are dropped.
                start = max(0, since - app.log_dropped)
                self._json({"requests": app.log[start:], "total": app.log_dropped + len(app.log),
                            "dropped": app.log_dropped})
            elif path == "/__control/log/clear":
                app.log.clear()
                app.log_dropped = 0
                self._json({"success": True})
            elif path == "/__control/reset":
                app.reset()
                self._json({"success": True, "token": app.token})
            elif path == "/__control/config":
                unknown = [k for k in data if k not in DEFAULT_CONFIG]
                if unknown:
                    self._json({"success": False, "error": "unknown knobs: " + ", ".join(unknown)}, 400)
                    return
                app.config.update(copy.deepcopy(data))
                if "token" in data:
                    app.set_token(data["token"])
                self._json({"success": True, "token": app.token})
            elif path == "/__control/script":
                script = dict(data)
                script.setdefault("times", 1)
                app.scripts.append(script)
                self._json({"success": True})
            elif path == "/__control/release":
                app.holds.setdefault(data.get("hold", ""), threading.Event()).set()
                self._json({"success": True})
            elif path == "/__control/job":
                job = app.jobs.get(str(data.get("id")))
                if not job:
                    self._json({"success": False, "error": "no such job"}, 404)
                    return
                job.update({k: v for k, v in data.items() if k != "id"})
                if "plan" in data:
                    job["step"] = 0
                if job["status"] == "completed" and not job["files"].get("target"):
                    app._finish(job)
                app._save_job(job)
                self._json({"success": True, "job": app.job_status(job)})
            elif path == "/__control/state" and self.command == "GET":
                self._json({
                    "token": app.token, "data_dir": app.data_dir,
                    "settings_file": read_json(app.settings_path, None),
                    "jobs": copy.deepcopy(app.jobs), "opened": list(app.opened),
                    "revealed": list(app.revealed), "download": copy.deepcopy(app.download),
                    "logins": copy.deepcopy(app.logins), "model_state": dict(app.model_state),
                })
            else:
                self._json({"success": False, "error": "unknown control"}, 404)

    # -- the page and the API -----------------------------------------------
    def _route(self, path, body):
        app = self.app
        if path in ("/", "/index.html"):
            self._serve_page()
            return
        if not path.startswith("/api/local/"):
            self._send(404, b"not found", "text/plain; charset=utf-8")
            return
        name = path[len("/api/local/"):]
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if name == "token" and self.command in ("GET", "HEAD"):
            self._json({"token": app.token})
            return
        if name.startswith("download/") and self.command in ("GET", "HEAD"):
            self._download(name)
            return
        if name == "login/qr" and self.command in ("GET", "HEAD"):
            code = (query.get("code") or [""])[0]
            self._send(200, code_picture(code), "image/png")
            return
        if not self._token_valid():
            refuse("本地令牌无效，请重启应用", 403)
        handler = self._routes().get((self.command, name))
        if handler is None:
            parts = name.split("/")
            if len(parts) == 2 and (self.command, parts[0] + "/") in self._routes():
                handler = self._routes()[(self.command, parts[0] + "/")]
                with app.lock:
                    self._json(handler(parts[1]))
                return
            refuse("未知接口", 404)
        with app.lock:
            self._json(handler(body, query))

    def _routes(self):
        return {
            ("GET", "settings"): self.get_settings,
            ("POST", "settings"): self.post_settings,
            ("POST", "test"): self.post_test,
            ("GET", "open"): self.get_open,
            ("POST", "pagecount"): self.post_pagecount,
            ("POST", "glossary/parse"): self.post_glossary,
            ("POST", "translate"): self.post_translate,
            ("GET", "status/"): self.get_status,
            ("GET", "metrics"): self.get_metrics,
            ("GET", "jobs"): self.get_jobs,
            ("GET", "active"): self.get_active,
            ("POST", "retry/"): self.post_retry,
            ("POST", "reveal/"): self.post_reveal,
            ("GET", "model"): self.get_model,
            ("POST", "model/ensure"): self.post_model_ensure,
            ("GET", "models"): self.get_models,
            ("POST", "models/download"): self.post_models_download,
            ("POST", "login/start"): self.post_login_start,
            ("GET", "login/poll"): self.get_login_poll,
            ("POST", "account/login"): self.post_account_login,
            ("POST", "account/register"): self.post_account_register,
            ("POST", "logout"): self.post_logout,
        }

    def _serve_page(self):
        try:
            with open(self.app.ui_path, "rb") as f:
                page = f.read()
        except OSError:
            self._send(404, "找不到页面文件".encode("utf-8"), "text/plain; charset=utf-8")
            return
        if self.app.config["serve_token_in_page"]:
            page = page.replace(b"__LOCAL_TOKEN_VALUE__", self.app.token.encode("utf-8"))
        self._send(200, page, "text/html; charset=utf-8")

    def _download(self, name):
        parts = name.split("/")
        job = self.app.jobs.get(parts[1]) if len(parts) == 3 else None
        which = parts[2] if len(parts) == 3 else ""
        file_name = job["files"].get(which) if job and which in ("target", "bilingual") else ""
        path = os.path.join(self.app._job_dir(job["id"]), file_name) if file_name else ""
        if not path or not os.path.isfile(path):
            self._json({"success": False, "error": "文件不存在"}, 404)
            return
        with open(path, "rb") as f:
            data = f.read()
        ascii_name = file_name.encode("ascii", "replace").decode().replace("?", "_").replace('"', "_")
        disposition = "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
            ascii_name, urllib.parse.quote(file_name, safe=""))
        content_type = "application/pdf" if file_name.endswith(".pdf") else \
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
        self._send(200, data, content_type, {"Content-Disposition": disposition})

    # -- helpers for handlers -----------------------------------------------
    def _json_body(self, body):
        if not body:
            return {}
        try:
            data = json.loads(body.decode("utf-8"))
        except ValueError:
            refuse("请求格式不正确", 400)
        if not isinstance(data, dict):
            refuse("请求格式不正确", 400)
        return data

    def _form(self, body):
        try:
            return parse_multipart(body, self.headers.get("Content-Type"))
        except ValueError:
            refuse("请求格式不正确", 400)

    @staticmethod
    def _text(data, key):
        value = data.get(key, "")
        if not isinstance(value, str):
            refuse("字段 %s 格式不正确" % key, 400)
        return value

    def _validated_source(self, data):
        provider = self._text(data, "provider") or "deepseek"
        if provider not in PROVIDERS:
            refuse("未知的模型来源：" + provider)
        api_url = self._text(data, "api_url").strip()
        if api_url and urllib.parse.urlsplit(api_url).scheme not in ("http", "https"):
            refuse("API 地址需以 http:// 或 https:// 开头")
        output_dir = self._text(data, "output_dir").strip()
        if output_dir and not is_absolute_dir(output_dir):
            refuse("输出文件夹需填写完整路径")
        return provider, api_url, output_dir

    # -- settings -----------------------------------------------------------
    def get_settings(self, body, query):
        return self.app.settings_reply()

    def post_settings(self, body, query):
        data = self._json_body(body)
        provider, api_url, output_dir = self._validated_source(data)
        s = self.app.settings()
        s["provider"] = provider
        s["api_url"] = api_url
        s["model"] = self._text(data, "model").strip()
        # Fields a request leaves out keep their stored values.
        if "output_dir" in data:
            s["output_dir"] = output_dir
        if "model_path" in data:
            s["model_path"] = self._text(data, "model_path")
        if "api_key" in data:
            key = self._text(data, "api_key")
            # The stand-in calls no model service, so it keeps only what the
            # page shows: whether a key is stored and its last characters.
            s["has_key"] = bool(key)
            s["key_tail"] = key[-4:] if key else ""
        self.app.save_settings(s)
        return self.app.settings_reply(s)

    def post_test(self, body, query):
        data = self._json_body(body)
        provider, api_url, _ = self._validated_source(data)
        s = self.app.settings()
        has_key = bool(self._text(data, "api_key").strip()) or bool(s["has_key"])
        model = self._text(data, "model").strip()
        if provider == "cloud":
            if not s["account"]:
                refuse("请先登录Velmora账号")
            return {"success": True, "models": []}
        if provider == "deepseek":
            if not has_key:
                refuse("缺少 API Key")
            return {"success": True, "models": list(self.app.config["test_models"].get("deepseek", []))}
        if provider == "custom":
            if not api_url or not model:
                refuse("请填写 API 地址和模型")
            return {"success": True, "models": list(self.app.config["test_models"].get("custom", []))}
        if not self.app.config["llama_bin"]:
            refuse("未找到 llama-server")
        return {"success": True, "models": [m["id"] for m in self.app.catalogue() if m["installed"]]}

    def get_open(self, body, query):
        url = (query.get("u") or [""])[0]
        if urllib.parse.urlsplit(url).scheme not in ("http", "https", "mailto"):
            refuse("只能打开网页地址")
        self.app.opened.append(url)
        return {"success": True}

    # -- jobs ---------------------------------------------------------------
    def post_pagecount(self, body, query):
        part = next((p for p in self._form(body) if p.name == "file" and p.filename is not None), None)
        if part is None or not part.data:
            refuse("没有收到文件")
        kind = kind_of(part.filename, part.data)
        if kind == "pdf":
            pages = pdf_page_count(part.data)
            if pages is None:
                refuse("无法读取该 PDF")
            return {"success": True, "pages": pages, "exact": True}
        if kind == "docx":
            pages = docx_page_estimate(part.data)
            if pages is None:
                refuse("无法读取该 Word 文件")
            return {"success": True, "pages": pages, "exact": False}
        refuse("不支持的文件类型（仅支持 PDF 和 DOCX）")

    def post_glossary(self, body, query):
        part = next((p for p in self._form(body) if p.name == "file" and p.filename is not None), None)
        if part is None:
            refuse("没有收到文件")
        entries = parse_glossary_file(part.filename, part.data)
        if not entries:
            refuse("没有找到术语条目")
        return {"success": True, "text": "\n".join("%s=%s" % e for e in entries), "count": len(entries)}

    def post_translate(self, body, query):
        parts = self._form(body)
        fields = {p.name: p for p in parts}
        source = fields.get("file")
        if source is None or source.filename is None or not source.data:
            refuse("没有收到文件")
        kind = kind_of(source.filename, source.data)
        if kind is None:
            refuse("不支持的文件类型（仅支持 PDF 和 DOCX）")
        values = {k: (fields[k].text() if k in fields else "") for k in
                  ("source_lang", "target_lang", "style", "glossary", "font")}
        if not values["source_lang"].strip() or not values["target_lang"].strip():
            refuse("请填写源语言和目标语言")
        if values["style"] not in STYLES:
            refuse("未知的翻译风格：" + values["style"])
        app = self.app
        choices = [c.get("id") for c in app.config["font_choices"]]
        s = app.settings()
        font = values["font"]
        if font and font not in choices:
            refuse("未知的字体：" + font)
        if font and font != s["font"]:
            s["font"] = font
            app.save_settings(s)
        job = app.new_job(display_name(source.filename), kind, source.data, {
            "source_lang": values["source_lang"].strip(), "target_lang": values["target_lang"].strip(),
            "style": values["style"], "font": font or s["font"],
            "glossary_entries": len(parse_glossary_text(values["glossary"])),
        })
        return {"success": True, "job_id": job["id"]}

    def get_status(self, job_id):
        job = self.app.jobs.get(job_id)
        if job is None:
            return {"success": False, "error": "任务不存在或已被清理"}
        self.app.advance(job)
        return self.app.job_status(job)

    def get_metrics(self, body, query):
        running = [j for j in self.app.jobs.values() if j["status"] not in ("completed", "error")]
        return {
            "success": True,
            "jobs": [{"id": j["id"], "stalled": bool(j["stalled"]), "last_update_age_s": j["last_update_age_s"]}
                     for j in running],
            "server_pressure": self.app.config["server_pressure"],
        }

    def get_jobs(self, body, query):
        return {"success": True, "jobs": [
            {"id": j["id"], "name": j["name"], "status": j["status"],
             "files": {"target": bool(j["files"].get("target")), "bilingual": bool(j["files"].get("bilingual"))}}
            for j in self.app.jobs_by_recency()]}

    def get_active(self, body, query):
        return {"success": True, "jobs": [
            {"id": j["id"], "name": j["name"], "progress": j["progress"]}
            for j in self.app.jobs_by_recency() if j["status"] not in ("completed", "error")]}

    def post_retry(self, job_id):
        job = self.app.jobs.get(job_id)
        if job is None:
            return {"success": False, "error": "任务不存在或已被清理"}
        if not (job["status"] == "error" and job["interrupted"] and job["can_retry"]):
            return {"success": False, "error": "该任务无法重试"}
        job.update(status="processing", error="", interrupted=False, can_retry=False, stalled=False,
                   plan=copy.deepcopy(self.app.config["retry_plan"]), step=0)
        self.app._save_job(job)
        return {"success": True}

    def post_reveal(self, job_id):
        job = self.app.jobs.get(job_id)
        if job is None:
            return {"success": False, "error": "任务不存在或已被清理"}
        self.app.revealed.append(job_id)
        return {"success": True}

    # -- local models -------------------------------------------------------
    def get_model(self, body, query):
        return self.app.model_reply(advance=True)

    def post_model_ensure(self, body, query):
        app = self.app
        state = app.model_reply(advance=False)
        if state["status"] in ("stopped", "failed"):
            if app.config["model_start_error"]:
                app.model_state.update(phase="failed", error=app.config["model_start_error"])
            else:
                app.model_state.update(phase="starting", polls=int(app.config["model_start_polls"]), error=None)
                if app.model_state["polls"] <= 0:
                    app.model_state["phase"] = "running"
            state = app.model_reply(advance=False)
        return state

    def get_models(self, body, query):
        app = self.app
        app.step_download()
        reply = {"success": True, "models": app.catalogue()}
        if app.download:
            reply["download"] = dict(app.download)
        return reply

    def post_models_download(self, body, query):
        app = self.app
        model_id = self._text(self._json_body(body), "id")
        entry = next((m for m in app.catalogue() if m["id"] == model_id), None)
        if entry is None:
            refuse("未知的模型：" + model_id)
        if app.download and app.download["status"] == "downloading":
            refuse("已有模型正在下载：" + app.download["id"])
        if entry["installed"]:
            app.download = {"id": model_id, "status": "done", "downloaded": entry["size"],
                            "total": entry["size"], "speed": 0, "error": ""}
        else:
            app.download = {"id": model_id, "status": "downloading", "downloaded": 0,
                            "total": entry["size"], "speed": 0, "error": ""}
        return dict(app.download, success=True)

    # -- account ------------------------------------------------------------
    def _login(self, account):
        s = self.app.settings()
        s["account"] = account
        self.app.save_settings(s)

    def post_login_start(self, body, query):
        if self.app.config["login_start_error"]:
            refuse(self.app.config["login_start_error"])
        alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
        code = "".join(secrets.choice(alphabet) for _ in range(8))
        user_code = code[:4] + "-" + code[4:]
        device_code = secrets.token_urlsafe(24)
        self.app.logins[device_code] = {"user_code": user_code, "polls": 0}
        return {"success": True, "user_code": user_code, "device_code": device_code}

    def get_login_poll(self, body, query):
        device_code = (query.get("device_code") or [""])[0]
        login = self.app.logins.get(device_code)
        if login is None:
            return {"status": "expired"}
        plan = self.app.config["login_plan"] or ["pending"]
        status = plan[min(login["polls"], len(plan) - 1)]
        login["polls"] += 1
        if status == "approved":
            self._login({"via": "wechat", "user_code": login["user_code"]})
            del self.app.logins[device_code]
        elif status == "expired":
            del self.app.logins[device_code]
        return {"status": status}

    @staticmethod
    def _hash_password(password, salt):
        return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, 100_000).hex()

    def _credentials(self, body):
        data = self._json_body(body)
        email = self._text(data, "email").strip().lower()
        password = self._text(data, "password")
        if not email or not password:
            refuse("请填写邮箱和密码")
        return email, password

    def post_account_login(self, body, query):
        email, password = self._credentials(body)
        account = self.app.accounts().get(email)
        if not account or not hmac.compare_digest(
                self._hash_password(password, bytes.fromhex(account["salt"])), account["hash"]):
            refuse("邮箱或密码错误")
        self._login({"via": "email", "email": email})
        return {"success": True}

    def post_account_register(self, body, query):
        email, password = self._credentials(body)
        if not re.fullmatch(r"[^@\s]+@[^@\s]+\.[^@\s]+", email):
            refuse("邮箱格式不正确")
        if len(password) < 8:
            refuse("密码至少 8 位")
        accounts = self.app.accounts()
        if email in accounts:
            refuse("该邮箱已注册，请直接登录")
        salt = secrets.token_bytes(16)
        accounts[email] = {"salt": salt.hex(), "hash": self._hash_password(password, salt)}
        self.app.save_accounts(accounts)
        self._login({"via": "email", "email": email})
        return {"success": True}

    def post_logout(self, body, query):
        self._login(None)
        return {"success": True}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the local server (tests and demos).")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--data-dir", help="folder for the token, settings, accounts, jobs and models "
                                           "(default: standin in the application's data folder)")
    parser.add_argument("--allow-origin", action="append", default=[],
                        help="a further origin allowed to call the API; '*' allows any")
    parser.add_argument("--ui", default=DEFAULT_UI, help="the page served at /")
    parser.add_argument("--verbose", action="store_true", help="print one line per request")
    parser.add_argument("--control", action="store_true",
                        help="offer the control interface under /__control/ (tests only)")
    args = parser.parse_args(argv)

    data_dir = os.path.abspath(args.data_dir or default_data_dir())
    try:
        httpd = Server(("127.0.0.1", args.port), Handler)
    except OSError as e:
        sys.stderr.write("stand-in: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, e))
        return 1
    make_private_dirs(data_dir)
    httpd.app = Standin(data_dir, args.ui, args.allow_origin, httpd.server_address[1])
    httpd.verbose = args.verbose
    httpd.control = args.control
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("stand-in: listening on http://127.0.0.1:%d/ (data in %s)" % (httpd.server_address[1], data_dir),
          flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
