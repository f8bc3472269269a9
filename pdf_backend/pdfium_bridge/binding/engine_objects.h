// Page-object handles as the binding hands them to Python.
#pragma once

#include "pdfium_bridge/binding/binding.h"
#include "support/pdfium/edit.h"

namespace pagora::bridge {

// A page object reached by handle: one that page writing or redaction made
// or found. `page` (when set) keeps the page alive and tells whether the
// handle is still usable; a handle of a page that closed refuses.
struct ObjectHandle {
    FPDF_PAGEOBJECT handle = nullptr;
    std::shared_ptr<pd::Page> page;  // set once a page owns the object

    ObjectHandle(FPDF_PAGEOBJECT h, std::shared_ptr<pd::Page> p) : handle(h), page(std::move(p)) {}
    ObjectHandle(ObjectHandle &&o) noexcept : handle(o.handle), page(std::move(o.page)) {
        o.handle = nullptr;
    }
    ObjectHandle(const ObjectHandle &) = delete;
    ObjectHandle &operator=(const ObjectHandle &) = delete;
    // An object that never reached a page belongs to the handle.
    ~ObjectHandle() {
        if (handle && !page) FPDFPageObj_Destroy(handle);
    }

    FPDF_PAGEOBJECT get() const {
        if (page) page->raw();  // throws once the document closed
        if (!handle) throw std::runtime_error("PDFium backend: the page object was released.");
        return handle;
    }
};

// A page object from the page's object walk: knows its handle and the form
// object whose content holds it.
struct WalkedObject {
    nb::object raw;        // ObjectHandle
    nb::object container;  // WalkedObject or None
};

// The handle behind a page-object argument: an ObjectHandle, or an object
// whose `raw` is one.
FPDF_PAGEOBJECT object_handle(nb::handle obj);

}  // namespace pagora::bridge
