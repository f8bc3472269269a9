"""The local model panel: catalogue, download with progress, starting the
model server, and every way those can end."""

from playwright.sync_api import expect

GREEN, RED = "rgb(14, 124, 74)", "rgb(179, 38, 30)"


def open_local(app):
    page = app.load()
    page.select_option("#prov", "local")
    expect(page.locator("#modelSel option").first).not_to_have_text("正在读取…")
    expect(page.locator("#localMsg")).not_to_have_text("")
    return page


def install(app, model_id):
    """Downloads a model through the API, the way the page would."""
    app.standin.api("POST", "models/download", {"id": model_id})
    while app.standin.api("GET", "models")["download"]["status"] != "done":
        pass


def polls_stop(app, pattern, period=2000):
    count = len(app.standin.requests(pattern))
    app.run(period * 4)
    app.settle()
    assert len(app.standin.requests(pattern)) == count


def test_download_and_start_a_model(app):
    page = open_local(app)
    expect(page.locator("#modelSel option")).to_have_text([
        "Qwen2.5 7B Instruct Q4_K_M · 4.4 GB（未下载）",
        "Qwen2.5 3B Instruct Q4_K_M · 2.0 GB（未下载）",
        "Qwen2.5 1.5B Instruct Q4_K_M · 1.0 GB（未下载）"])
    expect(page.locator("#localMsg")).to_have_text("未找到本地模型（放到 ~/.marblet/models/）")

    page.select_option("#modelSel", "qwen2.5-3b")
    expect(page.locator("#localMsg")).to_have_text("该模型尚未下载；先点“下载所选模型”。")
    page.click("#modelBtn")
    expect(page.locator("#localMsg")).to_have_text("请先下载所选模型")

    page.click("#dlBtn")
    expect(page.locator("#dlMsg")).to_have_text("下载中 0% · 0.0 GB/2.0 GB")
    expect(page.locator("#dlBtn")).to_be_disabled()
    assert app.standin.requests("/api/local/models/download")[-1]["json"] == {"id": "qwen2.5-3b"}
    app.tick("/api/local/models", 2000)
    expect(page.locator("#dlMsg")).to_have_text("下载中 33% · 0.7 GB/2.0 GB · 0.1 GB/s")
    app.tick("/api/local/models", 2000)
    expect(page.locator("#dlMsg")).to_have_text("下载中 67% · 1.3 GB/2.0 GB · 0.1 GB/s")
    app.tick("/api/local/models", 2000)
    expect(page.locator("#dlMsg")).to_have_text("下载完成")
    assert app.colour("#dlMsg") == GREEN
    expect(page.locator("#dlBtn")).to_be_enabled()
    # The catalogue is reloaded, the selection kept, the download timer stopped.
    expect(page.locator("#modelSel option").nth(1)).to_have_text("Qwen2.5 3B Instruct Q4_K_M · 2.0 GB（已下载）")
    expect(page.locator("#modelSel")).to_have_value("qwen2.5-3b")
    polls_stop(app, "/api/local/models")
    page.click("#dlBtn")
    expect(page.locator("#dlMsg")).to_have_text("该模型已下载，可直接启动")

    page.select_option("#modelSel", "qwen2.5-3b")
    expect(page.locator("#localMsg")).to_have_text("已选择 qwen2.5-3b；点“启动本地模型”生效。")
    page.click("#modelBtn")
    expect(page.locator("#localMsg")).to_have_text("本地模型启动中…")
    expect(page.locator("#modelBtn")).to_be_disabled()
    stored = app.standin.requests("/api/local/settings", method="POST")[-1]["json"]
    path = app.standin.state()["data_dir"] + "/models/qwen2.5-3b.gguf"
    assert stored == {"provider": "local", "api_url": "http://127.0.0.1:8080", "model": "qwen2.5-3b", "model_path": path}
    expect(page.locator("#modelInp")).to_have_value("qwen2.5-3b")
    app.tick("/api/local/model", 2000)
    expect(page.locator("#localMsg")).to_have_text("本地模型启动中…")
    app.tick("/api/local/model", 2000)
    expect(page.locator("#localMsg")).to_have_text("本地模型已就绪：qwen2.5-3b.gguf")
    assert app.colour("#localMsg") == GREEN
    expect(page.locator("#modelBtn")).to_be_enabled()
    polls_stop(app, "/api/local/model")

    # The settings body for the local source names the selected downloaded model.
    page.click("#saveCfg")
    expect(page.locator("#cfgMsg")).to_have_text("已保存")
    assert app.standin.requests("/api/local/settings", method="POST")[-1]["json"]["model"] == "qwen2.5-3b"
    app.shot("local-model")


