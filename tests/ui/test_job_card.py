"""The job card: choosing files, starting and following a job, results,
failures, retries, resuming after a reload and recent jobs."""

import os
import tempfile

from playwright.sync_api import expect

GREY = "rgb(82, 99, 92)"       # the job message line keeps one colour


def start_job(app, files, name="报告 2024.pdf"):
    """Chooses a file, starts it and waits for the job to be stored."""
    page = app.page
    before = app.stored_job()
    count = len(app.standin.requests("/api/local/translate"))
    app.pick(files[name])
    expect(page.locator("#go")).to_be_enabled()
    page.click("#go")
    reply = app.standin.wait_requests("/api/local/translate", count + 1)[-1]
    page.wait_for_function("b => { const v = localStorage.getItem('pagora.lastJob'); return !!v && v !== b; }",
                           arg=before)
    return app.stored_job(), reply


def bar_width(page):
    return page.eval_on_selector("#bar", "e => e.style.width")


def test_choosing_files_shows_the_page_count(app, files):
    page = app.load()
    app.pick(files["报告 2024.pdf"])
    expect(page.locator("#name")).to_have_text("报告 2024.pdf · 共 3 页")
    expect(page.locator("#go")).to_be_enabled()

    # Several files dropped at once: only the first is taken; Word counts are estimates.
    assert app.drop([files["合同.docx"], files["报告 2024.pdf"]])
    expect(page.locator("#name")).to_have_text("合同.docx · 共 7 页（估算）")
    expect(page.locator("#drop")).not_to_have_class("drop on")
    sent = app.standin.requests("/api/local/pagecount")[-1]
    assert sent["fields"] == ["file"] and sent["files"]["file"]["filename"] == "合同.docx"

    # Any dropped file is taken; a failed count leaves the bare name.
    app.drop([files["notes.txt"]])
    app.standin.wait_requests("/api/local/pagecount", 3)
    app.settle()
    expect(page.locator("#name")).to_have_text("notes.txt")
    expect(page.locator("#go")).to_be_enabled()

    # A count that arrives after another file was chosen is not shown for it.
    app.standin.script("/api/local/pagecount", method="POST", hold="count", json={"success": True, "pages": 99})
    app.pick(files["报告 2024.pdf"])
    app.standin.wait_requests("/api/local/pagecount", 4)
    app.drop([files["合同.docx"]])
    expect(page.locator("#name")).to_have_text("合同.docx · 共 7 页（估算）")
    with page.expect_response(lambda r: "/pagecount" in r.url):
        app.standin.release("count")
    app.settle()
    expect(page.locator("#name")).to_have_text("合同.docx · 共 7 页（估算）")


def test_job_is_sent_with_its_options_and_followed(app, files):
    page = app.load()
    app.pick(files["报告 2024.pdf"])
    page.select_option("#src", "__custom__")
    expect(page.locator("#srcCustom")).to_be_visible()
    page.fill("#srcCustom", "  意大利语 ")
    page.select_option("#style", "legal")
    page.select_option("#font", "noto-serif-sc")
    page.click("#glossBox summary")
    page.fill("#glossary", "A=B  \n\n")
    app.pick(files["terms.txt"], button="#glossPick")
    expect(page.locator("#glossMsg")).to_have_text("已导入 2 条")
    app.pick(files["terms.csv"], button="#glossPick")
    expect(page.locator("#glossMsg")).to_have_text("已导入 2 条")
    expect(page.locator("#glossary")).to_have_value(
        "A=B\nREACH=《REACH 法规》\nSVHC=高度关注物质\npolymer=聚合物\nmonomer=单体")
    assert page.eval_on_selector("#glossFile", "e => e.value") == ""

    page.click("#go")
    sent = app.standin.wait_requests("/api/local/translate")[-1]
    assert sent["fields"] == ["file", "source_lang", "target_lang", "style", "glossary", "font"]
    values = dict(sent["values"])
    assert values.pop("glossary").replace("\r\n", "\n") == page.input_value("#glossary")
    assert values == {"source_lang": "意大利语", "target_lang": "zh", "style": "legal", "font": "noto-serif-sc"}
    assert sent["files"]["file"]["filename"] == "报告 2024.pdf"
    page.wait_for_function("() => !!localStorage.getItem('pagora.lastJob')")
    job_id = app.stored_job()
    expect(page.locator("#go")).to_be_disabled()
    expect(page.locator("#barWrap")).to_be_visible()
    assert bar_width(page) == "2%"

    # The first status request goes out 3 s after the start, not before.
    app.run(2999)
    app.settle()
    assert app.standin.requests("/api/local/status/*") == []
    status = app.tick(ms=1)
    assert status["path"] == "/api/local/status/" + job_id
    expect(page.locator("#msg")).to_have_text("正在翻译… 0% · 排队中")
    assert bar_width(page) == "2%"

    app.standin.config(server_pressure="high")
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 12% · 解析版面 · 服务器繁忙，请求排队中")
    assert bar_width(page) == "12%"

    app.standin.config(server_pressure="slow")
    app.standin.job(job_id, stalled=True, last_update_age_s=41.6)
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 46% · 翻译正文 · 等待服务器/排版响应（42s 无进展）")
    assert app.colour("#msg") == GREY
    app.shot("job-progress")

    app.standin.job(job_id, stalled=False)
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 83% · 排版写回 · 服务器响应偏慢")


