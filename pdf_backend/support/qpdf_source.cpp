#include "support/qpdf_source.h"

#include <filesystem>
#include <fstream>

namespace pagora::qpdf {

std::shared_ptr<SourceView> SourceView::of_bytes(std::string bytes) {
    return of_bytes(std::make_shared<const std::string>(std::move(bytes)));
}

std::shared_ptr<SourceView> SourceView::of_bytes(std::shared_ptr<const std::string> bytes) {
    std::shared_ptr<SourceView> view(new SourceView());
    view->bytes_ = bytes ? std::move(bytes) : std::make_shared<const std::string>();
    return view;
}

std::shared_ptr<SourceView> SourceView::of_file(std::string path) {
    std::shared_ptr<SourceView> view(new SourceView());
    view->path_ = std::move(path);
    return view;
}

Document *SourceView::document() {
    if (tried_) return document_.get();
    tried_ = true;
    try {
        std::shared_ptr<const std::string> bytes = std::move(bytes_);
        if (!path_.empty()) {
            auto read = std::make_shared<std::string>();
            // UTF-8 names, as the rest of the package passes them.
            std::ifstream in(std::filesystem::u8path(path_), std::ios::binary);
            // In blocks, into room made once: read a byte at a time, a file
            // of a few megabytes took tens of milliseconds on the first
            // text read of a document.
            if (in.is_open() && in.seekg(0, std::ios::end)) {
                std::streamoff size = in.tellg();
                if (size > 0) read->reserve(static_cast<size_t>(size));
            }
            in.clear();
            in.seekg(0, std::ios::beg);
            char block[1 << 16];
            while (in.read(block, sizeof block) || in.gcount() > 0)
                read->append(block, static_cast<size_t>(in.gcount()));
            if (!in.is_open() || in.bad()) {
                error_ = "cannot read " + path_;
                return nullptr;
            }
            bytes = std::move(read);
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