def test_refused_download_stops_at_once(app):
    page = open_local(app)
    for reply, text in (({"success": False, "error": "已有模型正在下载：qwen2.5-7b"}, "下载失败：已有模型正在下载：qwen2.5-7b"),
                        ({}, "下载失败：未知错误"),
                        ({"status": "queued", "error": "磁盘空间不足"}, "下载失败：磁盘空间不足")):
        app.standin.script("/api/local/models/download", method="POST", json=reply)
        page.click("#dlBtn")
        expect(page.locator("#dlMsg")).to_have_text(text)
        assert app.colour("#dlMsg") == RED
        expect(page.locator("#dlBtn")).to_be_enabled()
        polls_stop(app, "/api/local/models")

    app.standin.script("/api/local/models/download", method="POST", action="close")
    page.click("#dlBtn")
    expect(page.locator("#dlMsg")).to_have_text("请求失败")
    expect(page.locator("#dlBtn")).to_be_enabled()

    # A download that fails on the way ends the timer too.
    app.standin.config(download_error="连接被重置")
    page.click("#dlBtn")
    expect(page.locator("#dlMsg")).to_have_text("下载中 0% · 0.0 GB/4.4 GB")
    app.tick("/api/local/models", 2000)
    expect(page.locator("#dlMsg")).to_have_text("下载失败：连接被重置")
    expect(page.locator("#dlBtn")).to_be_enabled()
    polls_stop(app, "/api/local/models")


def test_model_start_ends_in_every_settled_state(app):
    install(app, "qwen2.5-1.5b")
    page = open_local(app)
    page.select_option("#modelSel", "qwen2.5-1.5b")
    expect(page.locator("#localMsg")).to_have_text("已选择 qwen2.5-1.5b；点“启动本地模型”生效。")

    for knobs, text in (({"llama_bin": False}, "未找到 llama-server：请先安装 llama.cpp，或把 llama-server 放到安装目录 llama/ 下"),
                        ({"llama_bin": True, "model_start_error": "端口 8080 被占用"}, "本地模型启动失败（端口 8080 被占用）")):
        app.standin.config(**knobs)
        page.click("#modelBtn")
        expect(page.locator("#localMsg")).to_have_text(text)
        assert app.colour("#localMsg") == RED
        expect(page.locator("#modelBtn")).to_be_enabled()
        polls_stop(app, "/api/local/model")

    # Settled states reached while polling end the timer as well.
    app.standin.config(model_start_error=None)
    for state, text in (({"status": "stopped"}, "本地模型已停止"),
                        ({"status": "missing_model"}, "未找到本地模型（放到 ~/.marblet/models/）")):
        page.click("#modelBtn")
        expect(page.locator("#localMsg")).to_have_text("本地模型启动中…")
        app.standin.script("/api/local/model", method="GET", json=state)
        app.tick("/api/local/model", 2000)
        expect(page.locator("#localMsg")).to_have_text(text)
        expect(page.locator("#modelBtn")).to_be_enabled()
        polls_stop(app, "/api/local/model")

    for path, failure, text in (("/api/local/settings", {"json": {"success": False}}, "保存模型设置失败，请重试"),
                                ("/api/local/settings", {"action": "close"}, "保存模型设置失败，请重试"),
                                ("/api/local/model/ensure", {"action": "close"}, "启动请求失败")):
        app.standin.script(path, method="POST", **failure)
        page.click("#modelBtn")
        expect(page.locator("#localMsg")).to_have_text(text)
        expect(page.locator("#modelBtn")).to_be_enabled()


