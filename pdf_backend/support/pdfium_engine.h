// RAII owners over PDFium's documents, pages, text pages and bitmaps.
//
// Close order is fixed by the engine: a page's text page (and any other child
// handle) before the page, FORM_OnBeforeClosePage before FPDF_ClosePage; every
// page before the form environment exits; the form environment before the
// document closes; the bytes a document was loaded from after the document.
// Closing a Document closes its live pages first, so a Page that outlives its
// document's close holds no engine handle any more and refuses to be used.
//
// Not thread-safe: PDFium is process-wide and single-threaded, and callers
// serialise every engine call (the Python layer holds the GIL).
#pragma once

#include "support/pdfium/render.h"
#include "support/pdfium/forms.h"
#include "support/pdfium/save.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pagora::pdfium {

// A failing engine call; the message is the one shown to the caller.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine refused to load a document. `code` is FPDF_GetLastError()'s
// answer; `os_error` the errno of a file that could not be opened (else 0).
class LoadError : public EngineError {
public:
    LoadError(const std::string &what, unsigned long engine_code, int errno_value = 0)
        : EngineError(what), code(engine_code), os_error(errno_value) {}
    unsigned long code;
    int os_error;
};

// A page the engine counts but cannot load.
class PageLoadError : public EngineError {
public:
    using EngineError::EngineError;
};

// Use of a document, page or text page after its document was closed.
class ClosedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Initialises the engine once per process. Never torn down: documents may be
// released during interpreter shutdown in any order.
void ensure_library();

// Human-readable text for an FPDF_GetLastError() code.
const char *error_text(unsigned long code);

// Bytes that must outlive the document loaded from them. `owner` keeps the
// storage alive (a std::string, a Python bytes object, ...).
struct Buffer {
    const void *data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;

    static Buffer copy_of(const void *data, size_t size);
};

struct BitmapDeleter {
    void operator()(fpdf_bitmap_t__ *b) const noexcept {
        if (b) FPDFBitmap_Destroy(b);
    }
};
using Bitmap = std::unique_ptr<fpdf_bitmap_t__, BitmapDeleter>;

// A bitmap of the given size; BGRA when `alpha`, else BGRx. Throws EngineError.
Bitmap make_bitmap(int width, int height, bool alpha);

class Page;

class Document : public std::enable_shared_from_this<Document> {
public:
    // Loads from a file; the path is in the file system's own encoding (UTF-8
    // on Windows). Throws LoadError.
    static std::shared_ptr<Document> open_file(const std::string &path,
                                               const char *password = nullptr);
    // Loads from memory; the buffer lives until the document closes. Throws
    // LoadError.
    static std::shared_ptr<Document> open_buffer(Buffer buffer, const char *password = nullptr);
    // A new, empty document.
    static std::shared_ptr<Document> create();

    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;
    ~Document();

    // Closes every live page, exits the form environment, closes the document
    // and releases its bytes. Idempotent.
    void close() noexcept;
    bool closed() const noexcept { return doc_ == nullptr; }

    FPDF_DOCUMENT raw() const;     // throws ClosedError after close()
    FPDF_FORMHANDLE form() const;  // may be null (no form environment)
    // Builds the form-fill environment when the document declares a form, so
    // that renders draw widget appearances. Idempotent.
    void init_forms();
    // The same, also for a document that declares no form (widgets without
    // an active /AcroForm). Idempotent.
    void init_forms_always();
    int page_count() const;

    // A new page owner for `index`; throws std::out_of_range for a bad index,
    // PageLoadError when the engine cannot load the page.
    std::shared_ptr<Page> load_page(int index);
    // The same, but the engine parses the page (all of its content) only on
    // the owner's first raw(). Throws as load_page() does when the page tree
    // has no page object at `index`.
    std::shared_ptr<Page> page_at(int index);

