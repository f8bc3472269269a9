// Small documents built in memory with qpdf for the rewrite and scan tests.
#pragma once

#include "support/qpdf_content.h"

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <string>

namespace pagora::test {

using qpdf::Object;

// The default font dictionary text that font_resources parses: a Type1 Helvetica with no /Widths
// array.
inline const char *kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// Adds a page with `content` (a stream) and `resources` (PDF text).
inline Object add_page(QPDF &pdf, const std::string &content, Object resources) {
    // The page is made indirect so the page tree can hold it, and every page gets the same 300 by
    // 300 media box.
    Object page =
        pdf.makeIndirectObject(Object::parse("<< /Type /Page /MediaBox [0 0 300 300] >>"));
    page.replaceKey("/Contents", pdf.newStream(content));
    if (!resources.isNull()) page.replaceKey("/Resources", resources);
    // Passing false appends the page at the end, so the last entry of getAllPages is the page just
    // added, as the document holds it.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    return pdf.getAllPages().back();
}

// Returns a direct stream; callers wrap it in makeIndirectObject before naming it in an /XObject
// table.
inline Object form(QPDF &pdf, const std::string &content, Object resources,
                   const std::string &extra = "/BBox [0 0 300 300]") {
    Object f = pdf.newStream(content);
    Object d = f.getDict();
    d.replaceKey("/Type", Object::newName("/XObject"));
    d.replaceKey("/Subtype", Object::newName("/Form"));
    Object more = Object::parse("<< " + extra + " >>");
    // Entries parsed from `extra` replace any already set, so `extra` can also override /Type or
    // /Subtype.
    for (auto &key : more.getKeys()) d.replaceKey(key, more.getKey(key));
    if (!resources.isNull()) d.replaceKey("/Resources", resources);
    return f;
}

inline Object font_resources(QPDF &pdf, const std::string &font = kHelvetica) {
    Object res = Object::newDictionary();
    Object fonts = Object::newDictionary();
    // The font dictionary is indirect and named /F1, the name the tests' "/F1 10 Tf" operators
    // select.
    fonts.replaceKey("/F1", pdf.makeIndirectObject(Object::parse(font)));
    res.replaceKey("/Font", fonts);
    return res;
}

}  // namespace pagora::test