def test_model_state_texts(app):
    page = open_local(app)
    for state, text in (
            ({"status": "running", "model": "C:\\Users\\a\\models\\qwen.gguf", "shards": 3},
             "本地模型已就绪：qwen.gguf · 模型为分片格式，建议合并成单文件（快 3 倍）"),
            ({"status": "failed", "message": "<i>显存不足</i>"}, "本地模型启动失败（<i>显存不足</i>）"),
            ({"status": "unknown"}, "本地模型：检查中…"),
            ({}, "本地模型：检查中…"),
            ({"status": "warming"}, "本地模型：warming")):
        app.standin.script("/api/local/model", method="GET", json=state)
        page.select_option("#prov", "custom")
        page.select_option("#prov", "local")
        expect(page.locator("#localMsg")).to_have_text(text)
    assert page.locator("#localMsg i").count() == 0


def test_catalogue_edge_entries(app):
    app.standin.script("/api/local/models", method="GET", json={
        "success": True, "models": [{"id": "odd", "label": "Odd", "size": 0, "installed": True, "path": ""}],
        "download": {"status": "downloading", "downloaded": 512 * 1024 ** 2, "total": 0, "speed": 0}})
    page = open_local(app)
    # Reported installed without a path: shown as downloaded, treated as not.
    expect(page.locator("#modelSel option")).to_have_text(["Odd · 0.0 GB（已下载）"])
    expect(page.locator("#dlMsg")).to_have_text("下载中 0% · 0.5 GB/0.0 GB")
    page.click("#modelBtn")
    expect(page.locator("#localMsg")).to_have_text("请先下载所选模型")

    app.standin.script("/api/local/models", method="GET", json={"success": True, "models": []})
    page.select_option("#prov", "custom")
    page.select_option("#prov", "local")
    expect(page.locator("#modelSel option")).to_have_text(["没有可用模型"])
    page.click("#dlBtn")
    expect(page.locator("#dlMsg")).to_have_text("没有可下载的模型")
    page.click("#modelBtn")
    expect(page.locator("#localMsg")).to_have_text("没有可用模型")


def test_stored_model_is_preselected_and_user_choice_survives(app):
    install(app, "qwen2.5-3b")
    app.standin.api("POST", "settings", {"provider": "local", "api_url": "", "model": "qwen2.5-3b",
                                         "model_path": app.standin.api("GET", "models")["models"][1]["path"]})
    page = app.load()
    expect(page.locator("#prov")).to_have_value("local")
    expect(page.locator("#cfgDetails")).not_to_have_attribute("open", "")
    page.click("#cfgDetails summary")
    expect(page.locator("#modelSel")).to_have_value("qwen2.5-3b")
    expect(page.locator("#localMsg")).to_have_text("本地模型已停止")
    page.select_option("#modelSel", "qwen2.5-7b")
    page.select_option("#prov", "custom")
    page.select_option("#prov", "local")
    app.standin.wait_requests("/api/local/models", 2)
    app.settle()
    expect(page.locator("#modelSel")).to_have_value("qwen2.5-7b")


def test_model_list_stays_inside_the_side_column(app):
    page = open_local(app)
    page.locator("#cfgDetails").evaluate("e => { e.open = true; }")
    for width in (980, 720):
        page.set_viewport_size({"width": width, "height": 760})
        box = page.locator("#modelSel").bounding_box()
        card = page.locator("#modelSel").evaluate(
            "e => { const r = e.closest('.card').getBoundingClientRect(); return [r.left, r.right]; }")
        assert card[0] <= box["x"] and box["x"] + box["width"] <= card[1], width
        assert page.evaluate("() => document.documentElement.scrollWidth <= innerWidth"), width
