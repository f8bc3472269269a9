/*
 * Lists a page's image objects and gets one image's pixels through the engine's renderer.
 * content_images takes image objects from the page walk together with their accumulated matrices.
 * AnnotationImages opens each annotation, searches its appearance objects for images, and holds
 * the annotation handles until release() runs, either through the page's child callback or in the
 * destructor. image_pixels puts the image on its own pixel grid and moves its clip out of the way
 * for each render try. It puts both back after each try and then reads the best BGRA raster into
 * RGB or RGBA samples.
 */
#include "pdfium_bridge/draw/images.h"

#include "pdfium_bridge/draw/render.h"
#include "pdfium_bridge/page/page_state.h"
#include "support/pdfium/annot.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pagora::bridge::draw {

// Only image objects are kept, in walk order. Placement stays empty because the walk's matrix
// already places them on the page.
std::vector<ImageEntry> content_images(FPDF_PAGE page) {
    std::vector<ImageEntry> out;
    for (const PlacedObject &placed : walk_page(page))
        if (placed.type == FPDF_PAGEOBJ_IMAGE) out.push_back({placed.object, placed.matrix, {}});
    return out;
}

namespace {

// Collects images depth-first, descending into form objects. Depth is 0 for the annotation's
// top-level objects and grows by one per nested form, so nesting deeper than kMaxAppearanceDepth
// is not searched. Null objects are skipped.
void appearance_images(FPDF_PAGEOBJECT object, int depth, std::vector<FPDF_PAGEOBJECT> &out) {
    if (!object || depth > kMaxAppearanceDepth) return;
    int type = FPDFPageObj_GetType(object);
    if (type == FPDF_PAGEOBJ_IMAGE) {
        out.push_back(object);
    } else if (type == FPDF_PAGEOBJ_FORM) {
        int n = FPDFFormObj_CountObjects(object);
        for (int i = 0; i < n; ++i)
            appearance_images(FPDFFormObj_GetObject(object, static_cast<unsigned long>(i)),
                              depth + 1, out);
    }
}

}  // namespace

AnnotationImages::AnnotationImages(const std::shared_ptr<pdfium::Page> &page, const Frame &frame)
    : page_(page) {
    FPDF_PAGE raw = page->raw();
    // The page keeps a callback to release(), and the destructor also calls it, so the handles are
    // closed whichever of the two goes first.
    child_ = page->add_child([this] { release(); });
    int count = FPDFPage_GetAnnotCount(raw);
    for (int i = 0; i < count; ++i) {
        FPDF_ANNOTATION annot = FPDFPage_GetAnnot(raw, i);
        if (!annot) continue;
        // The handle is stored before the rectangle is read, so an annotation whose rectangle is
        // unreadable is still closed by release(), though it contributes no images.
        handles_.push_back(annot);
        FS_RECTF r{};
        if (!FPDFAnnot_GetRect(annot, &r)) continue;
        // Corners can come in either order, so they are normalised before the flip to y-down. For
        // example, frame {0, 792} and a rect spanning 10..110 by 700..750 give {10, 42, 110, 92}.
        double left = std::min(r.left, r.right), right = std::max(r.left, r.right);
        double bottom = std::min(r.bottom, r.top), top = std::max(r.bottom, r.top);
        std::array<double, 4> rect{left - frame[0], frame[1] - top, right - frame[0],
                                   frame[1] - bottom};
        std::vector<FPDF_PAGEOBJECT> found;
        int n = FPDFAnnot_GetObjectCount(annot);
        for (int k = 0; k < n; ++k) appearance_images(FPDFAnnot_GetObject(annot, k), 0, found);
        // Each appearance image keeps its own object matrix, which is in appearance space, and
        // takes the annotation's page rectangle as its placement.
        for (FPDF_PAGEOBJECT image : found) entries_.push_back({image, object_matrix(image), rect});
    }
}

