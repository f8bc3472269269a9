#include "pdfium_bridge/page/colour_scan.h"

#include "colour_probe/colour_probe.h"
#include "support/page_tree.h"

#include <map>
#include <set>

namespace pagora::bridge {

namespace {

std::string base_font(qpdf::Object font) {
    std::string name = qpdf::name_of(qpdf::get(font, "/BaseFont"));
    size_t start = name.find_first_not_of('/');
    name = start == std::string::npos ? std::string() : name.substr(start);
    if (name.find('+') == 6) name = name.substr(7);
    return name;
}

bool true_flag(qpdf::Object o) { return o.isBool() && o.getBoolValue(); }

}  // namespace

bool regeneration_hazard(qpdf::Document &doc, qpdf::Object page) {
    qpdf::Object resources = qpdf::inherited_resources(page);
    qpdf::Object fonts = qpdf::get(resources, "/Font");
    if (fonts.isDictionary()) {
        // Two font dictionaries under one base name become one font.
        std::map<std::string, std::set<std::pair<int, int>>> by_name;
        for (auto &key : fonts.getKeys()) {
            qpdf::Object font = fonts.getKey(key);
            std::string name = base_font(font);
            if (name.empty()) continue;
            auto id = font.isIndirect() ? qpdf::identity(font)
                                        : std::pair<int, int>{-1, int(by_name.size())};
            auto &ids = by_name[name];
            ids.insert(id);
            if (ids.size() > 1) return true;
        }
    }
    auto instructions = qpdf::parse_contents(doc.pdf(), qpdf::get(page, "/Contents"));
    if (!instructions) return false;
    qpdf::Object states = qpdf::get(resources, "/ExtGState");
    for (const qpdf::Instruction &in : *instructions) {
        if (in.inline_image || in.op == "BI" || in.op == "sh") return true;
        if (in.op == "gs" && !in.operands.empty()) {
            qpdf::Object gs = qpdf::get(states, qpdf::name_of(in.operands[0]));
            if (!gs.isDictionary()) continue;
            qpdf::Object mask = gs.getKey("/SMask");
            if (!mask.isNull() && !(mask.isName() && mask.getName() == "/None")) return true;
            if (true_flag(gs.getKey("/OP")) || true_flag(gs.getKey("/op"))) return true;
        }
        if (in.op == "Tf" && !in.operands.empty()) {
            qpdf::Object font = qpdf::get(fonts, qpdf::name_of(in.operands[0]));
            if (qpdf::name_of(qpdf::get(font, "/Subtype")) == "/Type3") return true;
        }
    }
    return false;
}

ColourPages scan_colour_pages(qpdf::Document &doc) {
    ColourPages out;
    auto pages = doc.pages();
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_named_colours(pages[i]))
            out.named.insert(static_cast<long long>(i));
    for (size_t i = 0; i < pages.size(); ++i)
        if (colour_probe::paints_device_cmyk(pages[i])) out.cmyk.insert(static_cast<long long>(i));
    for (size_t i = 0; i < pages.size(); ++i) {
        bool hazard = false;
        try {
            hazard = regeneration_hazard(doc, pages[i]);
        } catch (const std::exception &) {
            hazard = false;  // unreadable content: the page answers no
        }
        if (hazard) out.hazard.insert(static_cast<long long>(i));
    }
    return out;
}

}  // namespace pagora::bridge
