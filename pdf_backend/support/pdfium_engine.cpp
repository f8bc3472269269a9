/*
 * Wraps PDFium's C handles in owners that open a document from a file, from memory or from
 * nothing, hand out pages and text pages, and close everything in the order the engine needs. A
 * Document keeps raw pointers to its live Page owners and a list of close callbacks. Each Page
 * keeps its Document alive through a shared_ptr and holds child release callbacks, such as a
 * TextPage's handle. Pages load lazily: page_at only checks that the page object exists, and
 * Page::raw() parses the page on first use and registers it with the form environment when there
 * is one.
 */
#include "support/pdfium_engine.h"
#include "support/pdfium/document.h"
#include "support/pdfium/page.h"
#include "support/pdfium/text.h"
#include "support/pdfium/render.h"
#include "support/pdfium/forms.h"
#include "support/pdfium/save.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace pagora::pdfium {

namespace {

// Set once by ensure_library and never reset, because the library is never torn down here.
bool g_library_ready = false;

// Reads the engine's last error code straight after the failing load, so the message and
// LoadError::code both describe that failure; e.g. FPDF_ERR_PASSWORD gives
// "FPDF_LoadMemDocument64() failed: password required or incorrect password".
[[noreturn]] void throw_load_error(const char *function) {
    unsigned long code = FPDF_GetLastError();
    throw LoadError(std::string("PDFium backend: ") + function + "() failed: " + error_text(code),
                    code);
}

}  // namespace

// Every entry point that touches the engine calls this first, so any of them may be the first call
// in the process; the config is zeroed apart from version 2.
void ensure_library() {
    if (g_library_ready) return;
    FPDF_LIBRARY_CONFIG config{};
    config.version = 2;
    FPDF_InitLibraryWithConfig(&config);
    g_library_ready = true;
}

// Any code not listed below gives "unknown error".
const char *error_text(unsigned long code) {
    switch (code) {
        case FPDF_ERR_SUCCESS: return "no error";
        case FPDF_ERR_FILE: return "file not found or could not be opened";
        case FPDF_ERR_FORMAT: return "file not in PDF format or corrupted";
        case FPDF_ERR_PASSWORD: return "password required or incorrect password";
        case FPDF_ERR_SECURITY: return "unsupported security scheme";
        case FPDF_ERR_PAGE: return "page not found or content error";
        default: return "unknown error";
    }
}

// The bytes are copied into a shared std::string that becomes the owner, so `data` stays valid for
// as long as any copy of the Buffer lives, whatever happens to the caller's memory. Moving the
// shared_ptr afterwards does not move the string's storage.
Buffer Buffer::copy_of(const void *data, size_t size) {
    auto copy = std::make_shared<std::string>(static_cast<const char *>(data), size);
    Buffer b;
    b.data = copy->data();
    b.size = copy->size();
    b.owner = std::move(copy);
    return b;
}

// A zero or negative size is rejected before the engine is asked; a null bitmap from the engine
// also becomes EngineError.
Bitmap make_bitmap(int width, int height, bool alpha) {
    ensure_library();
    if (width <= 0 || height <= 0)
        throw EngineError("PDFium backend: FPDFBitmap_Create() failed: empty size");
    Bitmap bitmap(FPDFBitmap_Create(width, height, alpha ? 1 : 0));
    if (!bitmap) throw EngineError("PDFium backend: FPDFBitmap_Create() failed");
    return bitmap;
}

// ---- file-backed loading ------------------------------------------------------

struct Document::FileSource {
    std::FILE *fp = nullptr;
    unsigned long length = 0;
    // Handed to the engine; m_Param points back at this FileSource, which therefore must keep one
    // address while the document is open (it lives behind a unique_ptr).
    FPDF_FILEACCESS access{};

    ~FileSource() {
        if (fp) std::fclose(fp);
    }

    // Returns 1 only when the whole range was read. The bound is checked as size > length -
    // position after position > length, so the sum can never overflow; e.g. length 100, position
    // 90, size 20 gives 20 > 10 and fails.
    static int read_block(void *param, unsigned long position, unsigned char *buf,
                          unsigned long size) {
        auto *self = static_cast<FileSource *>(param);
        if (position > self->length || size > self->length - position) return 0;
#if defined(_WIN32)
        if (_fseeki64(self->fp, static_cast<long long>(position), SEEK_SET) != 0) return 0;
#else
        if (fseeko(self->fp, static_cast<off_t>(position), SEEK_SET) != 0) return 0;
#endif
        return std::fread(buf, 1, size, self->fp) == size ? 1 : 0;
    }
};

