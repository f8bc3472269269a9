"""Model source settings: per-source fields, saving, the key rules, the
connection test and the first-run banner."""

from playwright.sync_api import expect

GREEN, RED, GREY = "rgb(14, 124, 74)", "rgb(179, 38, 30)", "rgb(90, 107, 103)"


def suggestions(page):
    return page.eval_on_selector_all("#modelList option", "os => os.map(o => o.value)")


def saves(app):
    return [e["json"] for e in app.standin.requests("/api/local/settings", method="POST")]


def test_each_source_keeps_its_own_address_and_model(app):
    page = app.load()
    expect(page.locator("#prov")).to_have_value("deepseek")
    expect(page.locator("#apiUrl")).to_have_value("https://api.deepseek.com")
    expect(page.locator("#modelInp")).to_have_value("deepseek-v4-flash")
    expect(page.locator("#keyLink")).to_be_visible()
    page.fill("#modelInp", "deepseek-v4-pro")

    page.select_option("#prov", "custom")
    expect(page.locator("#apiUrl")).to_have_value("")
    expect(page.locator("#modelInp")).to_have_value("")
    expect(page.locator("#apiUrl")).to_have_attribute("placeholder", "http://127.0.0.1:11434（Ollama）或 https://api.openai.com/v1")
    expect(page.locator("#modelInp")).to_have_attribute("placeholder", "服务里的模型名，如 llama3.1")
    expect(page.locator("#provHint")).to_have_text("适用于 OpenAI、Ollama、LM Studio、vLLM 等 OpenAI 格式服务；翻译只发送到你填写的地址。")
    expect(page.locator("#keyHelp")).to_be_visible()
    expect(page.locator("#keyLink")).to_be_hidden()
    assert suggestions(page) == ["gpt-4.1", "gpt-4o-mini", "llama3.1", "qwen2.5"]
    page.fill("#apiUrl", " http://127.0.0.1:11434/v1 ")
    page.fill("#modelInp", "llama3.1")

    page.select_option("#prov", "local")
    expect(page.locator("#apiBox")).to_be_hidden()
    expect(page.locator("#localBox")).to_be_visible()
    expect(page.locator("#apiUrl")).to_have_value("http://127.0.0.1:8080")
    expect(page.locator("#modelInp")).to_have_value("qwen2.5-7b")
    expect(page.locator("#provHint")).to_have_text(
        "无需填写 API 地址和 Key；需要本机已安装 llama.cpp（llama-server）。先下载模型，再点“启动本地模型”。")
    expect(page.locator("#firstRun")).to_be_hidden()
    app.standin.wait_requests("/api/local/models")

    page.select_option("#prov", "deepseek")
    expect(page.locator("#modelInp")).to_have_value("deepseek-v4-pro")
    page.select_option("#prov", "custom")
    expect(page.locator("#apiUrl")).to_have_value("http://127.0.0.1:11434/v1")
    expect(page.locator("#modelInp")).to_have_value("llama3.1")

    page.select_option("#prov", "cloud")
    expect(page.locator("#apiBox")).to_be_hidden()
    expect(page.locator("#localBox")).to_be_hidden()
    assert suggestions(page) == []
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("已保存")
    assert saves(app)[-1] == {"provider": "cloud", "api_url": "", "model": "", "output_dir": ""}
    expect(page.locator("#prov")).to_have_value("cloud")


def test_saving_and_the_key_rules(app):
    page = app.load()
    # A key of blanks only is never sent.
    page.fill("#apiKey", "    ")
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("已保存")
    assert app.colour("#cfgMsg") == GREEN
    assert "api_key" not in saves(app)[-1]
    expect(page.locator("#apiKey")).to_have_value("")

    # Typing saves silently 700 ms after the last keystroke and keeps the field.
    page.type("#apiKey", " sk-live-9876")
    app.run(699)
    app.settle()
    assert len(saves(app)) == 1
    app.run(1)
    app.standin.wait_requests("/api/local/settings", 2, method="POST")
    assert saves(app)[-1] == {"provider": "deepseek", "api_url": "https://api.deepseek.com",
                              "model": "deepseek-v4-flash", "output_dir": "", "api_key": "[redacted]"}
    assert app.sent_json("/api/local/settings")[-1]["api_key"] == " sk-live-9876"
    expect(page.locator("#cfgMsg")).to_have_text("已自动保存")
    expect(page.locator("#apiKey")).to_have_value(" sk-live-9876")
    expect(page.locator("#apiKey")).to_have_attribute("placeholder", "已保存 ****9876（留空不修改）")
    expect(page.locator("#firstRun")).to_be_hidden()

    # Leaving the field after an edit saves at once and empties it.
    page.fill("#apiKey", "sk-next-1111")
    page.locator("#outputDir").focus()
    app.standin.wait_requests("/api/local/settings", 3, method="POST")
    expect(page.locator("#apiKey")).to_have_value("")
    expect(page.locator("#apiKey")).to_have_attribute("placeholder", "已保存 ****1111（留空不修改）")
    # The delay started by that edit runs later and sends no key.
    app.run(700)
    app.standin.wait_requests("/api/local/settings", 4, method="POST")
    assert "api_key" not in saves(app)[-1]
    assert app.standin.api("GET", "settings")["key_tail"] == "1111"

    # The output folder the user typed survives later settings replies.
    page.fill("#outputDir", "  D:\\译文 ")
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("已保存")
    assert saves(app)[-1]["output_dir"] == "D:\\译文"
    expect(page.locator("#outputDir")).to_have_value("  D:\\译文 ")