def test_running_job_without_numbers_and_halves(app, files):
    page = app.load()
    job_id, _ = start_job(app, files)
    for reply, text, width in (
            ({"success": True, "status": "processing"}, "正在翻译… 0%", "2%"),
            ({"success": True, "status": "queued", "progress": 37.5, "stage": ""}, "正在翻译… 38%", "37.5%"),
            ({"success": True, "status": "anything", "progress": "50", "stage": "<b>第 2 页</b>"},
             "正在翻译… 0% · <b>第 2 页</b>", "2%")):
        app.standin.script("/api/local/status/*", method="GET", json=reply)
        app.tick()
        expect(page.locator("#msg")).to_have_text(text)
        assert bar_width(page) == width
    assert page.locator("#msg b").count() == 0


def test_finished_job_offers_downloads_and_the_folder(app, files):
    out_dir = tempfile.mkdtemp(prefix="pagora-out-")
    app.standin.api("POST", "settings", {"provider": "deepseek", "api_url": "", "model": "",
                                         "output_dir": out_dir, "api_key": "sk-abcd"})
    app.standin.config(job_plan=[{"status": "completed", "progress": 100, "stage": "完成"}])
    page = app.load()
    job_id, _ = start_job(app, files)
    settings_before = len(app.standin.requests("/api/local/settings", method="GET"))
    app.tick()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    assert bar_width(page) == "100%"
    assert app.stored_job() is None
    expect(page.locator("#go")).to_be_enabled()

    target, bilingual = page.locator("#links a.dl").all()
    base = app.api_base + "/api/local/download/" + job_id
    expect(target).to_have_text("下载译文")
    expect(target).to_have_attribute("href", base + "/target")
    expect(bilingual).to_have_text("下载双语对照版")
    expect(bilingual).to_have_attribute("href", base + "/bilingual")
    workdir = app.standin.state()["jobs"][job_id]["workdir"]
    expect(page.locator("#links .outline")).to_have_text("任务目录：%s ｜ 已复制到：%s" % (workdir, out_dir))
    assert sorted(os.listdir(out_dir)) == ["报告 2024_zh.pdf", "报告 2024_zh_bilingual.pdf"]
    expect(page.locator("#recent .recent-name")).to_have_text(["报告 2024.pdf"])
    # The finished job refreshes the settings (fonts and account) in the background.
    app.standin.wait_requests("/api/local/settings", settings_before + 1, method="GET")
    app.shot("job-finished")

    for link, name in ((target, "报告 2024_zh.pdf"), (bilingual, "报告 2024_zh_bilingual.pdf")):
        with page.expect_download() as download:
            link.click()
        assert download.value.suggested_filename == name
        with open(download.value.path(), "rb") as got, open(os.path.join(workdir, name), "rb") as want:
            assert got.read() == want.read()
    assert page.url.startswith(app.url)     # the page stayed

    page.click("#links button.reveal")
    app.standin.wait_requests("/api/local/reveal/" + job_id)
    app.settle()
    assert app.alerts == []
    for failure, alert in (({"json": {"success": False, "error": "找不到文件夹"}}, "找不到文件夹"),
                           ({"json": {"success": False}}, "打开目录失败"),
                           ({"action": "close"}, "打开目录失败")):
        app.standin.script("/api/local/reveal/*", method="POST", **failure)
        page.click("#links button.reveal")
        app.wait(lambda: app.alerts)
        assert app.alerts.pop() == alert


