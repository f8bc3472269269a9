#include "pdfium_bridge/text/lines.h"
#include "support/pdfium/types.h"

#include "pdfium_bridge/text/char_reads.h"
#include "pdfium_bridge/text/spaces.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace pagora::bridge::text {

namespace {

// Glyphs shown one after another in one font, size and glyph matrix form
// one run however they were positioned: the matrix's translation, which
// moves with every positioning operator, does not end it.
bool same_glyph_style(const Entries &entries, int a, int b) {
    if (a == b) return true;
    if (a < 0 || b < 0) return false;
    const RunKey &x = entries.keys[a];
    const RunKey &y = entries.keys[b];
    return x.font == y.font && x.unnamed == y.unnamed && x.size == y.size &&
           x.matrix[0] == y.matrix[0] && x.matrix[1] == y.matrix[1] && x.matrix[2] == y.matrix[2] &&
           x.matrix[3] == y.matrix[3];
}

}  // namespace

double trace_size(const CharEntry &e) {
    double along = std::hypot(e.advance[0], e.advance[1]);
    return along > 0 ? along : e.size;
}

std::vector<TraceRun> build_trace(const Entries &entries, const std::vector<Line> &lines) {
    std::vector<TraceRun> out;
    std::unordered_map<FPDF_PAGEOBJECT, RenderInfo> renders;
    Line drawn;
    for (const Line &visual : lines) {
        // The trace follows the drawing: a line whose right-to-left runs
        // were turned round for reading is walked in entry order, which
        // is the order its glyphs were drawn in.
        const Line *line = &visual;
        for (int i : visual) {
            if (flow_of(entries.chars[i].c) != Flow::right) continue;
            drawn = visual;
            std::sort(drawn.begin(), drawn.end());
            line = &drawn;
            break;
        }
        TraceRun run;
        int run_key = -1;
        for (int i : *line) {
            const CharEntry &e = entries.chars[i];
            if (!e.object) continue;
            auto it = renders.find(e.object);
            if (it == renders.end()) {
                RenderInfo info = text_object_render(e.object);
                info.width = round_to(info.width, 3);
                it = renders.emplace(e.object, info).first;
            }
            const RenderInfo &info = it->second;
            bool same = !run.group.empty() && same_glyph_style(entries, run_key, e.key) &&
                        run.mode == info.mode && run.width == info.width && run.color == e.color;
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
