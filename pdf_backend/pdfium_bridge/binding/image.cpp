// Inserted images: bytes from a stream, file or pixmap, decoded by Pillow,
// laid into an engine bitmap over a buffer the document keeps until it
// closes, and placed as an image object.
#include "pdfium_bridge/binding/engine_objects.h"
#include "pdfium_bridge/binding/write.h"
#include "pdfium_bridge/write/images.h"
#include "support/pdfium/edit.h"
#include "support/pdfium/render.h"

#include <cstring>

namespace pagora::bridge {

namespace {

// An engine bitmap and the pixel buffer it refers to; the buffer lives at
// least as long as the bitmap.
struct ImageBitmap {
    // Owned by this holder and set to null when moved from, so only one instance ever destroys a
    // given bitmap.
    FPDF_BITMAP bitmap = nullptr;
    // Keeps the pixel bytearray alive. The destructor body runs before members are destroyed, so
    // the bitmap is released before this reference drops.
    nb::object buffer;
    ImageBitmap(FPDF_BITMAP b, nb::object buf) : bitmap(b), buffer(std::move(buf)) {}
    ImageBitmap(ImageBitmap &&o) noexcept : bitmap(o.bitmap), buffer(std::move(o.buffer)) {
        o.bitmap = nullptr;
    }
    // Copying is deleted because two copies would destroy the same bitmap.
    ImageBitmap(const ImageBitmap &) = delete;
    ~ImageBitmap() {
        if (bitmap) FPDFBitmap_Destroy(bitmap);
    }
};

// The first of stream, filename and pixmap that is not None wins. A pixmap is encoded to PNG, so
// every source reaches the decoder as encoded file bytes.
nb::object image_bytes(nb::handle stream, nb::handle filename, nb::handle pixmap) {
    if (!stream.is_none()) {
        std::string data = bytes_of(stream);
        return nb::bytes(data.data(), data.size());
    }
    if (!filename.is_none()) {
        std::string data = read_file(filename);
        return nb::bytes(data.data(), data.size());
    }
    if (!pixmap.is_none()) return pixmap.attr("tobytes")("png");
    throw nb::value_error("PDFium backend: insert_image() needs stream=, filename= or pixmap=.");
}

nb::tuple decode_image(nb::handle data, nb::handle rotate) {
    nb::module_ pil = nb::module_::import_("PIL.Image");
    nb::object image = pil.attr("open")(nb::module_::import_("io").attr("BytesIO")(data));
    // load() forces the full decode here, so a truncated or unsupported image fails before any PDF
    // object exists.
    image.attr("load")();
    long long turn = to_int(rotate);
    // Counter-clockwise, as MuPDF turns an inserted image (and as Pillow
    // does); the canvas follows the turned image.
    if (turn != 0) image = image.attr("rotate")(turn, nb::arg("expand") = true);
    std::string mode = nb::cast<std::string>(image.attr("mode"));
    // A colour key ("transparency" of a palette, grey or RGB image) makes
    // its pixels transparent in the RGBA conversion, so it counts as alpha.
    bool has_alpha =
        mode == "RGBA" || mode == "LA" || mode == "PA" ||
        PySequence_Contains(image.attr("info").ptr(), nb::str("transparency").ptr()) == 1;
    // PySequence_Contains returns -1 with an error set when the info mapping cannot be searched;
    // that error is raised here.
    if (PyErr_Occurred()) throw nb::python_error();
    // The image is always converted to RGBA; has_alpha records whether that alpha channel carries
    // information, so the bitmap can be made with or without it.
    return nb::make_tuple(image.attr("convert")("RGBA"), has_alpha);
}

// A non-positive width or height returns the box as given, not converted to Rect; otherwise
// write::fit_aspect fits the box to the w:h ratio.
nb::object fit_aspect(nb::handle box, nb::handle size) {
    auto wh = unpack(size, 2);
    double w = to_float(wh[0]), h = to_float(wh[1]);
    if (w <= 0 || h <= 0) return nb::borrow(box);
    nb::object r = g_types.Rect(box);
    Box b{to_float(r.attr("x0")), to_float(r.attr("y0")), to_float(r.attr("x1")),
          to_float(r.attr("y1"))};
    Box f = write::fit_aspect(b, w, h);
    return make_rect(f[0], f[1], f[2], f[3]);
}

nb::tuple bitmap_from_image(nb::handle image, nb::handle has_alpha) {
    auto wh = unpack(image.attr("size"), 2);
    long long w = to_int(wh[0]), h = to_int(wh[1]);
    // A size of 0 from bitmap_bytes is taken as dimensions the engine cannot hold.
    std::uint64_t size = write::bitmap_bytes(w, h);
    if (size == 0) throw std::runtime_error("PDFium backend: FPDFBitmap_CreateEx() failed.");
    // The pixels are taken in BGRA byte order. Their length must match size exactly, since the
    // bitmap reads that many bytes from the buffer.
    nb::object raw = image.attr("tobytes")("raw", "BGRA");
    if (!PyBytes_Check(raw.ptr()) || std::uint64_t(PyBytes_GET_SIZE(raw.ptr())) != size)
        throw std::runtime_error("PDFium backend: the image's pixels do not fill its size.");
    // A bytearray copy gives a mutable buffer for the bitmap to refer to. The bytes object is then
    // released at once rather than at return.
    nb::object buffer = nb::steal(PyByteArray_FromObject(raw.ptr()));
    if (!buffer.is_valid()) throw nb::python_error();
    raw.reset();
    FPDF_BITMAP bitmap =
        write::bitmap_over(PyByteArray_AS_STRING(buffer.ptr()), w, h, py::truthy(has_alpha));
    if (!bitmap) throw std::runtime_error("PDFium backend: FPDFBitmap_CreateEx() failed.");
    // The holder takes ownership of the bitmap. Returning the buffer and the holder together lets
    // the caller keep both alive for as long as the bitmap is needed.
    nb::object holder = nb::cast(ImageBitmap(bitmap, buffer), nb::rv_policy::move);
    return nb::make_tuple(buffer, holder);
}

// Removes the key when present, so after all pops kwargs holds only names this function does not
// support.
nb::object pop(nb::dict &kwargs, const char *key, nb::handle fallback) {
    nb::str k(key);
    if (!kwargs.contains(k)) return nb::borrow(fallback);
    nb::object v = kwargs[k];
    PyDict_DelItem(kwargs.ptr(), k.ptr());
    return v;
}

}  // namespace

nb::object insert_image(nb::handle self, nb::handle rect, nb::handle stream, nb::handle filename,
                        nb::handle pixmap, nb::kwargs kwargs) {
    bool keep = py::truthy(pop(kwargs, "keep_proportion", Py_True));
    bool overlay = py::truthy(pop(kwargs, "overlay", Py_True));
    long long rotate = to_int(pop(kwargs, "rotate", nb::int_(0)));
    if (kwargs.size() != 0)
        throw nb::value_error(
            ("PDFium backend: unsupported insert_image() arguments: " + sorted_names(kwargs) + ".")
                .c_str());
    // C++ % keeps the sign, so -90 and 270 both pass while 45 fails.
    if (rotate % 90 != 0)
        throw nb::value_error(("PDFium backend: insert_image(rotate=) must be a multiple of 90, "
                               "got " +
                               std::to_string(rotate) + ".")
                                  .c_str());
    // The image is decoded and turned before the rect is checked, so a decode error is reported
    // ahead of a bad rect.
    nb::object data = image_bytes(stream, filename, pixmap);
    nb::tuple decoded = decode_image(data, nb::int_(rotate));
    nb::object image = decoded[0];
    nb::object box = g_types.Rect(rect);
    if (py::truthy(box.attr("is_empty")) || py::truthy(box.attr("is_infinite")))
        throw nb::value_error(
            ("PDFium backend: insert_image() needs a finite, non-empty rect (got " +
             nb::cast<std::string>(nb::repr(box)) + ").")
                .c_str());
    // Fitting uses the size after rotation, so a portrait image turned by 90 is fitted as
    // landscape.
    if (keep) box = fit_aspect(box, image.attr("size"));
    nb::object doc = self.attr("_require_document")();
    nb::tuple pair = bitmap_from_image(image, decoded[1]);
    // The pair is appended to the document before the image object exists. The buffer and bitmap
    // then stay alive as long as the document's list holds them, even if a later step fails.
    doc.attr("_image_buffers").attr("append")(pair);
    FPDF_BITMAP bitmap = nb::cast<ImageBitmap &>(pair[1]).bitmap;
    FPDF_DOCUMENT raw_doc = doc_of(doc).doc().raw();
    FPDF_PAGEOBJECT obj = FPDFPageObj_NewImageObj(raw_doc);
    if (!obj) throw std::runtime_error("PDFium backend: FPDFPageObj_NewImageObj() failed.");
    // Wrapped at once so the failure path below can reach and free the raw object.
    nb::object handle = nb::cast(ObjectHandle(obj, nullptr), nb::rv_policy::move);
    try {
        if (!FPDFImageObj_SetBitmap(nullptr, 0, obj, bitmap))
            throw std::runtime_error("PDFium backend: FPDFImageObj_SetBitmap() failed.");
        double x0 = to_float(box.attr("x0")), y1 = to_float(box.attr("y1"));
        // The image object draws into the unit square. The matrix scales it to width by height and
        // moves it to the corner (x0, y1), as converted by _to_pdf.
        auto ef = unpack(self.attr("_to_pdf")(x0, y1), 2);
        FS_MATRIX m{float(to_float(box.attr("width"))),
                    0.0f,
                    0.0f,
                    float(to_float(box.attr("height"))),
                    float(to_float(ef[0])),
                    float(to_float(ef[1]))};
        if (!FPDFPageObj_SetMatrix(obj, &m))
            throw std::runtime_error("PDFium backend: FPDFPageObj_SetMatrix() failed.");
    } catch (...) {
        // On any failure the unplaced object is destroyed and the handle's pointer cleared, so the
        // wrapper cannot use or free it again.
        ObjectHandle &h = nb::cast<ObjectHandle &>(handle);
        FPDFPageObj_Destroy(h.handle);
        h.handle = nullptr;
        throw;
    }
    // The object is handed to the page only after the bitmap and matrix are set, with the overlay
    // flag passed through.
    self.attr("_insert_object")(handle, overlay);
    return nb::int_(0);
}

void bind_images(nb::module_ &m) {
    // raw exposes the bitmap pointer as an integer.
    nb::class_<ImageBitmap>(m, "_ImageBitmap").def_prop_ro("raw", [](ImageBitmap &b) {
        return reinterpret_cast<uintptr_t>(b.bitmap);
    });
    m.def("_image_bytes", &image_bytes, nb::arg("stream").none(), nb::arg("filename").none(),
          nb::arg("pixmap").none());
    m.def("_decode_image", &decode_image, nb::arg("data"), nb::arg("rotate") = 0);
    m.def("_fit_aspect", &fit_aspect, nb::arg("box"), nb::arg("size"));
    m.def("_bitmap_from_image", &bitmap_from_image, nb::arg("image"), nb::arg("has_alpha"));
}

}  // namespace pagora::bridge
