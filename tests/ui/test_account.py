"""The account card: scan login with its QR image, e-mail login,
registration and switching the account."""

import urllib.parse

from playwright.sync_api import expect

GREEN, RED, GREY = "rgb(14, 124, 74)", "rgb(179, 38, 30)", "rgb(90, 107, 103)"


def reloads(app, ms):
    """Runs the page clock until the page reloads itself, and waits for the
    settings of the new page."""
    before = len(app.standin.requests("/api/local/settings", method="GET"))
    with app.page.expect_event("load"):
        app.run(ms)
    app.standin.wait_requests("/api/local/settings", before + 1, method="GET")


def test_scan_login(app):
    page = app.load()
    page.click("#loginBtn")
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")
    assert app.colour("#loginMsg") == GREY
    state = app.standin.state()
    (device_code, login), = state["logins"].items()
    code = login["user_code"]
    expect(page.locator("#userCode")).to_have_text(code)
    src = page.get_attribute("#loginQr", "src")
    assert src.startswith(app.api_base + "/api/local/login/qr?code=%s&t=" % urllib.parse.quote(code))
    # The image comes from the local server (no token header, checked at teardown).
    page.wait_for_function("() => document.getElementById('loginQr').naturalWidth > 0")
    expect(page.locator("#activateLink")).to_have_attribute(
        "href", "https://velmora.app/pagora/activate?code=" + urllib.parse.quote(code))
    app.shot("login-qr")

    poll = app.tick("/api/local/login/poll")
    assert urllib.parse.parse_qs(urllib.parse.urlsplit(poll["path"]).query)["device_code"] == [device_code]
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")
    app.tick("/api/local/login/poll")            # approved
    expect(page.locator("#loginMsg")).to_have_text("已登录")
    assert app.colour("#loginMsg") == GREEN
    expect(page.locator("#cfgMsg")).to_have_text("账号已登录")
    expect(page.locator("#codeBox")).to_be_hidden()
    # The reloaded settings bring up the logged-in box without reloading the page.
    expect(page.locator("#accountStatus")).to_have_text("已登录")
    expect(page.locator("#loggedInBox")).to_be_visible()
    expect(page.locator("#loggedInText")).to_have_text("已登录")
    expect(page.locator("#loginForm")).to_be_hidden()
    polls = len(app.standin.requests("/api/local/login/poll"))
    app.run(9000)
    app.settle()
    assert len(app.standin.requests("/api/local/login/poll")) == polls

    # Switching the account logs out and reloads the page, even without an answer.
    with page.expect_event("load"):
        page.click("#switchAcct")
    expect(page.locator("#accountStatus")).to_have_text("未登录")
    expect(page.locator("#loginForm")).to_be_visible()
    app.standin.api("POST", "account/register", {"email": "a@b.cn", "password": "12345678"})
    page.reload()
    expect(page.locator("#accountStatus")).to_have_text("已登录")
    app.standin.script("/api/local/logout", method="POST", action="close")
    with page.expect_event("load"):
        page.click("#switchAcct")
    expect(page.locator("#accountStatus")).to_have_text("已登录")     # the server never heard it


def test_scan_login_that_expires_or_fails(app):
    app.standin.config(login_plan=["pending"])
    page = app.load()
    page.click("#loginBtn")
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")
    first_src = page.get_attribute("#loginQr", "src")
    for _ in range(3):                            # waiting has no limit
        app.tick("/api/local/login/poll")
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")

    # A poll for the earlier code that answers late cannot end the new login.
    app.standin.script("/api/local/login/poll", method="GET", hold="old", json={"status": "expired"})
    app.tick("/api/local/login/poll")
    app.run(1000)
    page.click("#loginBtn")
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")
    assert page.get_attribute("#loginQr", "src") != first_src
    with page.expect_response(lambda r: "/login/poll" in r.url):
        app.standin.release("old")
    app.settle()
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")
    app.tick("/api/local/login/poll")
    expect(page.locator("#loginMsg")).to_have_text("等待确认…")

    app.standin.script("/api/local/login/poll", method="GET", json={"status": "expired"})
    app.tick("/api/local/login/poll")
    expect(page.locator("#loginMsg")).to_have_text("验证码已过期，请重试")
    assert app.colour("#loginMsg") == RED
    expect(page.locator("#codeBox")).to_be_visible()
    polls = len(app.standin.requests("/api/local/login/poll"))
    app.run(9000)
    app.settle()
    assert len(app.standin.requests("/api/local/login/poll")) == polls

    for failure, text in (({"json": {"success": False, "error": "服务维护中"}}, "失败：服务维护中"),
                          ({"json": {}}, "失败：未知错误"),
                          ({"action": "close"}, "本地服务未启动或网络错误，请重启应用后重试")):
        app.standin.script("/api/local/login/start", method="POST", **failure)
        page.click("#loginBtn")
        expect(page.locator("#loginMsg")).to_have_text(text)
        assert app.colour("#loginMsg") == RED
        expect(page.locator("#codeBox")).to_be_hidden()


