// One qpdf view of a document's source, shared by every reader of that
// source (page boxes, the colour scan, the font catalog): a large file is
// parsed once, not once per reader.
//
// qpdf's objects are not safe to use from two threads at once: every use of
// the open document happens with lock() held. No holder waits for anything
// else or calls into the host interpreter while it holds it, so a thread
// may wait for the lock whether or not it holds the GIL.
#pragma once

#include "support/qpdf_content.h"

#include <memory>
#include <mutex>
#include <string>

namespace pagora::qpdf {

class SourceView {
public:
    // A source given as its bytes, or as a file read when first opened.
    // Nothing is parsed before the first reader asks.
    static std::shared_ptr<SourceView> of_bytes(std::string bytes);
    // Bytes someone else holds too (the engine's buffer): parsed in place,
    // never copied.
    static std::shared_ptr<SourceView> of_bytes(std::shared_ptr<const std::string> bytes);
    static std::shared_ptr<SourceView> of_file(std::string path);

    SourceView(const SourceView &) = delete;
    SourceView &operator=(const SourceView &) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // The open document, opened on the first call; nullptr when the source
    // cannot be read or opened (tried once). Call with lock() held.
    Document *document();

    // Why document() gave nothing; empty otherwise.
    const std::string &error() const { return error_; }
    // How many times the source was parsed here (0 or 1): what tests check.
    int opens() const { return opens_; }

private:
    SourceView() = default;

    std::mutex mutex_;
    std::shared_ptr<const std::string> bytes_;
    std::string path_, error_;
    bool tried_ = false;
    int opens_ = 0;
    std::unique_ptr<Document> document_;
};

}  // namespace pagora::qpdf
