#include "pdfium_bridge/page/own_resources.h"

#include "support/page_tree.h"


#include <map>
#include <utility>

namespace pagora::bridge {

namespace {

// The dictionaries of names a page's content draws through.
constexpr const char *kKinds[] = {"/ExtGState", "/ColorSpace", "/Pattern",
                                  "/Shading",   "/XObject",    "/Font"};

bool is_kind(const std::string &key) {
    for (const char *kind : kKinds)
        if (key == kind) return true;
    return false;
}

// The first page to use each dictionary: indirect ones by object, direct
// ones (a /Resources written inside a page-tree node) by identity.
class FirstUse {
public:
    // Whether a page before `page` used `o`; records `page` otherwise.
    bool taken(QPDFObjectHandle o, size_t page) {
        if (o.isIndirect()) {
            auto [at, fresh] = indirect_.emplace(o.getObjGen(), page);
            return !fresh && at->second != page;
        }
        for (auto &[seen, first] : direct_)
            if (seen.isSameObjectAs(o)) return first != page;
        direct_.emplace_back(o, page);
        return false;
    }

private:
    std::map<QPDFObjGen, size_t> indirect_;
    std::vector<std::pair<QPDFObjectHandle, size_t>> direct_;
};

}  // namespace

std::vector<QPDFObjectHandle> own_resources(QPDF &pdf) {
    std::vector<QPDFObjectHandle> changed;
    // A page the engine numbers twice is one page: it shares nothing with itself.
    std::vector<QPDFObjectHandle> pages = qpdf::distinct_pages(qpdf::engine_pages(pdf));
    FirstUse uses;
    for (size_t i = 0; i < pages.size(); ++i) {
        QPDFObjectHandle page = pages[i];
        QPDFObjectHandle resources = qpdf::inherited_resources(page);
        if (!page.isIndirect() || !resources.isDictionary()) continue;
        // A /Resources written in the page's own dictionary is the page's.
        bool own = page.getKey("/Resources").isDictionary() && !resources.isIndirect();
        bool shared = !own && uses.taken(resources, i);
        bool copy = shared;
        std::map<std::string, QPDFObjectHandle> entries = resources.getDictAsMap();
        std::vector<std::string> copied;
        for (auto &[key, value] : entries) {
            if (!is_kind(key)) continue;
            // Inside a shared /Resources every dictionary is shared with it.
            if (value.isIndirect() ? uses.taken(value, i) : shared) {
                if (!value.isDictionary()) continue;
                copied.push_back(key);
                copy = true;
            }
        }
        if (!copy) continue;
        for (const std::string &key : copied)
            entries[key] = QPDFObjectHandle::newDictionary(entries[key].getDictAsMap());
        page.replaceKey("/Resources", QPDFObjectHandle::newDictionary(entries));
        changed.push_back(page);
    }
    return changed;
}

}  // namespace pagora::bridge