    // A blank page of the given size (points) after the last page.
    std::shared_ptr<Page> new_page(double width, double height);
    // Copies the pages of `source` at `indices`, in order, after the last
    // page. An empty list imports nothing (the engine would read a null list
    // as "every page"). Throws EngineError when the engine refuses.
    void import_pages(Document &source, const std::vector<int> &indices);
    // Removes the page at `index`; std::out_of_range for a bad index.
    void delete_page(int index);

    // The whole document serialised (FPDF_NO_INCREMENTAL unless told).
    std::string save(FPDF_DWORD flags = FPDF_NO_INCREMENTAL) const;

    // Runs `release` once, when the document closes, after its pages and
    // before the engine's document goes (handles the document hands out that
    // must be released before it, such as loaded fonts).
    void on_close(std::function<void()> release);

    // Number of live page owners (for tests and diagnostics).
    size_t live_pages() const noexcept { return pages_.size(); }

private:
    struct FileSource;
    Document() = default;
    void attach(FPDF_DOCUMENT doc);
    void forget(Page *page) noexcept;

    FPDF_DOCUMENT doc_ = nullptr;
    FPDF_FORMHANDLE form_ = nullptr;
    std::unique_ptr<FPDF_FORMFILLINFO> form_info_;
    Buffer buffer_;
    std::unique_ptr<FileSource> file_;
    std::vector<Page *> pages_;
    std::vector<std::function<void()>> closers_;

    friend class Page;
};

class Page {
public:
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    ~Page();

    // Releases the children (text pages, annotation handles), then the page,
    // for good. Idempotent.
    void close() noexcept;
    bool closed() const noexcept { return closed_; }

    // Loads the engine's page on first use (and again after release());
    // throws ClosedError once closed, PageLoadError when it cannot be loaded.
    FPDF_PAGE raw() const;
    // Whether the engine holds the page parsed now.
    bool loaded() const noexcept { return page_ != nullptr; }
    // Gives the engine's page back while nothing hangs on it (no children)
    // and it may be loaded again by its index; the next raw() loads it
    // afresh. Everything the page wrote into the document stays there. False
    // when the page was kept.
    bool release() noexcept;
    // Loads the page and keeps it for its owner's life: its index is about to
    // stop naming it (pages are deleted or moved). False when it cannot be
    // loaded; the page is then closed.
    bool keep_loaded() noexcept;
    int index() const noexcept { return index_; }
    const std::shared_ptr<Document> &document() const noexcept { return doc_; }

    // Handles that must be released before the page closes (annotations, ...):
    // the callback runs once, at close or when removed.
    using ChildId = size_t;
    ChildId add_child(std::function<void()> release);
    void release_child(ChildId id) noexcept;

private:
    Page(std::shared_ptr<Document> doc, FPDF_PAGE page, int index);
    void close_page() noexcept;

    std::shared_ptr<Document> doc_;
    mutable FPDF_PAGE page_ = nullptr;
    int index_ = 0;
    bool closed_ = false;
    bool pinned_ = false;  // never released: reloading by index_ would be wrong
    std::vector<std::pair<ChildId, std::function<void()>>> children_;
    ChildId next_child_ = 1;

    friend class Document;
};

// A text page of one page. Closed when the last owner lets go, or earlier
// when its page closes (then raw() refuses).
class TextPage {
public:
    static std::shared_ptr<TextPage> open(const std::shared_ptr<Page> &page);
    TextPage(const TextPage &) = delete;
    TextPage &operator=(const TextPage &) = delete;
    ~TextPage();

    FPDF_TEXTPAGE raw() const;  // throws ClosedError once closed
    bool closed() const noexcept { return handle_ == nullptr; }
    const std::shared_ptr<Page> &page() const noexcept { return page_; }

private:
    TextPage() = default;
    std::shared_ptr<Page> page_;
    FPDF_TEXTPAGE handle_ = nullptr;
    Page::ChildId child_ = 0;
};

}  // namespace pagora::pdfium