AnnotationImages::~AnnotationImages() {
    if (auto page = page_.lock()) page->release_child(child_);  // runs release()
    // This covers a page that is already gone, so the lock fails. After a release through the
    // page, handles_ is empty and nothing is closed twice.
    release();
}

// entries_ is cleared together with the handles because its image pointers came from the
// annotations being closed.
void AnnotationImages::release() noexcept {
    for (FPDF_ANNOTATION annot : handles_) FPDFPage_CloseAnnot(annot);
    handles_.clear();
    entries_.clear();
}

std::array<double, 4> placement_box(const ImageEntry &entry, const Frame &frame) {
    // Maps the unit square, which is the image's own extent, through the placement. b[3] is the
    // top in PDF space, so it becomes the smaller y-down value.
    auto b = transform_rect(entry.matrix, {0, 0, 1, 1});
    return {b[0] - frame[0], frame[1] - b[3], b[2] - frame[0], frame[1] - b[1]};
}

Mat image_matrix(const Mat &m, const Frame &frame) {
    // Composes a y-flip of the unit square with the page's y-down flip. Placement
    // {100,0,0,50,10,20} with frame {0,792} gives {100,0,0,50,10,722}, which puts image row 0 at
    // the top edge, y 722.
    return {m[0], -m[1], -m[2], m[3], m[2] + m[4] - frame[0], frame[1] - m[3] - m[5]};
}

ImageFacts image_facts(FPDF_PAGEOBJECT image) {
    ImageFacts facts;
    unsigned int w = 0, h = 0;
    // Width and height stay 0 when the engine cannot report them, and image_pixels throws on that.
    if (FPDFImageObj_GetImagePixelSize(image, &w, &h)) facts.width = w, facts.height = h;
    if (FPDFImageObj_GetImageFilterCount(image) > 0) {
        // The first call returns the byte length including the terminating NUL. A length of 1 or
        // less leaves filter empty, and the second read must return the same length before the NUL
        // is cut.
        FPDF_DWORD n = FPDFImageObj_GetImageFilter(image, 0, nullptr, 0);
        if (n > 1) {
            std::string name(n, '\0');
            if (FPDFImageObj_GetImageFilter(image, 0, name.data(), n) == n) {
                name.resize(n - 1);
                facts.filter = name;
            }
        }
    }
    return facts;
}

// The object's clip blown up a thousandfold around `at` (by default the
// centre of the intersection of its paths' boxes and `within`), that point
// going to the centre of a w x h raster; nothing without a clip.
static long long opaque_pixels(FPDF_BITMAP bitmap) {
    // Counts pixels whose alpha byte (byte 3 of 4) is exactly 255. Returns -1 without a bitmap,
    // for a non-BGRA format or without a buffer, so any real count, even 0, beats image_pixels'
    // starting best of -1.
    if (!bitmap || FPDFBitmap_GetFormat(bitmap) != FPDFBitmap_BGRA) return -1;
    int w = FPDFBitmap_GetWidth(bitmap), h = FPDFBitmap_GetHeight(bitmap);
    int stride = FPDFBitmap_GetStride(bitmap);
    const auto *rows = static_cast<const std::uint8_t *>(FPDFBitmap_GetBuffer(bitmap));
    if (!rows) return -1;
    long long n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) n += rows[size_t(y) * size_t(stride) + 4 * x + 3] == 255;
    return n;
}

