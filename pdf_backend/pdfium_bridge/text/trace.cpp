#include "pdfium_bridge/text/lines.h"
#include "support/pdfium/types.h"

#include "pdfium_bridge/text/char_reads.h"

#include <unordered_map>

namespace pagora::bridge::text {

std::vector<TraceRun> build_trace(const Entries &entries, const std::vector<Line> &lines) {
    std::vector<TraceRun> out;
    std::unordered_map<FPDF_PAGEOBJECT, RenderInfo> renders;
    for (const Line &line : lines) {
        TraceRun run;
        int run_key = -1;
        for (int i : line) {
            const CharEntry &e = entries.chars[i];
            if (!e.object) continue;
            auto it = renders.find(e.object);
            if (it == renders.end()) {
                RenderInfo info = text_object_render(e.object);
                info.width = round_to(info.width, 3);
                it = renders.emplace(e.object, info).first;
            }
            const RenderInfo &info = it->second;
            bool same = !run.group.empty() && run_key == e.key && run.mode == info.mode &&
                        run.width == info.width && run.color == e.color;
            if (!run.group.empty() && !same) {
                out.push_back(std::move(run));
                run = TraceRun{};
            }
            run_key = e.key;
            run.mode = info.mode;
            run.width = info.width;
            run.color = e.color;
            run.group.push_back(i);
        }
        if (!run.group.empty()) out.push_back(std::move(run));
    }
    return out;
}

}  // namespace pagora::bridge::text