def test_save_failures_are_red(app):
    page = app.load()
    # Set without input events, so that only the button saves.
    page.eval_on_selector("#apiKey", "e => { e.value = 'sk-typed'; }")
    for failure, text in (({"json": {"success": False, "error": "磁盘只读"}}, "保存失败：磁盘只读"),
                          ({"json": {"success": False}}, "保存失败：未知错误"),
                          ({"action": "close"}, "网络错误")):
        app.standin.script("/api/local/settings", method="POST", **failure)
        page.click("#saveCfg")
        expect(page.locator("#cfgMsg")).to_have_text(text)
        assert app.colour("#cfgMsg") == RED
        expect(page.locator("#apiKey")).to_have_value("sk-typed")
    page.fill("#apiUrl", "ftp://example.com")
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("保存失败：API 地址需以 http:// 或 https:// 开头")


def test_connection_test(app):
    page = app.load()
    page.click("#testBtn")
    expect(page.locator("#testMsg")).to_have_text("失败：缺少 API Key")
    assert app.colour("#testMsg") == RED

    app.standin.script("/api/local/test", method="POST", hold="test", action="pass")
    page.fill("#apiKey", "sk-for-test")
    page.click("#testBtn")
    expect(page.locator("#testMsg")).to_have_text("测试中…")
    assert app.colour("#testMsg") == GREY
    expect(page.locator("#testBtn")).to_be_disabled()
    app.standin.release("test")
    expect(page.locator("#testMsg")).to_have_text("连接成功 · 2 个模型")
    assert app.colour("#testMsg") == GREEN
    expect(page.locator("#testBtn")).to_be_enabled()
    # The key that worked is saved and the field emptied.
    app.standin.wait_requests("/api/local/settings", method="POST")
    assert "api_key" in saves(app)[-1]
    assert app.sent_json("/api/local/settings")[-1]["api_key"] == "sk-for-test"
    expect(page.locator("#apiKey")).to_have_value("")

    app.standin.script("/api/local/test", method="POST", json={"success": True, "models": ["m-a", "m-b", "m-c"]})
    page.click("#testBtn")
    expect(page.locator("#testMsg")).to_have_text("连接成功 · 3 个模型")
    assert suggestions(page) == ["m-a", "m-b", "m-c"]
    assert len(saves(app)) == 1            # no key typed: nothing saved
    # The next set-up for a source restores that source's list.
    page.select_option("#prov", "custom")
    assert suggestions(page) == ["gpt-4.1", "gpt-4o-mini", "llama3.1", "qwen2.5"]

    app.standin.script("/api/local/test", method="POST", json={"success": True})
    page.click("#testBtn")
    expect(page.locator("#testMsg")).to_have_text("连接成功")
    for failure, text in (({"json": {"success": False}}, "失败：未知错误"), ({"action": "close"}, "网络错误")):
        app.standin.script("/api/local/test", method="POST", **failure)
        page.click("#testBtn")
        expect(page.locator("#testMsg")).to_have_text(text)
        assert app.colour("#testMsg") == RED


def test_first_run_banner(app):
    page = app.load()
    banner = page.locator("#firstRun")
    expect(banner).to_be_visible()
    expect(page.locator("#firstRunMsg")).to_have_text(
        "请填写所选服务的 API 地址与 Key；Ollama / LM Studio 等本地服务通常不用 Key，选“本地模型”则可直接下载。")
    assert app.colour("#firstRunBtn") == "rgb(122, 91, 0)"
    page.evaluate("() => document.getElementById('cfgDetails').open = false")
    page.click("#firstRunBtn")
    expect(page.locator("#cfgDetails")).to_have_attribute("open", "")
    expect(page.locator("#apiKey")).to_be_focused()
    app.shot("settings")

    # A custom source with an address and a model needs no key; DeepSeek does.
    app.standin.api("POST", "settings", {"provider": "custom", "api_url": "http://127.0.0.1:11434", "model": "llama3.1"})
    page.reload()
    expect(page.locator("#prov")).to_have_value("custom")
    expect(page.locator("#apiUrl")).to_have_value("http://127.0.0.1:11434")
    expect(banner).to_be_hidden()
    expect(page.locator("#cfgDetails")).not_to_have_attribute("open", "")

    # Stored settings without a model show the DeepSeek model, also for custom.
    app.standin.api("POST", "settings", {"provider": "custom", "api_url": "", "model": ""})
    page.reload()
    expect(page.locator("#modelInp")).to_have_value("deepseek-v4-flash")
    expect(page.locator("#apiUrl")).to_have_value("")
    expect(banner).to_be_visible()

    for provider in ("cloud", "local"):
        app.standin.api("POST", "settings", {"provider": provider, "api_url": "", "model": ""})
        page.reload()
        expect(page.locator("#prov")).to_have_value(provider)
        app.standin.wait_requests("/api/local/settings", method="GET")
        expect(banner).to_be_hidden()