def test_email_login(app):
    app.standin.api("POST", "account/register", {"email": "li@example.cn", "password": " pass word "})
    app.standin.api("POST", "logout")
    page = app.load()
    toggle = page.locator("#acctEmailToggle")
    toggle.click()
    expect(page.locator("#emailBox")).to_be_visible()
    expect(toggle).to_have_text("收起邮箱登录")
    toggle.click()
    expect(page.locator("#emailBox")).to_be_hidden()
    expect(toggle).to_have_text("邮箱登录 / 注册")
    toggle.click()

    page.fill("#acctEmail", "  li@example.cn ")
    page.click("#acctLogin")
    expect(page.locator("#acctMsg")).to_have_text("请填写邮箱和密码；没有账号可点下面的“网页注册”")
    assert app.colour("#acctMsg") == RED
    assert app.standin.requests("/api/local/account/login") == []

    page.fill("#acctPassword", "pass word")
    page.click("#acctLogin")
    expect(page.locator("#acctMsg")).to_have_text("邮箱或密码错误")
    for failure, text in (({"json": {"success": False}}, "操作失败"), ({"action": "close"}, "网络错误，请重试")):
        app.standin.script("/api/local/account/login", method="POST", **failure)
        page.click("#acctLogin")
        expect(page.locator("#acctMsg")).to_have_text(text)
        assert app.colour("#acctMsg") == RED

    app.standin.script("/api/local/account/login", method="POST", hold="login", action="pass")
    page.fill("#acctPassword", " pass word ")
    page.click("#acctLogin")
    expect(page.locator("#acctMsg")).to_have_text("处理中…")
    assert app.colour("#acctMsg") == GREY
    app.standin.release("login")
    expect(page.locator("#acctMsg")).to_have_text("登录成功")
    assert app.colour("#acctMsg") == GREEN
    # E-mail addresses are trimmed, passwords never.
    assert app.standin.requests("/api/local/account/login")[-1]["json"] == {
        "email": "li@example.cn", "password": "[redacted]"}
    assert app.sent_json("/api/local/account/login")[-1] == {"email": "li@example.cn", "password": " pass word "}
    reloads(app, 600)
    expect(page.locator("#accountStatus")).to_have_text("已登录")
    expect(page.locator("#loggedInBox")).to_be_visible()


def test_registration(app):
    page = app.load()
    page.click("#acctEmailToggle")
    page.fill("#acctEmail", " new@example.cn ")
    page.click("#acctReg")
    expect(page.locator("#regModal")).to_be_visible()
    expect(page.locator("#regEmail")).to_have_value("new@example.cn")
    app.run(1)
    expect(page.locator("#regPassword")).to_be_focused()
    app.shot("register", full_page=False)

    for first, second, text in (("", "", "请填写邮箱和密码"),
                                ("1234567", "1234567", "密码至少 8 位"),
                                ("12345678", "12345679", "两次输入的密码不一致")):
        page.fill("#regPassword", first)
        page.fill("#regPassword2", second)
        page.click("#regSubmit")
        expect(page.locator("#regMsg")).to_have_text(text)
        assert app.colour("#regMsg") == RED
    assert app.standin.requests("/api/local/account/register") == []

    # A click on the overlay outside the card closes it; the next opening starts empty.
    page.mouse.click(5, 5)
    expect(page.locator("#regModal")).to_be_hidden()
    page.click("#acctReg")
    expect(page.locator("#regPassword")).to_have_value("")
    expect(page.locator("#regMsg")).to_have_text("")
    page.click("#regCancel")
    expect(page.locator("#regModal")).to_be_hidden()

    page.click("#acctReg")
    for failure, text in (({"json": {"success": False, "error": "该邮箱已注册，请直接登录"}}, "该邮箱已注册，请直接登录"),
                          ({"json": {"success": False}}, "注册失败，请重试"),
                          ({"action": "close"}, "网络错误，请重试")):
        app.standin.script("/api/local/account/register", method="POST", **failure)
        page.fill("#regPassword", "密码是八个字符啊")
        page.fill("#regPassword2", "密码是八个字符啊")
        page.click("#regSubmit")
        expect(page.locator("#regMsg")).to_have_text(text)
        expect(page.locator("#regSubmit")).to_be_enabled()

    page.fill("#regPassword", "long enough")
    page.fill("#regPassword2", "long enough")
    app.standin.script("/api/local/account/register", method="POST", hold="reg", action="pass")
    page.press("#regPassword2", "Enter")
    expect(page.locator("#regMsg")).to_have_text("正在注册…")
    expect(page.locator("#regSubmit")).to_be_disabled()
    page.press("#regPassword2", "Enter")          # no second request while one runs
    app.standin.release("reg")
    expect(page.locator("#regMsg")).to_have_text("注册成功，正在登录…")
    assert app.colour("#regMsg") == GREEN
    sent = app.standin.requests("/api/local/account/register")
    assert len(sent) == 4 and sent[-1]["json"] == {"email": "new@example.cn", "password": "[redacted]"}
    assert app.sent_json("/api/local/account/register")[-1] == {"email": "new@example.cn", "password": "long enough"}
    reloads(app, 700)
    expect(page.locator("#accountStatus")).to_have_text("已登录")
