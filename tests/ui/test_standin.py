"""The stand-in's HTTP side without a browser, the policy construction the
shell mirrors, and what the page's markup may not contain under that policy."""

import hashlib
import html.parser
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

import pytest

import csp
import support



class Second:
    """A stand-in of its own on another port, restartable over one folder."""
    PORT = 18766

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.proc = None

    def start(self, reset=True, control=True):
        self.proc = support.StandinProcess(self.data_dir, port=self.PORT, reset=reset, control=control)
        return self.proc.client

    def restart(self):
        self.proc.stop()
        client = self.start(reset=False)
        client.token = client.api("GET", "token", token=False)["token"]
        return client

    def stop(self):
        if self.proc:
            self.proc.stop()


@pytest.fixture
def second(tmp_path):
    server = Second(str(tmp_path))
    yield server
    server.stop()


def test_token_cors_and_host_rules(standin, origin_server):
    token = standin.api("GET", "token", token=False)["token"]
    assert token == standin.token and len(token) >= 20
    status, _, body = standin.raw("GET", "settings", token=False)
    assert status == 403 and json.loads(body) == {"success": False, "error": "本地令牌无效，请重启应用"}
    status, _, _ = standin.raw("GET", "settings", token=False, headers={"X-Pagora-Local-Token": token + "x"})
    assert status == 403
    assert standin.raw("GET", "settings")[0] == 200

    def preflight(origin, headers="content-type, x-pagora-local-token"):
        return standin.raw("OPTIONS", "settings", token=False, headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": headers})

    # The shell's asset origin, the stand-in's own and the one the tests
    # allowed with --allow-origin; nothing else, however local it looks.
    for origin in ("marblet://localhost", support.BASE, "http://localhost:8765", origin_server.origin):
        status, headers, _ = preflight(origin)
        assert status == 204, origin
        assert headers["Access-Control-Allow-Origin"] == origin
        assert "X-Pagora-Local-Token" in headers["Access-Control-Allow-Headers"]
        assert "Content-Type" in headers["Access-Control-Allow-Headers"]
    for origin in ("https://evil.example", "null", "http://127.0.0.1.evil.example", "http://127.0.0.1:5173",
                   "http://localhost:3000", "http://app.localhost:8765", "http://[::1]:8765",
                   "marblet://evil", "marblet://localhost.evil", "pagora://localhost",
                   "chrome-extension://abcdefghijklmnop", "vscode-webview://1234", "file://"):
        status, headers, _ = preflight(origin)
        assert status == 403 and "Access-Control-Allow-Origin" not in headers, origin
        _, headers, _ = standin.raw("GET", "token", token=False, headers={"Origin": origin})
        assert "Access-Control-Allow-Origin" not in headers, origin
    assert preflight("marblet://localhost", "x-other")[0] == 403
    # Replies to an allowed origin carry the CORS header; others do not.
    _, headers, _ = standin.raw("GET", "settings", headers={"Origin": "marblet://localhost"})
    assert headers["Access-Control-Allow-Origin"] == "marblet://localhost"
    _, headers, _ = standin.raw("GET", "settings", headers={"Origin": "https://evil.example"})
    assert "Access-Control-Allow-Origin" not in headers
    # A name rebound to the loopback address is refused.
    assert standin.raw("GET", "token", token=False, headers={"Host": "evil.example:8765"})[0] == 421
    # The control interface refuses anything a web page could send.
    req = urllib.request.Request(support.BASE + "/__control/reset", data=b"{}", method="POST",
                                 headers={"Origin": "http://127.0.0.1:5173"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(req, timeout=5)
    assert refused.value.code == 403


def test_settings_are_stored_without_the_key(second):
    client = second.start()
    client.reset()
    assert client.api("POST", "settings", {"provider": "custom", "api_url": "http://127.0.0.1:11434",
                                           "model": "llama3.1", "output_dir": "/tmp",
                                           "api_key": "sk-very-secret-4321"})["key_tail"] == "4321"
    # Without api_key the stored key stays; the local model store keeps folder and key.
    reply = client.api("POST", "settings", {"provider": "local", "api_url": "http://127.0.0.1:8080",
                                            "model": "qwen2.5-7b", "model_path": "/m/q.gguf"})
    assert (reply["has_key"], reply["key_tail"], reply["output_dir"]) == (True, "4321", "/tmp")
    data_dir = client.state()["data_dir"]
    path = os.path.join(data_dir, "settings.json")
    with open(path, encoding="utf-8") as f:
        assert "very-secret" not in f.read()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    for body, error in (({"provider": "other"}, "未知的模型来源：other"),
                        ({"provider": "custom", "api_url": "file:///etc"}, "API 地址需以 http:// 或 https:// 开头"),
                        ({"provider": "custom", "output_dir": "relative/dir"}, "输出文件夹需填写完整路径"),
                        ({"provider": 3}, "字段 provider 格式不正确")):
        assert client.api("POST", "settings", body) == {"success": False, "error": error}
    status, _, body = client.raw("POST", "settings", b"[1]", "application/json")
    assert json.loads(body)["success"] is False


def _control(port, method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d/__control/%s" % (port, path), method=method,
                                 data=None if body is None else json.dumps(body).encode())
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_control_interface_needs_the_flag_and_changes_by_post_only(second, standin):
    # Off without --control: no page or local process can reset anything.
    client = second.start(control=False)
    client.token = client.api("GET", "token", token=False)["token"]
    client.api("POST", "settings", {"provider": "custom", "api_url": "http://127.0.0.1:1", "model": "m"})
    for method, path in (("GET", "reset"), ("POST", "reset"), ("GET", "log"), ("GET", "state"),
                         ("POST", "config"), ("POST", "script")):
        assert _control(second.PORT, method, path, {} if method == "POST" else None)[0] == 404, path
    assert client.api("GET", "token", token=False)["token"] == client.token
    assert client.api("GET", "settings")["provider"] == "custom"

    # On: what an image or a link can load changes nothing.
    standin.api("POST", "settings", {"provider": "custom", "api_url": "http://127.0.0.1:1", "model": "m"})
    for path in ("reset", "config", "script", "release", "job", "log/clear"):
        status, _ = _control(support.PORT, "GET", path)
        assert status == 405, path
    assert standin.api("GET", "settings")["provider"] == "custom"
    assert standin.api("GET", "token", token=False)["token"] == standin.token
    assert _control(support.PORT, "GET", "log")[0] == 200


def test_log_keeps_no_secrets_and_stays_bounded(standin):
    standin.api("POST", "account/register", {"email": "a@b.cn", "password": "hunter2-secret"})
    standin.api("POST", "account/login", {"email": "a@b.cn", "password": "hunter2-secret"})
    standin.api("POST", "settings", {"provider": "deepseek", "api_key": "sk-full-key-5678"})
    standin.api("POST", "test", {"provider": "deepseek", "api_key": "sk-other-key-1111"})
    standin.api("POST", "settings", {"provider": "deepseek", "api_key": ""})
    standin.raw("GET", "settings", headers={"X-Pagora-Local-Token": "guess"}, token=False)
    status, raw = _control(support.PORT, "GET", "log")
    text = raw.decode("utf-8")
    for secret in ("hunter2", "sk-full-key", "sk-other-key", standin.token):
        assert secret not in text
    entries = json.loads(text)["requests"]
    assert [e["json"] for e in entries[:5]] == [
        {"email": "a@b.cn", "password": "[redacted]"}, {"email": "a@b.cn", "password": "[redacted]"},
        {"provider": "deepseek", "api_key": "[redacted]"}, {"provider": "deepseek", "api_key": "[redacted]"},
        {"provider": "deepseek", "api_key": ""}]
    assert {(e["token"], e["token_valid"]) for e in entries[:5]} == {("[redacted]", True)}
    assert (entries[5]["token"], entries[5]["token_valid"]) == ("[redacted]", False)

    # The log keeps the last thousand requests; positions keep counting.
    for _ in range(1010):
        standin.raw("GET", "token", token=False)
    reply = standin.call("GET", "/__control/log")
    assert (len(reply["requests"]), reply["total"]) == (1000, 1016)
    assert len(standin.call("GET", "/__control/log?since=1010")["requests"]) == 6


def _send_raw(head, timeout=5.0):
    """Sends a request head only and reads the reply's status line."""
    with socket.create_connection(("127.0.0.1", support.PORT), timeout=timeout) as s:
        s.sendall(head.encode("utf-8"))
        try:
            return s.recv(200).split(b"\r\n", 1)[0].decode()
        except socket.timeout:
            return "no reply within %.0f s" % timeout


def test_token_is_checked_before_the_body_and_bodies_are_capped(standin):
    head = ("POST /api/local/%s HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n%s"
            "Content-Type: %s\r\nContent-Length: %d\r\n\r\n")
    multipart = "multipart/form-data; boundary=x"
    # A huge body announced without the token is refused at once, unread.
    assert _send_raw(head % ("translate", "", multipart, 200 * 1024 * 1024)) == "HTTP/1.0 403 Forbidden"
    assert _send_raw(head % ("settings", "X-Pagora-Local-Token: wrong\r\n", "application/json",
                             50 * 1024 * 1024)) == "HTTP/1.0 403 Forbidden"
    # With the token, each endpoint takes what it needs and no more.
    token = "X-Pagora-Local-Token: %s\r\n" % standin.token
    for name, kind, size in (("settings", "application/json", 2 * 1024 * 1024),
                             ("glossary/parse", multipart, 17 * 1024 * 1024),
                             ("translate", multipart, 257 * 1024 * 1024),
                             ("retry/j1", "application/json", 1024 * 1024)):
        assert _send_raw(head % (name, token, kind, size)) == "HTTP/1.0 413 Request Entity Too Large", name


def test_page_counts_and_glossaries(standin):
    pdf, docx = support.make_pdf(5), support.make_docx(12)
    for name, data, reply in (
            ("a.pdf", pdf, {"success": True, "pages": 5, "exact": True}),
            ("b.docx", docx, {"success": True, "pages": 12, "exact": False}),
            ("c.pdf", b"not a pdf", {"success": False, "error": "不支持的文件类型（仅支持 PDF 和 DOCX）"}),
            ("d.txt", b"%PDF-1.4", {"success": False, "error": "不支持的文件类型（仅支持 PDF 和 DOCX）"})):
        assert standin.upload("pagecount", [("file", (name, data))]) == reply, name

    xlsx = support.make_xlsx([("REACH", "《REACH 法规》"), ("SVHC", "高度关注物质")])
    for name, data, text in (
            ("t.txt", "# 注释\nA=甲\nB，乙\nC\t丙\n\n无译文\n".encode("utf-8"), "A=甲\nB=乙\nC=丙"),
            ("t.txt", "A=甲\n".encode("gb18030"), "A=甲"),
            ("t.csv", '"a,b",逗号\nx,y\n'.encode("utf-8-sig"), "a,b=逗号\nx=y"),
            ("t.tsv", "p\tq\n".encode("utf-8"), "p=q"),
            ("t.xlsx", xlsx, "REACH=《REACH 法规》\nSVHC=高度关注物质")):
        reply = standin.upload("glossary/parse", [("file", (name, data))])
        assert reply == {"success": True, "text": text, "count": text.count("\n") + 1}, name
    for name, data, error in (("t.docx", b"x", "不支持的术语表格式：.docx（支持 txt / csv / tsv / xlsx）"),
                              ("t.xlsx", b"PK broken", "无法读取该 Excel 文件"),
                              ("t.csv", b"\n\n", "没有找到术语条目")):
        assert standin.upload("glossary/parse", [("file", (name, data))]) == {"success": False, "error": error}


def test_multipart_keeps_order_names_and_bytes(standin):
    payload = bytes(range(256)) * 4 + b"\r\n--not-a-boundary\r\n"
    standin.clear_log()
    standin.upload("pagecount", [("file", ('we"ird.pdf', payload)), ("b", "二"), ("a", "")])
    entry = standin.log()[-1]
    assert entry["fields"] == ["file", "b", "a"]
    assert entry["values"] == {"b": "二", "a": ""}
    assert entry["files"]["file"]["sha256"] == hashlib.sha256(payload).hexdigest()
    assert entry["files"]["file"]["filename"] == 'we"ird.pdf'


def test_jobs_survive_a_restart_as_interrupted(second, tmp_path):
    client = second.start()
    client.reset()
    src = support.make_pdf(2)
    done = client.new_job("../../etc/完成.pdf", src)
    running = client.new_job("运行中.pdf", src)
    for _ in range(5):
        client.api("GET", "status/" + done)
    client.api("GET", "status/" + running)
    assert client.api("GET", "status/nope") == {"success": False, "error": "任务不存在或已被清理"}
    assert [j["id"] for j in client.api("GET", "active")["jobs"]] == [running]

    status, headers, body = client.raw("GET", "download/%s/bilingual" % done, token=False)
    assert status == 200 and body.startswith(src) and body != src
    assert headers["Content-Disposition"].startswith("attachment;")
    assert "filename*=UTF-8''" + urllib.parse.quote("完成_zh_bilingual.pdf") in headers["Content-Disposition"]
    workdir = client.api("GET", "status/" + done)["workdir"]
    assert sorted(os.listdir(workdir)) == ["job.json", "source.pdf", "完成_zh.pdf", "完成_zh_bilingual.pdf"]
    assert client.raw("GET", "download/%s/source" % done, token=False)[0] == 404
    assert client.raw("GET", "download/%s/target" % running, token=False)[0] == 404

    # The server stops and starts again over the same folder.
    client = second.restart()
    state = client.api("GET", "status/" + running)
    assert (state["status"], state["interrupted"], state["can_retry"]) == ("error", True, True)
    assert client.api("GET", "status/" + done)["status"] == "completed"
    assert client.api("POST", "retry/" + done) == {"success": False, "error": "该任务无法重试"}
    assert client.api("POST", "retry/" + running) == {"success": True}
    statuses = [client.api("GET", "status/" + running)["status"] for _ in range(2)]
    assert statuses == ["processing", "completed"]
    assert [j["id"] for j in client.api("GET", "jobs")["jobs"]] == [running, done]


def test_files_are_owner_only_and_copies_never_follow_links(second, tmp_path):
    old = os.umask(0o022)
    try:
        second.data_dir = str(tmp_path / "data")      # created by the stand-in
        client = second.start()
    finally:
        os.umask(old)
    out = tmp_path / "out"
    out.mkdir()
    outside = tmp_path / "outside.pdf"
    # A dangling link where the translation's copy would go.
    os.symlink(outside, out / "报告_zh.pdf")
    client.api("POST", "settings", {"provider": "deepseek", "output_dir": str(out)})
    job = client.new_job("报告.pdf", support.make_pdf(1))
    for _ in range(5):
        state = client.api("GET", "status/" + job)
    assert state["status"] == "completed" and state["copied_to"] == [str(out)]
    assert not os.path.lexists(outside)
    assert os.path.islink(out / "报告_zh.pdf")
    copy = out / "报告_zh_bilingual.pdf"
    assert copy.read_bytes().startswith(b"%PDF") and stat.S_IMODE(copy.stat().st_mode) == 0o600

    client.api("POST", "models/download", {"id": "qwen2.5-1.5b"})
    for _ in range(3):
        client.api("GET", "models")
    modes = {}
    for folder, dirs, names in os.walk(second.data_dir):
        modes[os.path.relpath(folder, second.data_dir)] = stat.S_IMODE(os.stat(folder).st_mode)
        for name in names:
            path = os.path.join(folder, name)
            modes[os.path.relpath(path, second.data_dir)] = stat.S_IMODE(os.stat(path).st_mode)
    kinds = {os.path.basename(p) for p in modes}
    assert {"source.pdf", "报告_zh.pdf", "报告_zh_bilingual.pdf", "job.json", "settings.json",
            "token.json", "qwen2.5-1.5b.gguf"} <= kinds
    assert {p: m for p, m in modes.items() if m != (0o700 if os.path.isdir(
        os.path.join(second.data_dir, p)) else 0o600)} == {}


def test_default_folder_keeps_the_token_and_state_across_a_kill(tmp_path):
    """Started as the README starts it (no --data-dir), killed and started
    again: the same token, the settings, the login and the job are there,
    and nothing was written to the temporary folder."""
    home, temp = tmp_path / "home", tmp_path / "tmp"
    temp.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), TMPDIR=str(temp))
    argv = [sys.executable, support.STANDIN, "--port", str(Second.PORT)]

    def start():
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert support.wait_for_port(Second.PORT)
        client = support.StandinClient(Second.PORT)
        client.token = client.api("GET", "token", token=False)["token"]
        return proc, client

    proc, client = start()
    try:
        client.api("POST", "settings", {"provider": "deepseek", "api_key": "sk-kept-2468"})
        client.api("POST", "account/register", {"email": "a@b.cn", "password": "12345678"})
        job = client.new_job("a.pdf", support.make_pdf(1))
        client.api("GET", "status/" + job)
        token = client.token
        proc.send_signal(signal.SIGKILL)
        proc.wait()

        proc, client = start()
        assert client.token == token
        settings = client.api("GET", "settings")
        assert (settings["has_key"], settings["key_tail"], settings["has_pagora_token"]) == (True, "2468", True)
        state = client.api("GET", "status/" + job)
        assert (state["status"], state["interrupted"], state["can_retry"]) == ("error", True, True)
        assert client.api("POST", "retry/" + job) == {"success": True}
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    folder = home / "data" / "com.ostrand.pagora" / "standin"
    assert (folder / "jobs" / job / "source.pdf").is_file()
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE(folder.parent.stat().st_mode) == 0o700
    assert list(temp.iterdir()) == []


def test_models_download_and_start(standin):
    assert standin.api("GET", "model")["status"] == "missing_model"
    assert standin.api("POST", "models/download", {"id": "nope"}) == {"success": False, "error": "未知的模型：nope"}
    first = standin.api("POST", "models/download", {"id": "qwen2.5-1.5b"})
    assert first["status"] == "downloading" and first["downloaded"] == 0
    assert standin.api("POST", "models/download", {"id": "qwen2.5-3b"})["error"] == "已有模型正在下载：qwen2.5-1.5b"
    states = [standin.api("GET", "models")["download"]["status"] for _ in range(3)]
    assert states == ["downloading", "downloading", "done"]
    entry = standin.api("GET", "models")["models"][2]
    assert entry["installed"] and os.path.isfile(entry["path"])
    standin.api("POST", "settings", {"provider": "local", "api_url": "", "model": entry["id"], "model_path": entry["path"]})
    assert standin.api("GET", "model")["status"] == "stopped"
    assert standin.api("POST", "model/ensure")["status"] == "starting"
    assert [standin.api("GET", "model")["status"] for _ in range(2)] == ["starting", "running"]


def test_account_store(standin):
    assert standin.api("POST", "account/register", {"email": "bad", "password": "12345678"})["error"] == "邮箱格式不正确"
    assert standin.api("POST", "account/register", {"email": "a@b.cn", "password": "1234567"})["error"] == "密码至少 8 位"
    assert standin.api("POST", "account/register", {"email": "A@b.cn", "password": "12345678"}) == {"success": True}
    assert standin.api("POST", "account/register", {"email": "a@b.cn", "password": "x" * 8})["error"] == "该邮箱已注册，请直接登录"
    assert standin.api("POST", "logout") == {"success": True}
    assert standin.api("POST", "account/login", {"email": "a@b.cn", "password": "wrong-pass"})["error"] == "邮箱或密码错误"
    assert standin.api("POST", "account/login", {"email": "a@b.cn", "password": "12345678"}) == {"success": True}
    assert standin.api("GET", "settings")["has_pagora_token"] is True
    with open(os.path.join(standin.state()["data_dir"], "accounts.json"), encoding="utf-8") as f:
        assert "12345678" not in f.read()
    start = standin.api("POST", "login/start")
    assert re.fullmatch(r"[A-Z2-9]{4}-[A-Z2-9]{4}", start["user_code"])
    status, headers, body = standin.raw("GET", "login/qr?code=%s&t=1" % start["user_code"], token=False)
    assert status == 200 and headers["Content-Type"] == "image/png" and body.startswith(b"\x89PNG")
    assert standin.api("GET", "login/poll?device_code=unknown") == {"status": "expired"}


# ---------------------------------------------------------------- the policy

def test_policy_text_and_served_page():
    assert csp.policy_text(csp.base_policy()) == (
        "default-src 'self' ipc:; connect-src 'self' ipc: http://127.0.0.1:8765; "
        "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: http://127.0.0.1:8765; font-src 'self' data:")
    assert csp.policy_hash(b"") == "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"
    assert len(csp.policy_hash("x")) == 53

    page = "<style nonce=\"__PAGORA_STYLE_NONCE__\">a{}</style><script>1</script>" \
           "<style nonce=\"__PAGORA_STYLE_NONCE__\"></style><script>\n2\n</script>"
    hashes = ["'sha256-global'"] + csp.inline_script_hashes(page)
    assert hashes[1:] == [csp.policy_hash("1"), csp.policy_hash("\n2\n")]
    text, header = csp.serve_html(page, hashes, bridge_origin="http://ipc.example")
    nonces = re.findall(r'nonce="(\d+)"', text)
    assert len(nonces) == 2 and all(0 <= int(n) < 2 ** 64 for n in nonces)
    directives = dict((d.split(" ", 1)[0], d.split(" ")[1:]) for d in header.split("; "))
    assert list(directives) == ["default-src", "connect-src", "script-src", "style-src", "img-src", "font-src"]
    assert directives["style-src"] == ["'self'", "'unsafe-inline'"] + ["'nonce-%s'" % n for n in nonces]
    assert directives["script-src"] == ["'self'", "'unsafe-inline'"] + hashes
    assert directives["default-src"] == ["'self'", "ipc:", "http://ipc.example"]
    again, header2 = csp.serve_html(page, hashes)
    assert re.findall(r'nonce="(\d+)"', again) != nonces


class _Markup(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.bad, self.scripts, self.styles, self.ext = set(), [], 0, [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        self.bad += [(tag, a) for a in attrs if a == "style" or a.startswith("on")]
        if tag == "script":
            self.scripts += 1
            assert "src" not in attrs
        if tag == "style":
            self.styles.append(attrs.get("nonce"))
        if tag in ("link", "img") and attrs.get("href", attrs.get("src", "data:")).split(":")[0] not in ("data",):
            self.bad.append((tag, "loads a file"))
        if tag == "a" and "ext" in (attrs.get("class") or "").split():
            self.ext.append(attrs.get("href"))


def test_markup_works_under_the_policy():
    with open(support.PAGE, encoding="utf-8") as f:
        text = f.read()
    markup = _Markup()
    markup.feed(text)
    # Under a nonce policy style attributes and inline handlers never apply.
    assert markup.bad == []
    assert markup.scripts == 3
    assert markup.styles == [csp.STYLE_NONCE_PLACEHOLDER] * 2
    assert text.count("__LOCAL_TOKEN_VALUE__") == 2
    for element in ("accountStatus firstRun firstRunMsg firstRunBtn drop pick file name go src srcCustom tgt "
                    "tgtCustom style font glossary glossPick glossFile glossMsg msg barWrap bar links recentBox "
                    "recent cfgDetails prov provHint apiBox apiUrl modelInp modelList apiKey testBtn testMsg "
                    "keyHelp localBox modelSel dlBtn modelBtn localMsg dlMsg outputDir saveCfg cfgMsg accountBox "
                    "loggedInBox loggedInText switchAcct loginForm cloudBox loginBtn loginMsg acctEmailToggle "
                    "emailBox acctEmail acctPassword acctLogin acctReg codeBox loginQr userCode activateLink "
                    "acctMsg regModal regEmail regPassword regPassword2 regSubmit regCancel regMsg").split():
        assert element in markup.ids, element
    assert sorted(h for h in markup.ext if h) == [
        "https://platform.deepseek.com/api_keys", "https://velmora.app/?from=pagora",
        "https://velmora.app/pagora/login", "https://velmora.app/pagora/register", "https://velmora.app/privacy"]


def test_standin_serves_the_page_and_reports_a_taken_port(standin):
    with urllib.request.urlopen(support.BASE + "/", timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/html")
        assert r.read().count(b"__LOCAL_TOKEN_VALUE__") == 2
    with tempfile.TemporaryDirectory() as d:
        run = subprocess.run([sys.executable, support.STANDIN, "--port", str(support.PORT), "--data-dir", d],
                             capture_output=True, text=True, timeout=20)
    assert run.returncode == 1
    assert "cannot listen on 127.0.0.1:%d" % support.PORT in run.stderr


def test_readme_run_command_names_the_standin_by_its_full_path(tmp_path):
    with open(os.path.join(support.REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    assignment = re.search(r'MARBLET_SERVER_CMD="\$\{MARBLET_SERVER_CMD-[^"]*\}"', readme).group(0)
    env = {k: v for k, v in os.environ.items() if k != "MARBLET_SERVER_CMD"}
    # Expanded as the user's shell does it, from the repository's root; the
    # shell later starts it from wherever it was itself started.
    words = subprocess.run(["bash", "-c", assignment + '; printf "%s" "$MARBLET_SERVER_CMD"'],
                           cwd=support.REPO, env=env, capture_output=True, text=True,
                           check=True).stdout.split()
    script = next(w for w in words if w.endswith(".py"))
    assert os.path.isabs(script) and os.path.samefile(script, support.STANDIN)
    assert words[words.index("--port") + 1] == "8765"
