// A page's annotations as MuPDF types them, and its form-field widgets as
// MuPDF's widget list reports them. Every annotation handle is closed in the
// step that opened it.
#pragma once

#include "pdfium_bridge/draw/walk.h"
#include "support/pdfium/annot.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pagora::bridge::draw {

// MuPDF's (number, name) for the engine's annotation subtype.
std::pair<int, std::string> annot_type(int subtype);
// The engine's field type (1 to 7) to MuPDF's name; "" for others.
std::string field_type_name(int type);

struct AnnotRecord {
    int number = 0;
    std::string name;
    std::array<double, 4> rect{};  // page space; zeros when unreadable
};

std::vector<AnnotRecord> page_annotations(FPDF_PAGE page, const Frame &frame);
// Whether the page has a widget the form environment draws.
bool has_widgets(FPDF_PAGE page);

// A UTF-16LE string accessor of the engine, as UTF-8; "" when empty.
std::string read_wide(const std::function<FPDF_DWORD(FPDF_WCHAR *, FPDF_DWORD)> &accessor);
// The font resource named in a default-appearance string; "" without one.
std::string da_font(const std::string &da);

struct FieldRecord {
    std::string type;
    std::string value;  // "" reads as none
    std::vector<std::string> choices;
    std::string label;
    std::optional<std::array<double, 4>> rect;
    std::string font;
    double font_size = 0;
};

std::vector<FieldRecord> page_fields(FPDF_PAGE page, FPDF_FORMHANDLE form, const Frame &frame);

}  // namespace pagora::bridge::draw