namespace {

std::FILE *open_utf8(const std::string &path) {
#if defined(_WIN32)
    // The length -1 makes the count include the terminating null; invalid UTF-8 makes this call
    // fail and yields a null FILE.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (n <= 0) return nullptr;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    return _wfopen(wide.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

std::shared_ptr<Document> Document::open_file(const std::string &path, const char *password) {
    ensure_library();
    // c_str() would stop at an embedded NUL and open a different, shorter path, so such paths are
    // refused as not found.
    if (path.find('\0') != std::string::npos)
        throw LoadError(
            "PDFium backend: FPDF_LoadDocument() failed: " + std::string(error_text(FPDF_ERR_FILE)),
            FPDF_ERR_FILE, ENOENT);
    auto source = std::make_unique<FileSource>();
    source->fp = open_utf8(path);
    if (!source->fp) {
        // errno is saved before the message is built, since building it may change errno.
        int os_error = errno;
        throw LoadError("PDFium backend: FPDF_LoadDocument() failed: " +
                            std::string(error_text(FPDF_ERR_FILE)) + ": " + path + " (" +
                            std::strerror(os_error) + ")",
                        FPDF_ERR_FILE, os_error);
    }
#if defined(_WIN32)
    _fseeki64(source->fp, 0, SEEK_END);
    long long size = _ftelli64(source->fp);
#else
    fseeko(source->fp, 0, SEEK_END);
    long long size = static_cast<long long>(ftello(source->fp));
#endif
    // m_FileLen is an unsigned long: e.g. where that type is 32 bits, a file over 4 GiB is refused
    // with EFBIG; ftell's -1 on failure is refused too.
    if (size < 0 || static_cast<unsigned long long>(size) > static_cast<unsigned long>(-1))
        throw LoadError("PDFium backend: FPDF_LoadDocument() failed: file too large", FPDF_ERR_FILE,
                        EFBIG);
#if defined(_WIN32)
    // Windows refuses to replace a file that a handle holds open, and a save
    // over the opened file replaces it: the engine reads a copy in memory.
    {
        auto copy = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
        _fseeki64(source->fp, 0, SEEK_SET);
        // An empty file reads nothing and goes on to open_buffer with size 0.
        size_t got = copy->empty() ? 0 : std::fread(copy->data(), 1, copy->size(), source->fp);
        std::fclose(source->fp);
        source->fp = nullptr;
        if (got != copy->size())
            throw LoadError("PDFium backend: FPDF_LoadDocument() failed: " +
                                std::string(error_text(FPDF_ERR_FILE)) + ": " + path +
                                " (read error)",
                            FPDF_ERR_FILE, EIO);
        Buffer buffer;
        buffer.data = copy->data();
        buffer.size = copy->size();
        buffer.owner = std::move(copy);
        return open_buffer(std::move(buffer), password);
    }
#endif
    source->length = static_cast<unsigned long>(size);
    source->access.m_FileLen = source->length;
    source->access.m_GetBlock = &FileSource::read_block;
    // Moving the unique_ptr into doc->file_ below keeps the FileSource at this address.
    source->access.m_Param = source.get();

    FPDF_DOCUMENT raw = FPDF_LoadCustomDocument(&source->access, password);
    // On failure `source` is destroyed on unwinding, which closes the file.
    if (!raw) throw_load_error("FPDF_LoadDocument");
    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<Document> doc(new Document());
    doc->file_ = std::move(source);
    doc->attach(raw);
    return doc;
}

std::shared_ptr<Document> Document::open_buffer(Buffer buffer, const char *password) {
    ensure_library();
    FPDF_DOCUMENT raw = FPDF_LoadMemDocument64(buffer.data, buffer.size, password);
    if (!raw) throw_load_error("FPDF_LoadMemDocument64");
    std::shared_ptr<Document> doc(new Document());
    // The buffer is stored only after a successful load; close() releases it after
    // FPDF_CloseDocument, because the engine reads from it until then.
    doc->buffer_ = std::move(buffer);
    doc->attach(raw);
    return doc;
}

std::shared_ptr<Document> Document::create() {
    ensure_library();
    FPDF_DOCUMENT raw = FPDF_CreateNewDocument();
    if (!raw) throw_load_error("FPDF_CreateNewDocument");
    std::shared_ptr<Document> doc(new Document());
    doc->attach(raw);
    return doc;
}

void Document::attach(FPDF_DOCUMENT doc) { doc_ = doc; }

void Document::init_forms() {
    // raw() throws ClosedError on a closed document.
    if (form_ || FPDF_GetFormType(raw()) == FORMTYPE_NONE) return;
    init_forms_always();
}

void Document::init_forms_always() {
    if (form_ || !raw()) return;
    // The info block must stay at one address until the environment exits.
    form_info_ = std::make_unique<FPDF_FORMFILLINFO>();
    std::memset(form_info_.get(), 0, sizeof(FPDF_FORMFILLINFO));
    form_info_->version = 2;
    form_ = FPDFDOC_InitFormFillEnvironment(doc_, form_info_.get());
    // form_ stays null, so a later call tries again.
    if (!form_) form_info_.reset();
}

Document::~Document() { close(); }

void Document::close() noexcept {
    if (!doc_) return;
    // Pages unregister themselves as they close; work on a copy.
    std::vector<Page *> pages;
    // The swap leaves pages_ empty, so the forget() calls made by Page destructors find nothing.
    pages.swap(pages_);
    // Each page drops its children and sends FORM_OnBeforeClosePage while form_ is still set.
    for (Page *p : pages) p->close();
    // The list is emptied before the callbacks run, so each callback runs once.
    auto closers = std::move(closers_);
    closers_.clear();
    for (auto &release : closers) release();
    if (form_) {
        FPDFDOC_ExitFormFillEnvironment(form_);
        form_ = nullptr;
    }
    FPDF_CloseDocument(doc_);
    doc_ = nullptr;
    form_info_.reset();
    // The file and the buffer go last, after the engine has let go of the document.
    file_.reset();
    buffer_ = Buffer{};
}

void Document::on_close(std::function<void()> release) {
    if (!doc_) throw ClosedError("document closed");
    closers_.push_back(std::move(release));
}

FPDF_DOCUMENT Document::raw() const {
    if (!doc_) throw ClosedError("document closed");
    return doc_;
}

FPDF_FORMHANDLE Document::form() const {
    if (!doc_) throw ClosedError("document closed");
    return form_;
}

int Document::page_count() const { return FPDF_GetPageCount(raw()); }

namespace {

PageLoadError page_load_error(int index) {
    // The engine sets no error code here: the page tree counts a page whose
    // object is missing or is no page.
    return PageLoadError("PDFium backend: page " + std::to_string(index + 1) +
                         " cannot be loaded: its page object is missing or damaged");
}

}  // namespace

std::shared_ptr<Page> Document::load_page(int index) {
    std::shared_ptr<Page> page = page_at(index);
    // Forces the parse now, so a page that cannot be loaded throws here rather than at a later
    // use.
    page->raw();
    return page;
}

std::shared_ptr<Page> Document::page_at(int index) {
    int count = page_count();
    if (index < 0 || index >= count) throw std::out_of_range("page not in document");
    // Finds the page object as loading does, without parsing the content.
    FS_SIZEF size{};
    // Reports index 0 as "page 1".
    if (!FPDF_GetPageSizeByIndexF(doc_, index, &size)) throw page_load_error(index);
    // page_ starts null, so the first raw() parses the page.
    std::shared_ptr<Page> page(new Page(shared_from_this(), nullptr, index));
    pages_.push_back(page.get());
    return page;
}

std::shared_ptr<Page> Document::new_page(double width, double height) {
    int count = page_count();
    FPDF_PAGE raw_page = FPDFPage_New(doc_, count, width, height);
    if (!raw_page) throw EngineError("PDFium backend: FPDFPage_New() failed.");
    // Registers the page with the form environment, as the lazy load in Page::raw() does.
    if (form_) FORM_OnAfterLoadPage(raw_page, form_);
    std::shared_ptr<Page> page(new Page(shared_from_this(), raw_page, count));
    pages_.push_back(page.get());
    return page;
}

void Document::import_pages(Document &source, const std::vector<int> &indices) {
    FPDF_DOCUMENT dest = raw();
    FPDF_DOCUMENT src = source.raw();
    // Both raw() calls come first, so a closed document throws even when the list is empty.
    if (indices.empty()) return;
    if (!FPDF_ImportPagesByIndex(dest, src, indices.data(),
                                 static_cast<unsigned long>(indices.size()), page_count()))
        throw EngineError("PDFium backend: FPDF_ImportPagesByIndex() failed.");
}

void Document::delete_page(int index) {
    int count = page_count();
    if (index < 0 || index >= count) throw std::out_of_range("page not in document");
    // Existing Page owners keep their index_; keep_loaded exists for pages whose index is about to
    // change.
    FPDFPage_Delete(doc_, index);
}

// Called from Page's destructor; a pointer that is not in the list, such as after close(), is
// ignored.
void Document::forget(Page *page) noexcept {
    auto it = std::find(pages_.begin(), pages_.end(), page);
    if (it != pages_.end()) pages_.erase(it);
}

namespace {

// No exception may cross the engine's callback: a failed block sets
// `failed`, which the caller checks after the save, since the engine
// ignores a failure of the last block and reports success.
struct StringWriter : FPDF_FILEWRITE {
    std::string out;
    bool failed = false;
    static int write(FPDF_FILEWRITE *self, const void *data, unsigned long size) noexcept {
        auto *writer = static_cast<StringWriter *>(self);
        // Once a block has failed, every later block is refused too.
        if (writer->failed) return 0;
        try {
            writer->out.append(static_cast<const char *>(data), size);
        } catch (...) {
            writer->failed = true;
            return 0;
        }
        return 1;
    }
};

}  // namespace

std::string Document::save(FPDF_DWORD flags) const {
    StringWriter writer;
    writer.version = 1;
    writer.WriteBlock = &StringWriter::write;
    bool saved = FPDF_SaveAsCopy(raw(), &writer, flags);
    if (!saved || writer.failed) throw EngineError("PDFium backend: FPDF_SaveAsCopy() failed");
    // The string is moved out rather than copied.
    return std::move(writer.out);
}

// ---- pages ---------------------------------------------------------------------

Page::Page(std::shared_ptr<Document> doc, FPDF_PAGE page, int index)
    : doc_(std::move(doc)), page_(page), index_(index) {}

Page::~Page() {
    // close() runs before forget(); doc_ keeps the Document alive while forget runs.
    close();
    doc_->forget(this);
}

void Page::close_page() noexcept {
    if (!page_) return;
    // Children are moved out first, so a callback that calls release_child finds nothing and does
    // not run twice.
    auto children = std::move(children_);
    children_.clear();
    for (auto &child : children) child.second();
    if (doc_->form_) FORM_OnBeforeClosePage(page_, doc_->form_);
    FPDF_ClosePage(page_);
    page_ = nullptr;
}

void Page::close() noexcept {
    close_page();
    // Unlike release(), this marks the page closed, so raw() will never load it again.
    closed_ = true;
}

// page_ is mutable so that this const accessor can load on demand; doc_->raw() throws ClosedError
// once the document is closed.
FPDF_PAGE Page::raw() const {
    if (closed_) throw ClosedError("page closed: its document was closed");
    if (!page_) {
        FPDF_PAGE loaded = FPDF_LoadPage(doc_->raw(), index_);
        if (!loaded) throw page_load_error(index_);
        if (doc_->form_) FORM_OnAfterLoadPage(loaded, doc_->form_);
        page_ = loaded;
    }
    return page_;
}

bool Page::release() noexcept {
    // Returns false when the page is closed, pinned, not loaded, or still has children.
    if (closed_ || pinned_ || !page_ || !children_.empty()) return false;
    close_page();
    return true;
}

bool Page::keep_loaded() noexcept {
    if (closed_) return false;
    // pinned_ is set before loading, so once loaded the page is never released and reloaded by an
    // index that may have moved.
    pinned_ = true;
    try {
        raw();
        return true;
    } catch (...) {
        // A pinned page that cannot be loaded is closed for good rather than retried by its index.
        close();
        return false;
    }
}

std::shared_ptr<TextPage> TextPage::open(const std::shared_ptr<Page> &page) {
    FPDF_TEXTPAGE handle = FPDFText_LoadPage(page->raw());
    if (!handle) throw EngineError("PDFium backend: FPDFText_LoadPage() failed");
    std::shared_ptr<TextPage> text(new TextPage());
    text->page_ = page;
    text->handle_ = handle;
    TextPage *self = text.get();
    // The callback keeps a raw TextPage pointer; the destructor removes and runs it through
    // release_child, and Page::close_page runs it if the page closes first.
    text->child_ = page->add_child([self] {
        if (self->handle_) {
            FPDFText_ClosePage(self->handle_);
            self->handle_ = nullptr;
        }
    });
    return text;
}

TextPage::~TextPage() {
    // page_ is a shared_ptr, so the Page is still alive here.
    if (page_) page_->release_child(child_);  // closes the handle if still open
}

FPDF_TEXTPAGE TextPage::raw() const {
    if (!handle_) throw ClosedError("text page closed: its document was closed");
    return handle_;
}

Page::ChildId Page::add_child(std::function<void()> release) {
    // Children only hang on a loaded page; this throws ClosedError on a closed page.
    raw();
    // IDs start at 1 and are never reused, so TextPage's default child_ of 0 matches no entry.
    ChildId id = next_child_++;
    children_.emplace_back(id, std::move(release));
    return id;
}

void Page::release_child(ChildId id) noexcept {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
        if (it->first == id) {
            auto release = std::move(it->second);
            // The entry is erased before its callback runs; an unknown or already released ID does
            // nothing.
            children_.erase(it);
            release();
            return;
        }
    }
}

}  // namespace pagora::pdfium
