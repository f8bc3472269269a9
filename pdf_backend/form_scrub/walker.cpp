/*
 * Walks a content stream instruction by instruction, tracking the CTM and text state, and recurses
 * into the forms it draws. Path-building and clip operators are buffered until a painting or n
 * operator, so drop_path can test the whole path's page-space box. Show operators go to show,
 * image Do to drop_image and form Do to descend. When anything is dropped, it returns a new
 * instruction list plus renamed form copies to install. Parsed streams and fonts are cached by
 * object identity, and stats_ and the instruction limit accumulate across every stream this walker
 * visits.
 */
#include "form_scrub/walker.h"

#include "support/content_scan.h"

#include <algorithm>
#include <set>

namespace pagora::form_scrub {

namespace {

// Operators that only add to the current path; they are buffered together with the page-space
// points they add.
const std::set<std::string> kPathBuild = {"m", "l", "c", "v", "y", "re", "h"};
const std::set<std::string> kClip = {"W", "W*"};
// Painting operators; n, which ends a path unpainted, is handled alongside them.
const std::set<std::string> kPathPaint = {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*"};

bool is_show(const std::string &op) { return op == "Tj" || op == "TJ" || op == "'" || op == "\""; }

}  // namespace

LimitExceeded::LimitExceeded()
    : std::runtime_error("content too complex: more than " +
                         std::to_string(kMaxWalkedInstructions) + " instructions on one page") {}

Walker::Walker(QPDF &pdf, Options options, Object page_resources)
    : pdf_(pdf), options_(std::move(options)), page_resources_(page_resources) {
    // modes_ is filled after options_ is moved in, since modes() reads options_.
    modes_ = modes();
    // Targets by x, for the glyphs of a page to find theirs quickly.
    std::sort(options_.targets.begin(), options_.targets.end(),
              [](const GlyphPoint &a, const GlyphPoint &b) { return a.x < b.x; });
    // The largest reach among the targets widens every search window in targeted, so a target is
    // not missed for lying beyond the glyph's own reach.
    for (auto &t : options_.targets) targets_reach_ = std::max(targets_reach_, t.reach);
}

bool Walker::targeted(double x, double y, double reach) const {
    auto &targets = options_.targets;
    if (targets.empty()) return false;
    // For a glyph at x=100 with window 0.5, only targets with x from 99.5 to 100.5 are examined.
    double window = std::max({targets_reach_, reach, same_place(x, y)});
    auto at = std::lower_bound(targets.begin(), targets.end(), x - window,
                               [](const GlyphPoint &t, double v) { return t.x < v; });
    for (; at != targets.end() && at->x <= x + window; ++at)
        if (same_glyph({at->x, at->y, std::max(at->reach, reach)}, x, y)) return true;
    return false;
}

std::vector<std::pair<int, int>> Walker::modes() const {
    // Per-rectangle modes apply only when there is exactly one pair per rectangle; otherwise every
    // rectangle gets the global graphics and image modes.
    if (options_.modes && options_.modes->size() == options_.rects.size()) return *options_.modes;
    return std::vector<std::pair<int, int>>(options_.rects.size(),
                                            {options_.graphics, options_.images});
}

std::shared_ptr<const Font> Walker::metrics(Object resources, const std::string &name) {
    // A missing resource dictionary, font table or entry gives a null font, and show then reads
    // one byte per code with fallback metrics.
    if (!resources.isDictionary()) return nullptr;
    Object table = qpdf::get(resources, "/Font");
    if (!table.isDictionary()) return nullptr;
    Object font = table.getKey(name);
    // A font entry that is no dictionary counts as absent.
    if (!font.isDictionary()) return nullptr;
    auto key = qpdf::identity(font);
    // Indirect fonts (non-zero object number) are cached by identity, so every Tf naming the same
    // object shares one read.
    if (key.first != 0) {
        auto found = fonts_.find(key);
        if (found != fonts_.end()) return found->second;
        auto record = std::make_shared<const Font>(read_font(font));
        fonts_[key] = record;
        return record;
    }
    // Direct font dictionaries are keyed by the object they are.
    const void *id = font.getObjectPtr();
    auto found = direct_fonts_.find(id);
    if (found != direct_fonts_.end()) return found->second;
    auto record = std::make_shared<const Font>(read_font(font));
    direct_fonts_[id] = record;
    pinned_.push_back(font);  // the key stays this object's while the walker lives
    return record;
}

// A /Contents array may draw the same streams many times: each stream is
// parsed once and the pieces are joined, as many as the walk may visit. A
// piece that does not read alone (an instruction across two streams, a
// direct stream) sends the array to the parse of its joined bytes.
std::shared_ptr<const Instructions> Walker::parsed_pieces(Object contents) {
    auto joined = std::make_shared<Instructions>();
    for (auto &piece : contents.getArrayAsVector()) {
        // Entries that are not streams are skipped.
        if (!piece.isStream()) continue;
        auto key = qpdf::identity(piece);
        // A piece with no object number has nothing to cache by, so the whole array falls back to
        // a joint parse.
        if (key.first == 0) return nullptr;
        auto found = pieces_.find(key);
        if (found == pieces_.end()) {
            // A piece that does not parse alone caches a null, so later arrays naming it fall back
            // without reparsing it.
            auto list = qpdf::parse_piece(piece);
            ++stats_.streams_parsed;
            auto one = list ? std::make_shared<const Instructions>(std::move(*list)) : nullptr;
            found = pieces_.emplace(key, std::move(one)).first;
        }
        if (!found->second) return nullptr;
        // The limit is checked while joining: with limit 100, a 60-instruction stream listed twice
        // throws on the second copy.
        if (joined->size() + found->second->size() > options_.limit) throw LimitExceeded();
        joined->insert(joined->end(), found->second->begin(), found->second->end());
    }
    return joined;
}

std::shared_ptr<const Instructions> Walker::parsed(Object stream) {
    // An array that cannot be joined piecewise is parsed whole by parse_contents, and that result
    // is not cached.
    if (stream.isArray())
        if (auto joined = parsed_pieces(stream)) return joined;
    auto key = qpdf::identity(stream);
    // Only indirect streams are cached; direct streams and arrays are parsed again on each visit.
    if (key.first != 0 && stream.isStream()) {
        auto found = parsed_.find(key);
        if (found != parsed_.end()) return found->second;
    }
    // A failed parse yields null; for an indirect stream that null is cached too, and walk then
    // returns an empty Result.
    auto list = qpdf::parse_contents(pdf_, stream);
    ++stats_.streams_parsed;
    std::shared_ptr<const Instructions> result =
        list ? std::make_shared<const Instructions>(std::move(*list)) : nullptr;
    if (key.first != 0 && stream.isStream()) parsed_[key] = result;
    return result;
}

namespace {

std::string unique_name(const std::string &name, Object resources,
                        const std::vector<std::pair<std::string, Object>> &rewrites,
                        bool occupied) {
    // An unoccupied name is kept; otherwise name_1, name_2 and so on are tried, skipping names
    // already chosen in this walk and names present in /XObject.
    if (!occupied) return name;
    Object table = qpdf::get(resources, "/XObject");
    for (long long index = 1;; ++index) {
        std::string candidate = name + "_" + std::to_string(index);
        bool made = std::any_of(rewrites.begin(), rewrites.end(),
                                [&](auto &r) { return r.first == candidate; });
        if (made) continue;
        if (table.isDictionary() && table.hasKey(candidate)) continue;
        return candidate;
    }
}

Object find_xobject(Object resources, const std::string &name) {
    Object table = qpdf::get(resources, "/XObject");
    // A missing table or an empty name yields a null object rather than a lookup.
    if (!table.isDictionary() || name.empty()) return Object::newNull();
    return table.getKey(name);
}

}  // namespace

// The Result holds instructions only when something changed, and rewrites pairs each form copy
// with the name it must be installed under.
Walker::Result Walker::walk(Object stream, Object resources, const Matrix &ctm, Text text,
                            int depth, const std::vector<std::pair<int, int>> &seen) {
    Result result;
    auto instructions = parsed(stream);
    if (!instructions) return result;
    ++stats_.streams_walked;
    // The limit covers the running total over every stream and form this walker has walked,
    // checked before any of this stream is processed.
    if (stats_.instructions_walked + instructions->size() > options_.limit) throw LimitExceeded();
    stats_.instructions_walked += instructions->size();

    // Do uses are counted per name so that a form drawn more than once never gives its own name to
    // a copy; each Do that yields a copy gets a fresh name.
    std::map<std::string, int> uses;
    for (auto &in : *instructions)
        if (in.op == "Do" && !in.operands.empty()) ++uses[qpdf::name_of(in.operands[0])];

    // The stack saves the CTM and text state together, so q and Q restore both.
    content::StateStack<std::pair<Matrix, Text>> saved;
    Matrix current = ctm;
    Text state = std::move(text);
    Instructions out;
    out.reserve(instructions->size());
    bool changed = false;
    Instructions pending;
    std::vector<std::pair<double, double>> points;
    bool clipped = false;

    for (auto &in : *instructions) {
        const std::string &op = in.op;
        // Inline-image instructions bypass every operator test below, whatever their op string.
        if (!in.inline_image && kPathBuild.count(op)) {
            pending.push_back(in);
            auto p = path_points(op, in.operands, current);
            points.insert(points.end(), p.begin(), p.end());
            continue;
        }
        if (!in.inline_image && kClip.count(op)) {
            pending.push_back(in);
            clipped = true;
            continue;
        }
        bool paint = !in.inline_image && kPathPaint.count(op);
        if (paint || (!in.inline_image && op == "n")) {
            std::optional<Rect> box;
            if (!points.empty()) {
                // The box spans every point of every subpath since the last paint or n.
                Rect b{points[0].first, points[0].second, points[0].first, points[0].second};
                for (auto &[x, y] : points) {
                    b[0] = std::min(b[0], x), b[1] = std::min(b[1], y);
                    b[2] = std::max(b[2], x), b[3] = std::max(b[3], y);
                }
                box = b;
            }
            // The buffered construction is always emitted; a dropped path only has its painting
            // operator replaced by n, which ends it undrawn.
            for (auto &p : pending) out.push_back(std::move(p));
            // A path that set a clip is never dropped, and neither is one ended by n.
            if (paint && !clipped && drop_path(box)) {
                out.emplace_back("n");
                changed = true;
            } else {
                out.push_back(in);
            }
            pending.clear();
            points.clear();
            clipped = false;
            continue;
        }
        // Any other operator ends a path left unpainted; its buffered operators are flushed as
        // they were, ahead of this one.
        if (!pending.empty()) {
            for (auto &p : pending) out.push_back(std::move(p));
            pending.clear();
            points.clear();
            clipped = false;
        }
        if (in.inline_image) {
            out.push_back(in);
        } else if (op == "q" || op == "Q") {
            // The current pair goes through saved.step and is read back, so whatever the stack
            // returns for this q or Q becomes the current CTM and text state.
            std::pair<Matrix, Text> graphics{current, std::move(state)};
            saved.step(op, graphics);
            current = graphics.first;
            state = std::move(graphics.second);
            out.push_back(in);
        } else if (op == "cm" && in.operands.size() == 6) {
            auto &o = in.operands;
            // cm pre-multiplies: the new matrix maps into the existing CTM.
            current = concat({as_float(o[0]), as_float(o[1]), as_float(o[2]), as_float(o[3]),
                              as_float(o[4]), as_float(o[5])},
                             current);
            out.push_back(in);
        } else if (op == "BT") {
            // BT resets only the text and line matrices and the engine lag; font, size and spacing
            // carry over.
            state.matrix = kIdentity;
            state.line = kIdentity;
            state.engine_lag = 0.0;
            out.push_back(in);
        } else if (op == "Tf" && in.operands.size() == 2) {
            state.font = metrics(resources, qpdf::name_of(in.operands[0]));
            // A non-numeric size keeps the previous size.
            state.size = as_float(in.operands[1], state.size);
            out.push_back(in);
        } else if (op == "Tc" || op == "Tw" || op == "Tz" || op == "TL" || op == "Ts") {
            set_text_state(op, in, state);
            out.push_back(in);
        } else if (op == "Td" || op == "TD" || op == "Tm" || op == "T*") {
            move_text(op, in, state);
            out.push_back(in);
        } else if (is_show(op)) {
            auto replacement = show(in, state, current);
            if (replacement) {
                changed = true;
                for (auto &r : *replacement) out.push_back(std::move(r));
            } else {
                out.push_back(in);
            }
        } else if (op == "Do" && !in.operands.empty()) {
            std::string name = qpdf::name_of(in.operands[0]);
            Object form = find_xobject(resources, name);
            // A dropped image's Do is omitted outright, not replaced.
            if (is_image(form) && drop_image(current)) {
                changed = true;
                continue;
            }
            // Forms are followed only below kMaxDepth and never into one already on the current
            // chain in seen, which stops cycles; such a Do is kept as it is.
            if (is_form(form) && depth < kMaxDepth) {
                auto key = qpdf::identity(form);
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
                    out.push_back(in);
                    continue;
                }
                auto copy = descend(form, current, state, depth, seen, key);
                // Without a copy from descend, the Do is kept unchanged.
                if (!copy) {
                    out.push_back(in);
                    continue;
                }
                // A name is occupied if this walk already installed a copy under it or if the
                // stream draws it more than once.
                bool occupied = std::any_of(result.rewrites.begin(), result.rewrites.end(),
                                            [&](auto &r) { return r.first == name; }) ||
                                uses[name] > 1;
                std::string target = unique_name(name, resources, result.rewrites, occupied);
                result.rewrites.emplace_back(target, *copy);
                changed = true;
                // Under the original name the existing Do draws the copy once the rewrites are
                // installed; only a renamed copy needs a new Do.
                if (target == name)
                    out.push_back(in);
                else
                    out.emplace_back("Do", std::vector<Object>{Object::newName(target)});
                continue;
            }
            out.push_back(in);
        } else {
            out.push_back(in);
        }
    }
    // A path no painting or ending operator closed is left out.
    if (changed) result.instructions = std::move(out);
    return result;
}

}  // namespace pagora::form_scrub