def test_completed_job_without_outputs_shows_only_the_folder(app, files):
    page = app.load()
    start_job(app, files)
    app.standin.script("/api/local/status/*", method="GET",
                       json={"success": True, "status": "completed", "files": {}, "copied_to": []})
    app.tick()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    expect(page.locator("#links a")).to_have_count(0)
    expect(page.locator("#links button")).to_have_text(["打开输出文件夹"])
    expect(page.locator("#links .outline")).to_have_text("任务目录：")


def test_start_failures_show_in_the_message_line(app, files):
    page = app.load()
    app.pick(files["报告 2024.pdf"])
    page.select_option("#tgt", "__custom__")
    page.fill("#tgtCustom", "   ")
    page.click("#go")
    expect(page.locator("#msg")).to_have_text("请填写源语言和目标语言")
    assert app.standin.requests("/api/local/translate") == []
    page.select_option("#tgt", "zh")
    expect(page.locator("#tgtCustom")).to_be_hidden()

    for failure, text in (({"json": {"success": False, "error": "磁盘已满"}}, "磁盘已满"),
                          ({"json": {"success": False}}, "读取文件失败"),
                          ({"action": "close"}, "网络错误"),
                          ({"body": "<html>502</html>", "status": 502}, "网络错误")):
        app.standin.script("/api/local/translate", method="POST", **failure)
        page.click("#go")
        expect(page.locator("#msg")).to_have_text(text)
        expect(page.locator("#go")).to_be_enabled()
        assert bar_width(page) == "2%"
        assert app.colour("#msg") == GREY
    assert app.stored_job() is None

    # The stand-in's own refusal reaches the user too.
    app.drop([files["notes.txt"]])
    page.click("#go")
    expect(page.locator("#msg")).to_have_text("不支持的文件类型（仅支持 PDF 和 DOCX）")


def test_failed_job_can_be_retried(app, files):
    app.standin.config(job_plan=[{"status": "error", "error": "排版服务超时", "interrupted": True, "can_retry": True}])
    page = app.load()
    job_id, _ = start_job(app, files)
    app.tick()
    expect(page.locator("#msg")).to_have_text("失败：排版服务超时")
    assert app.stored_job() is None
    retry = page.locator("#links button")
    expect(retry).to_have_text(["重新开始翻译"])

    for failure, text in (({"json": {"success": False, "error": "任务目录已删除"}}, "重试失败：任务目录已删除"),
                          ({"json": {}}, "重试失败：未知错误"),
                          ({"action": "close"}, "重试请求失败")):
        app.standin.script("/api/local/retry/*", method="POST", **failure)
        retry.click()
        expect(page.locator("#msg")).to_have_text(text)
        expect(retry).to_be_enabled()

    retry.click()
    expect(page.locator("#msg")).to_have_text("正在重新开始…")
    page.wait_for_function("id => localStorage.getItem('pagora.lastJob') === id", arg=job_id)
    expect(page.locator("#go")).to_be_disabled()
    assert app.standin.requests("/api/local/retry/*")[-1]["path"] == "/api/local/retry/" + job_id
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 50% · 继续翻译")
    app.tick()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    expect(page.locator("#links a.dl")).to_have_count(2)


def test_job_that_ends_or_is_lost(app, files):
    page = app.load()
    for reply, text, retry in (
            ({"success": True, "status": "error", "interrupted": True}, "失败：未知错误", False),
            ({"success": True, "status": "error", "error": "<img src=x>模型拒绝", "can_retry": True},
             "失败：<img src=x>模型拒绝", False),
            ({"success": False}, "任务已中断，请重新开始或查看最近任务", False),
            ({"success": False, "error": "任务目录已被清理"}, "任务目录已被清理", False),
            (None, "任务已中断，请重新开始或查看最近任务", False)):
        start_job(app, files)
        jobs_before = len(app.standin.requests("/api/local/jobs"))
        app.standin.script("/api/local/status/*", method="GET", json=reply)
        app.tick()
        expect(page.locator("#msg")).to_have_text(text)
        assert app.stored_job() is None
        expect(page.locator("#go")).to_be_enabled()
        expect(page.locator("#links button")).to_have_count(1 if retry else 0)
        if reply is None or reply.get("success") is False:
            app.standin.wait_requests("/api/local/jobs", jobs_before + 1)
        # Following has stopped.
        count = len(app.standin.requests("/api/local/status/*"))
        app.run(9000)
        app.settle()
        assert len(app.standin.requests("/api/local/status/*")) == count
    assert page.locator("#msg img").count() == 0


