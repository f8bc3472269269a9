"""Start-up, transport (token series, token header, addresses), external
links and the page's frame."""

import re
import urllib.parse

from playwright.sync_api import expect

import conftest
import support


def api_paths(standin):
    return [e["path"].split("?")[0] for e in standin.requests("/api/local/*")]


# Records the order in which the page sends its requests (connections may
# reach the server in another order).
SEND_ORDER = """
window.__sent = [];
(function () {
  var open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send, f = window.fetch;
  XMLHttpRequest.prototype.open = function (m, url) { this.__url = String(url); return open.apply(this, arguments); };
  XMLHttpRequest.prototype.send = function () { window.__sent.push(this.__url); return send.apply(this, arguments); };
  window.fetch = function (url) { window.__sent.push(String(url)); return f.apply(this, arguments); };
})();
"""


def test_start_up_order_defaults_and_addresses(app, origin_server):
    app.context.add_init_script(SEND_ORDER)
    page = app.load()
    expect(page.locator("#recentBox")).to_be_hidden()
    app.standin.wait_requests("/api/local/active")
    sent = [urllib.parse.urlsplit(u).path for u in page.evaluate("() => window.__sent")]
    # The settings request starts the token series; recent jobs and the resume
    # request wait for the same token and are sent after it, in that order.
    assert sent == ["/api/local/token", "/api/local/settings", "/api/local/jobs", "/api/local/active"]
    assert sorted(api_paths(app.standin)) == sorted(sent)
    base = "" if app.mode == "port8765" else support.BASE
    assert page.evaluate("() => window.__sent")[1:] == [base + p for p in sent[1:]]

    settings = app.standin.requests("/api/local/settings")[0]
    if app.mode == "port8765":
        assert settings["origin"] is None          # same origin, relative address
    else:
        assert settings["origin"] == origin_server.url.rstrip("/")

    expect(page).to_have_title("PDF / Word 阅读翻译 · 本地版")
    expect(page.locator("#src")).to_have_value("en")
    expect(page.locator("#tgt")).to_have_value("zh")
    expect(page.locator("#style")).to_have_value("")
    for hidden in ("#srcCustom", "#tgtCustom", "#file", "#glossFile", "#barWrap", "#regModal",
                   "#codeBox", "#emailBox", "#loggedInBox"):
        expect(page.locator(hidden)).to_be_hidden()
    expect(page.locator("#go")).to_be_disabled()
    expect(page.locator("#name")).to_have_text("未选择文件")
    expect(page.locator("#font option")).to_have_text(["思源黑体", "思源宋体", "霞鹜文楷", "Droid Sans Fallback"])
    expect(page.locator("#font")).to_have_value("noto-sans-sc")
    # A fresh install has DeepSeek without a key: the banner sends the user to the settings.
    expect(page.locator("#firstRun")).to_be_visible()
    expect(page.locator("#cfgDetails")).to_have_attribute("open", "")
    app.shot("idle")


def test_token_series_gives_up_after_eleven_attempts_and_recovers(app, files):
    app.standin.script("/api/local/token", method="GET", times=11, action="close")
    page = app.load(startup=False)
    app.run_until(lambda: len(app.standin.requests("/api/local/token")) >= 11)
    app.settle()
    app.run(5000)
    app.settle()
    assert len(app.standin.requests("/api/local/token")) == 11
    # Every start-up call failed silently and the page kept its static defaults.
    assert api_paths(app.standin) == ["/api/local/token"] * 11
    expect(page.locator("#font option")).to_have_count(0)
    expect(page.locator("#prov")).to_have_value("cloud")
    expect(page.locator("#msg")).to_have_text("")

    # The next action starts a new series, which now succeeds.
    app.pick(files["报告 2024.pdf"])
    expect(page.locator("#name")).to_have_text("报告 2024.pdf · 共 3 页")
    assert len(app.standin.requests("/api/local/token")) == 12


def test_token_reply_without_token_is_kept_for_the_page_life(app, files):
    app.standin.config(token="")
    app.standin.script("/api/local/token", method="GET", times=None, json={})
    page = app.load()
    app.pick(files["报告 2024.pdf"])
    expect(page.locator("#name")).to_have_text("报告 2024.pdf · 共 3 页")
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("已保存")
    assert len(app.standin.requests("/api/local/token")) == 1
    # The teardown check holds every call to the empty header value.


def test_page_served_with_the_token_asks_for_none(standin, browser):
    standin.config(serve_token_in_page=True)
    standin.agent = conftest.marked_agent(browser)
    context = browser.new_context(user_agent=standin.agent)
    try:
        page = context.new_page()
        page.goto(support.BASE + "/")
        expect(page.locator("#font option")).to_have_count(4)
        standin.wait_requests("/api/local/active")
        assert standin.requests("/api/local/token") == []
        assert all(e["token_valid"] for e in standin.requests("/api/local/*"))
    finally:
        standin.agent = None
        context.close()


def test_external_links_go_through_the_local_server(app):
    page = app.load()
    privacy = "https://velmora.app/privacy"
    page.click("footer a.ext")
    opened = app.standin.wait_requests("/api/local/open")[-1]
    assert urllib.parse.parse_qs(urllib.parse.urlsplit(opened["path"]).query)["u"] == [privacy]
    app.settle()
    assert app.popups == []

    # The server cannot open it, or does not answer: the page opens a new window.
    for failure in ({"json": {"success": False}}, {"action": "close"}, {"body": "<html>not json"}):
        app.standin.script("/api/local/open", method="GET", **failure)
        with app.context.expect_page() as popup:
            page.click("footer a.ext")
        assert popup.value.url == privacy
        popup.value.close()
    # An anchor of the class without an address does nothing.
    before = len(app.standin.requests("/api/local/open"))
    page.evaluate("() => document.getElementById('activateLink').click()")
    app.settle()
    assert len(app.standin.requests("/api/local/open")) == before


def test_two_columns_become_one_on_a_narrow_window(app):
    page = app.load()

    def box(selector):
        return page.locator(selector).bounding_box()

    job, side = box("#jobCard"), box("aside")
    assert side["x"] >= job["x"] + job["width"] and abs(side["y"] - job["y"]) < 2
    assert 200 <= side["width"] <= 300
    opts = [box(s)["x"] for s in ("#src", "#tgt", "#style", "#font")]
    assert opts[0] < opts[1] < opts[2] and opts[3] == opts[0]      # three per row

    page.set_viewport_size({"width": 700, "height": 900})
    job, side = box("#jobCard"), box("aside")
    assert side["y"] >= job["y"] + job["height"] and abs(side["x"] - job["x"]) < 2
    opts = [box(s)["x"] for s in ("#src", "#tgt", "#style", "#font")]
    assert opts[0] < opts[1] and opts[2] == opts[0] and opts[3] == opts[1]  # two per row
    app.shot("narrow")
