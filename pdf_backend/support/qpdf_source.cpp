#include "support/qpdf_source.h"

#include <filesystem>
#include <fstream>

namespace pagora::qpdf {

std::shared_ptr<SourceView> SourceView::of_bytes(std::string bytes) {
    std::shared_ptr<SourceView> view(new SourceView());
    view->bytes_ = std::move(bytes);
    return view;
}

std::shared_ptr<SourceView> SourceView::of_file(std::string path) {
    std::shared_ptr<SourceView> view(new SourceView());
    view->path_ = std::move(path);
    return view;
}

std::shared_ptr<SourceView> SourceView::of_document(std::unique_ptr<Document> document) {
    std::shared_ptr<SourceView> view(new SourceView());
    view->tried_ = true;
    view->document_ = std::move(document);
    return view;
}

Document *SourceView::document() {
    if (tried_) return document_.get();
    tried_ = true;
    try {
        std::string bytes = std::move(bytes_);
        if (!path_.empty()) {
            // UTF-8 names, as the rest of the package passes them.
            std::ifstream in(std::filesystem::u8path(path_), std::ios::binary);
            // In blocks, into room made once: read a byte at a time, a file
            // of a few megabytes took tens of milliseconds on the first
            // text read of a document.
            if (in.is_open() && in.seekg(0, std::ios::end)) {
                std::streamoff size = in.tellg();
                if (size > 0) bytes.reserve(static_cast<size_t>(size));
            }
            in.clear();
            in.seekg(0, std::ios::beg);
            bytes.clear();
            char block[1 << 16];
            while (in.read(block, sizeof block) || in.gcount() > 0)
                bytes.append(block, static_cast<size_t>(in.gcount()));
            if (!in.is_open() || in.bad()) {
                error_ = "cannot read " + path_;
                return nullptr;
            }
        }
        ++opens_;
        document_ = std::make_unique<Document>(std::move(bytes));
    } catch (const std::exception &e) {
        error_ = e.what();
        document_.reset();
    }
    return document_.get();
}

}  // namespace pagora::qpdf
