// Content-stream instruction helpers: telling forms and images apart, the
// points a path operator adds, and numbers read from and written into a
// stream.
#pragma once

#include "form_scrub/geometry.h"
#include "support/qpdf_content.h"

#include <string>
#include <utility>
#include <vector>

namespace pagora::form_scrub {

using qpdf::Instruction;
using qpdf::Instructions;
using qpdf::Object;

bool is_form(Object o);
bool is_image(Object o);
// The page-space points a path-construction operator adds.
std::vector<std::pair<double, double>> path_points(const std::string &op,
                                                   const std::vector<Object> &operands,
                                                   const Matrix &ctm);
// Fixed point, six decimals, trailing zeros and point removed; non-finite and
// values below 1e-9 in magnitude are 0.
std::string number_text(double value);
Object number(double value);
// The float of a number object, or `fallback`.
double as_float(Object o, double fallback = 0.0);
// `x` with `decimals` digits after the point, trailing zeros and point
// removed.
std::string fixed(double x, int decimals);
// A number as the cover prelude writes it: four decimals at most.
std::string number_bytes(double value);

}  // namespace pagora::form_scrub