static std::optional<Mat> clip_out_of_the_way(FPDF_PAGEOBJECT object, long long w, long long h,
                                              std::optional<std::array<double, 2>> at,
                                              std::optional<std::array<double, 4>> within) {
    FPDF_CLIPPATH clip = FPDFPageObj_GetClipPath(object);
    if (!clip) return std::nullopt;
    int paths = FPDFClipPath_CountPaths(clip);
    if (paths <= 0) return std::nullopt;
    // The box starts unbounded and is intersected with each path's box. Each path's box is built
    // from its segment points only.
    double x0 = -HUGE_VAL, y0 = -HUGE_VAL, x1 = HUGE_VAL, y1 = HUGE_VAL;
    for (int i = 0; i < paths; ++i) {
        double px0 = HUGE_VAL, py0 = HUGE_VAL, px1 = -HUGE_VAL, py1 = -HUGE_VAL;
        int n = FPDFClipPath_CountPathSegments(clip, i);
        for (int k = 0; k < n; ++k) {
            float x = 0, y = 0;
            FPDF_PATHSEGMENT segment = FPDFClipPath_GetPathSegment(clip, i, k);
            if (!segment || !FPDFPathSegment_GetPoint(segment, &x, &y)) continue;
            px0 = std::min(px0, double(x)), py0 = std::min(py0, double(y));
            px1 = std::max(px1, double(x)), py1 = std::max(py1, double(y));
        }
        if (px0 > px1) continue;  // a path without points (text clip)
        x0 = std::max(x0, px0), y0 = std::max(y0, py0);
        x1 = std::min(x1, px1), y1 = std::min(y1, py1);
    }
    // An empty intersection gives no matrix, and so does one that stays infinite because no path
    // had points.
    if (!(x0 <= x1 && y0 <= y1) || !std::isfinite(x0 + y0 + x1 + y1)) return std::nullopt;
    if (within) {
        double a0 = std::max(x0, (*within)[0]), b0 = std::max(y0, (*within)[1]);
        double a1 = std::min(x1, (*within)[2]), b1 = std::min(y1, (*within)[3]);
        // within narrows the box only when the two overlap; otherwise the clip's own box is kept.
        if (a0 <= a1 && b0 <= b1) x0 = a0, y0 = b0, x1 = a1, y1 = b1;
    }
    const double scale = 1000.0;
    double cx = at ? (*at)[0] : (x0 + x1) / 2, cy = at ? (*at)[1] : (y0 + y1) / 2;
    // Scales by 1000 about (cx, cy) and moves that point to the raster centre. For w = h = 100 and
    // centre (50, 60) it gives {1000,0,0,1000,-49950,-59950}.
    return Mat{scale, 0, 0, scale, w / 2.0 - scale * cx, h / 2.0 - scale * cy};
}

