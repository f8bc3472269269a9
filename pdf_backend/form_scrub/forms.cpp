/*
 * Rewrites the Form XObjects met while walking a content stream. Walker::descend maps the form's
 * /Matrix onto the current CTM and, unless the page is aggressive, skips a form whose /BBox cannot
 * touch any rectangle. It then walks the form with fresh text matrices and memoises the outcome
 * under a byte key, so a repeated draw reuses the walk and replays its report entries. When the
 * walk changed the bytes or a nested form, clone builds a new stream and install gives it a copied
 * /XObject table that points at the rewritten children.
 */
#include "form_scrub/walker.h"

#include <algorithm>
#include <cmath>

namespace pagora::form_scrub {

namespace {

// The bytes of a key for one form walk: the same form drawn under the same
// matrix, text state, depth and path walks the same way.
std::string memo_key(std::pair<int, int> form, const Matrix &ctm, const Text &t, int depth,
                     const std::vector<std::pair<int, int>> &seen) {
    // The key holds raw bytes, so two values that compare equal but differ in bits, such as 0.0
    // and -0.0, give different keys. That costs only a repeated walk.
    std::string key;
    auto put = [&key](const void *p, size_t n) { key.append(static_cast<const char *>(p), n); };
    put(&form, sizeof form);
    put(ctm.data(), sizeof(double) * 6);
    const void *font = t.font.get();
    // The font is keyed by its pointer, so two separately loaded font objects never share a walk
    // even if their content matches.
    put(&font, sizeof font);
    double fields[] = {t.size, t.hscale,  t.char_space, t.word_space,
                       t.rise, t.leading, t.engine_lag};
    put(fields, sizeof fields);
    put(t.matrix.data(), sizeof(double) * 6);
    put(t.line.data(), sizeof(double) * 6);
    put(&t.in_form, sizeof t.in_form);
    put(&depth, sizeof depth);
    // The path of forms walked so far is part of the key, so the same form reached through
    // different parents is walked again for each parent.
    for (auto &s : seen) put(&s, sizeof s);
    return key;
}

// The matrix must be exactly six finite numbers; otherwise the result is empty and descend uses
// the identity.
std::optional<Matrix> form_matrix(Object form) {
    auto m = qpdf::items(qpdf::get(form, "/Matrix"));
    if (m.size() != 6) return std::nullopt;
    Matrix out;
    for (size_t i = 0; i < 6; ++i) {
        auto v = qpdf::number_of(m[i]);
        if (!v || !std::isfinite(*v)) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

}  // namespace

// The new stream holds the given bytes, or the form's own data when none are given.
Object Walker::clone(Object form, const std::string *data) {
    std::string bytes;
    if (data)
        bytes = *data;
    else
        bytes = qpdf::stream_data_or_throw(form);
    Object copy = pdf_.newStream(bytes);
    Object dict = copy.getDict();
    Object source = form.getDict();
    for (auto &key : source.getKeys()) {
        // /Filter and /DecodeParms would misdescribe the newly written data, and /Length belongs
        // to the new stream, so these three keys are not copied.
        if (key == "/Filter" || key == "/DecodeParms" || key == "/Length") continue;
        dict.replaceKey(key, source.getKey(key));
    }
    return copy;
}

std::optional<Object> Walker::descend(Object form, const Matrix &ctm, const Text &text, int depth,
                                      const std::vector<std::pair<int, int>> &seen,
                                      std::pair<int, int> key) {
    Matrix matrix = form_matrix(form).value_or(kIdentity);
    // The form matrix is applied first, then the CTM. For example, /Matrix [1 0 0 1 10 0] under a
    // CTM of [1 0 0 1 0 20] gives [1 0 0 1 10 20].
    Matrix inner_ctm = concat(matrix, ctm);
    if (!options_.aggressive) {
        // Nothing the form draws outside its /BBox is visible: a draw whose
        // box touches no rectangle has nothing to lose.
        auto bbox = qpdf::items(qpdf::get(form, "/BBox"));
        bool usable = bbox.size() == 4;
        double b[4] = {};
        for (size_t i = 0; usable && i < 4; ++i) {
            auto v = qpdf::number_of(bbox[i]);
            usable = v && std::isfinite(*v);
            if (usable) b[i] = *v;
        }
        // A /BBox that is not four finite numbers disables the skip, so such a form is always
        // walked.
        if (usable) {
            if (!box_touches(inner_ctm, b[0], b[1], b[2], b[3], options_.rects)) {
                ++stats_.draws_skipped;
                return std::nullopt;
            }
        }
    }
    Object own_resources = qpdf::get(form, "/Resources");
    Object resources = own_resources.isDictionary() ? own_resources : page_resources_;
    // Inside a form the text and line matrices restart from identity, which keeps the key
    // independent of where the caller's text object stood.
    Text inner = text;
    inner.matrix = kIdentity;
    inner.line = kIdentity;
    inner.engine_lag = 0.0;
    inner.in_form = true;
    std::vector<std::pair<int, int>> path = seen;
    path.push_back(key);

    std::string memo = memo_key(key, inner_ctm, inner, depth + 1, path);
    auto found = memo_.find(memo);
    WalkReport *report = options_.report;
    if (found == memo_.end()) {
        // The walk appends to the shared report. Remembering its size and dropped count first lets
        // the memo keep exactly this walk's share, to replay on reuse.
        size_t mark = report ? report->kept.size() : 0;
        long long dropped = report ? report->dropped_beyond : 0;
        Result result = walk(form, resources, inner_ctm, inner, depth + 1, path);
        Memo entry;
        if (result.instructions) entry.data = qpdf::unparse(*result.instructions);
        entry.rewrites = std::move(result.rewrites);
        if (report) {
            entry.kept.assign(report->kept.begin() + mark, report->kept.end());
            entry.dropped_beyond = report->dropped_beyond - dropped;
        }
        found = memo_.emplace(std::move(memo), std::move(entry)).first;
    } else {
        ++stats_.walks_reused;
        // The same draw keeps and drops the same glyphs again, at the same
        // places.
        if (report) {
            report->kept.insert(report->kept.end(), found->second.kept.begin(),
                                found->second.kept.end());
            report->dropped_beyond += found->second.dropped_beyond;
        }
    }
    const Memo &walked = found->second;
    // If the walk changed neither bytes nor children, the form is unchanged. No copy is made, and
    // the caller keeps drawing the original.
    if (!walked.data && walked.rewrites.empty()) return std::nullopt;
    Object copy = clone(form, walked.data ? &*walked.data : nullptr);
    if (!walked.rewrites.empty()) {
        Object own = qpdf::get(copy, "/Resources");
        // A form without its own /Resources inherits the page's. The rewritten table is set on the
        // copy only, so neither the page's dictionary nor the original form is modified.
        Object base = own.isDictionary() ? own : page_resources_;
        copy.getDict().replaceKey("/Resources", install(base, walked.rewrites));
    }
    return copy;
}

Object Walker::install(Object resources,
                       const std::vector<std::pair<std::string, Object>> &rewrites) {
    // Only the top dictionary and its /XObject table are copied; all other entries stay shared.
    // Rewritten names replace their entries, other names stay, and a missing or non-dictionary
    // input starts from an empty dictionary.
    Object base = resources.isDictionary() ? resources.shallowCopy() : Object::newDictionary();
    Object old = base.getKey("/XObject");
    Object table = old.isDictionary() ? old.shallowCopy() : Object::newDictionary();
    for (auto &[name, form] : rewrites) table.replaceKey(name, form);
    base.replaceKey("/XObject", table);
    return base;
}

}  // namespace pagora::form_scrub