def test_late_status_replies_never_overwrite_a_newer_state(app, files):
    app.standin.config(job_plan=[{"status": "completed", "progress": 100}])
    page = app.load()
    job_id, _ = start_job(app, files)
    stale = {"success": True, "status": "processing", "progress": 10, "stage": "旧的回复"}
    app.standin.script("/api/local/status/*", method="GET", hold="late", json=stale)
    app.tick()                                  # held by the server
    app.tick()                                  # answered at once: completed
    expect(page.locator("#msg")).to_have_text("翻译完成")
    with page.expect_response(lambda r: "/status/" in r.url):
        app.standin.release("late")
    app.settle()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    assert bar_width(page) == "100%"
    expect(page.locator("#links a.dl")).to_have_count(2)

    # A reply for the job followed before must not show over a newer job.
    app.standin.config(job_plan=[{"status": "processing", "progress": 70, "stage": "新任务"}])
    old_id, _ = start_job(app, files)
    app.standin.script("/api/local/status/" + old_id, method="GET", hold="old",
                       json={"success": True, "status": "completed", "files": {"target": True}})
    app.tick()
    app.standin.wait_requests("/api/local/status/" + old_id)
    new_id, _ = start_job(app, files, "合同.docx")
    assert new_id != old_id
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 70% · 新任务")
    with page.expect_response(lambda r: old_id in r.url):
        app.standin.release("old")
    app.settle()
    expect(page.locator("#msg")).to_have_text("正在翻译… 70% · 新任务")
    expect(page.locator("#links a")).to_have_count(0)
    assert app.stored_job() == new_id


def test_following_gives_up_after_2400_status_requests(app, files):
    page = app.load()
    job_id, _ = start_job(app, files)
    app.standin.script("/api/local/status/*", method="GET", times=None,
                       json={"success": True, "status": "processing", "progress": 5})
    # In chunks: the browser refuses requests beyond a few thousand outstanding.
    for done in range(200, 2401, 200):
        app.run(200 * 3000)
        app.standin.wait_requests("/api/local/status/*", done, timeout=30)
        app.standin.wait_requests("/api/local/metrics", done, timeout=30)
    expect(page.locator("#msg")).to_have_text("正在翻译… 5%")
    # The 2401st tick sends nothing and ends the following.
    app.run(3000)
    expect(page.locator("#msg")).to_have_text("任务处理时间过长，已停止刷新；可稍后在“最近任务”查看结果。")
    app.run(30000)
    app.settle()
    assert len(app.standin.requests("/api/local/status/*")) == 2400
    # Replies still arriving after the end change nothing; the job stays stored.
    expect(page.locator("#msg")).to_have_text("任务处理时间过长，已停止刷新；可稍后在“最近任务”查看结果。")
    expect(page.locator("#go")).to_be_enabled()
    assert app.stored_job() == job_id