ImagePixels image_pixels(FPDF_DOCUMENT document, FPDF_PAGE page, FPDF_PAGEOBJECT image) {
    FS_MATRIX saved{};
    if (!FPDFPageObj_GetMatrix(image, &saved))
        throw pdfium::EngineError("PDFium backend: FPDFPageObj_GetMatrix() failed.");
    ImageFacts facts = image_facts(image);
    if (facts.width <= 0 || facts.height <= 0)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetImagePixelSize() failed.");
    // Counts four bytes per pixel. For example, 32768 x 16384 pixels is exactly 2^31 bytes and is
    // refused.
    if (double(facts.width) * double(facts.height) * 4 >= 2147483648.0)
        throw std::invalid_argument("PDFium backend: an image of " + std::to_string(facts.width) +
                                    " x " + std::to_string(facts.height) +
                                    " pixels needs 2 GiB or more of samples.");
    // Placed on its own pixel grid, upright, the render is the native raster
    // with the soft mask applied.
    FS_MATRIX native{float(facts.width), 0.0f, 0.0f, float(facts.height), 0.0f, 0.0f};
    // The render keeps the object's clip path, which belongs to the page,
    // not to the image: blown up around a point inside it, it covers the
    // whole raster, and it shrinks back exactly enough afterwards. The
    // point is tried at the clip's centre, then at the image's.
    Mat placed{saved.a, saved.b, saved.c, saved.d, saved.e, saved.f};
    auto centre = apply(placed, 0.5, 0.5);
    std::vector<std::optional<Mat>> tries;
    auto placed_box = transform_rect(placed, {0, 0, 1, 1});
    // The first try centres on the clip box clipped to the image box. If that yields no matrix (no
    // clip, or an empty or unbounded box), it is the only try and renders with the clip untouched.
    // Otherwise the image centre and the unrestricted clip centre follow.
    tries.push_back(
        clip_out_of_the_way(image, facts.width, facts.height, std::nullopt, placed_box));
    if (tries.back()) {
        tries.push_back(clip_out_of_the_way(image, facts.width, facts.height, centre, placed_box));
        tries.push_back(
            clip_out_of_the_way(image, facts.width, facts.height, std::nullopt, std::nullopt));
    }
    pdfium::Bitmap bitmap;
    long long best = -1, previous = -2;
    for (const auto &out_of_way : tries) {
        // Each try sets the native matrix, moves the clip, renders, then undoes both. This way
        // every try starts from the original clip and placement.
        FPDFPageObj_SetMatrix(image, &native);
        if (out_of_way) {
            const Mat &m = *out_of_way;
            FPDFPageObj_TransformClipPath(image, m[0], m[1], m[2], m[3], m[4], m[5]);
        }
        pdfium::Bitmap attempt(FPDFImageObj_GetRenderedBitmap(document, page, image));
        if (out_of_way) {
            Mat m = invert(*out_of_way);
            FPDFPageObj_TransformClipPath(image, m[0], m[1], m[2], m[3], m[4], m[5]);
        }
        FPDFPageObj_SetMatrix(image, &saved);
        // The try with the most fully opaque pixels wins, and on a tie the earlier try stays.
        long long shown = opaque_pixels(attempt.get());
        if (shown > best) {
            best = shown;
            bitmap = std::move(attempt);
        }
        // Fully shown, or shown alike from two points: the clip is out of
        // the way and what alpha is left is the image's own.
        if (bitmap && (shown == facts.width * facts.height || shown == previous)) break;
        // previous starts at -2, which opaque_pixels never returns, so the first try cannot stop
        // on a match.
        previous = shown;
    }
    // Reaching here without a bitmap means every render try failed.
    if (!bitmap)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetRenderedBitmap() failed.");
    int w = FPDFBitmap_GetWidth(bitmap.get()), h = FPDFBitmap_GetHeight(bitmap.get());
    int stride = FPDFBitmap_GetStride(bitmap.get());
    const auto *rows = static_cast<const std::uint8_t *>(FPDFBitmap_GetBuffer(bitmap.get()));
    if (!rows || w <= 0 || h <= 0 || FPDFBitmap_GetFormat(bitmap.get()) != FPDFBitmap_BGRA)
        throw pdfium::EngineError("PDFium backend: FPDFImageObj_GetRenderedBitmap() failed.");
    const int frame = 0;
    bool opaque = true;
    // With frame at 0 the whole raster is scanned, and the first pixel that is not fully opaque
    // ends the scan.
    for (int y = frame; y < h - frame && opaque; ++y) {
        const std::uint8_t *p = rows + size_t(y) * size_t(stride);
        for (int x = frame; x < w - frame; ++x)
            if (p[4 * x + 3] != 255) {
                opaque = false;
                break;
            }
    }
    if (!opaque) {
        // A clip that leaves nothing of the image says nothing of its mask.
        bool any = false;
        // If every alpha is 0 the clip hid the whole image, so the result is treated as opaque
        // instead of as a fully transparent mask.
        for (int y = 0; y < h && !any; ++y) {
            const std::uint8_t *p = rows + size_t(y) * size_t(stride);
            for (int x = 0; x < w; ++x)
                if (p[4 * x + 3] != 0) {
                    any = true;
                    break;
                }
        }
        opaque = !any;
    }
    ImagePixels out;
    out.width = w;
    out.height = h;
    out.alpha = !opaque;
    out.bands = opaque ? 3 : 4;
    // Opaque output has three RGB bands, otherwise four with alpha. The stride is passed so that
    // row padding is not read as pixels.
    out.samples = convert_bgra(rows, w, h, stride, !opaque, ColourSpace::RGB);
    return out;
}

}  // namespace pagora::bridge::draw