def test_resume_after_a_reload(app, files):
    page = app.load()
    job_id, _ = start_job(app, files)
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 0% · 排队中")

    # A running job: followed again at once, the bar where the job stands.
    page.reload()
    resume = app.standin.wait_requests("/api/local/status/*", 2)[-1]
    assert resume["path"] == "/api/local/status/" + job_id
    expect(page.locator("#msg")).to_have_text("正在恢复任务…")
    expect(page.locator("#go")).to_be_disabled()
    assert bar_width(page) == "12%"
    app.tick()
    expect(page.locator("#msg")).to_have_text("正在翻译… 46% · 翻译正文")

    # Completed while the page was away: the results show on the first tick.
    app.standin.job(job_id, status="completed", progress=100)
    page.reload()
    app.standin.wait_requests("/api/local/status/*", 4)
    app.settle()
    expect(page.locator("#msg")).to_have_text("")
    app.tick()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    expect(page.locator("#links a.dl")).to_have_count(2)
    assert app.stored_job() is None

    # Nothing stored but a job still runs in the server: it is adopted.
    other = app.standin.new_job("另一个.pdf", open(files["报告 2024.pdf"], "rb").read())
    app.standin.job(other, status="processing", progress=30)
    page.reload()
    app.standin.wait_requests("/api/local/active", 2)
    expect(page.locator("#msg")).to_have_text("正在恢复任务…")
    assert bar_width(page) == "30%"
    assert app.stored_job() == other

    # Interrupted while the page was away, no other job running: its failure
    # and the retry button show on the first tick.
    app.standin.job(other, status="error", error="服务已重启，任务已中断", interrupted=True, can_retry=True)
    page.reload()
    app.standin.wait_requests("/api/local/active", 3)
    app.settle()
    app.tick()
    expect(page.locator("#msg")).to_have_text("失败：服务已重启，任务已中断")
    expect(page.locator("#links button")).to_have_text(["重新开始翻译"])

    # A stored job the server no longer knows, nothing active: the recent jobs
    # are asked for again and the id stays until a job replaces it.
    page.evaluate("() => localStorage.setItem('pagora.lastJob', 'j-gone')")
    jobs = len(app.standin.requests("/api/local/jobs"))
    page.reload()
    app.standin.wait_requests("/api/local/active", 4)
    app.standin.wait_requests("/api/local/jobs", jobs + 2)
    assert app.standin.requests("/api/local/status/*")[-1]["path"] == "/api/local/status/j-gone"
    expect(page.locator("#msg")).to_have_text("")
    assert app.stored_job() == "j-gone"


def test_state_the_resume_rules_do_not_handle_forgets_the_job(app, files):
    page = app.load()
    job_id, _ = start_job(app, files)
    app.standin.job(job_id, status="completed")      # nothing active any more
    app.standin.script("/api/local/status/*", method="GET", json={"success": True, "status": "paused"})
    page.reload()
    app.standin.wait_requests("/api/local/active")
    page.wait_for_function("() => localStorage.getItem('pagora.lastJob') === null")
    expect(page.locator("#msg")).to_have_text("")


def test_recent_jobs_list_the_five_newest_as_text(app, files):
    pdf = open(files["报告 2024.pdf"], "rb").read()
    ids = [app.standin.new_job(name, pdf) for name in
           ("一.pdf", "二.pdf", "<img src=x onerror=alert(1)>.pdf", "四.pdf", "五.pdf", "六.pdf")]
    for job_id in ids[:5]:
        app.standin.job(job_id, status="completed", progress=100)
    app.standin.job(ids[5], name="", status="error")
    page = app.load()
    expect(page.locator("#recentBox")).to_be_visible()
    expect(page.locator("#recentBox")).not_to_have_attribute("open", "")
    page.click("#recentBox summary")
    rows = page.locator("#recent .recent-row")
    expect(rows.locator(".recent-name")).to_have_text(
        [ids[5], "五.pdf", "四.pdf", "<img src=x onerror=alert(1)>.pdf", "二.pdf"])
    assert page.locator("#recent img").count() == 0
    expect(rows.nth(0).locator("a")).to_have_count(0)
    second = rows.nth(1)
    expect(second.locator("a")).to_have_text(["下载译文", "双语版"])
    expect(second.locator("a").nth(1)).to_have_attribute(
        "href", app.api_base + "/api/local/download/%s/bilingual" % ids[4])
    second.locator("button").click()
    app.standin.wait_requests("/api/local/reveal/" + ids[4])
    app.standin.script("/api/local/reveal/*", method="POST", action="close")
    second.locator("button").click()
    app.standin.wait_requests("/api/local/reveal/" + ids[4], 2)
    app.settle()
    assert app.alerts == []
    with page.expect_download() as download:
        second.locator("a").first.click()
    assert download.value.suggested_filename == "五_zh.pdf"
    app.shot("recent-jobs")


def test_fonts_that_disappear_leave_no_font_selected(app, files):
    app.standin.config(job_plan=[{"status": "completed", "progress": 100}])
    page = app.load()
    page.select_option("#font", "lxgw-wenkai")
    start_job(app, files)
    app.standin.config(font_choices=[{"id": "noto-sans-sc", "label": "思源黑体"}])
    app.tick()
    expect(page.locator("#msg")).to_have_text("翻译完成")
    expect(page.locator("#font option")).to_have_count(1)
    expect(page.locator("#font")).to_have_value("")
    page.click("#go")
    sent = app.standin.wait_requests("/api/local/translate", 2)[-1]
    assert sent["values"]["font"] == ""
