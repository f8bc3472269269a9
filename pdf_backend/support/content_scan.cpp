#include "support/content_scan.h"

namespace pagora::content {

namespace {

inline bool is_white(unsigned char c) {
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}
inline bool is_delim(unsigned char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
inline bool is_regular(unsigned char c) { return !is_white(c) && !is_delim(c); }

// Skips a literal string starting after its '('; false when unterminated.
bool skip_string(std::string_view d, size_t &i) {
    int nesting = 1;
    while (i < d.size()) {
        char c = d[i++];
        if (c == '\\') {
            if (i < d.size()) ++i;
        } else if (c == '(') {
            ++nesting;
        } else if (c == ')') {
            if (--nesting == 0) return true;
        }
    }
    return false;
}

// Skips inline-image data after the ID operator: one white-space byte, then
// everything up to an EI that stands alone between white space (or the end).
bool skip_inline_image(std::string_view d, size_t &i) {
    if (i < d.size() && is_white(static_cast<unsigned char>(d[i]))) ++i;
    while (i + 1 < d.size()) {
        if (d[i] == 'E' && d[i + 1] == 'I' && (i == 0 || is_white(static_cast<unsigned char>(d[i - 1]))) &&
            (i + 2 == d.size() || is_white(static_cast<unsigned char>(d[i + 2])) ||
             is_delim(static_cast<unsigned char>(d[i + 2])))) {
            i += 2;
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

std::optional<QDepth> scan_q_depth(std::string_view d) {
    QDepth depth;
    int dict_nesting = 0;
    bool in_inline_dict = false;  // between BI and ID
    size_t i = 0;
    const size_t n = d.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (is_white(c)) {
            ++i;
            continue;
        }
        switch (c) {
            case '%':
                while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
                continue;
            case '(':
                ++i;
                if (!skip_string(d, i)) return std::nullopt;
                continue;
            case ')':
                return std::nullopt;
            case '<':
                if (i + 1 < n && d[i + 1] == '<') {
                    ++dict_nesting;
                    i += 2;
                    continue;
                }
                ++i;
                while (i < n && d[i] != '>') ++i;
                if (i >= n) return std::nullopt;
                ++i;
                continue;
            case '>':
                if (i + 1 < n && d[i + 1] == '>' && dict_nesting > 0) {
                    --dict_nesting;
                    i += 2;
                    continue;
                }
                return std::nullopt;
            case '[':
            case ']':
            case '{':
            case '}':
                ++i;
                continue;
            case '/':
                ++i;
                while (i < n && is_regular(static_cast<unsigned char>(d[i]))) ++i;
                continue;
            default:
                break;
        }
        size_t start = i;
        while (i < n && is_regular(static_cast<unsigned char>(d[i]))) ++i;
        std::string_view word = d.substr(start, i - start);
        if (dict_nesting > 0) continue;
        if (word.size() == 1) {
            if (word[0] == 'q' && !in_inline_dict) {
                ++depth.net;
            } else if (word[0] == 'Q' && !in_inline_dict) {
                --depth.net;
                if (depth.net < depth.lowest) depth.lowest = depth.net;
            }
        } else if (word == "BI") {
            in_inline_dict = true;
        } else if (word == "ID" && in_inline_dict) {
            in_inline_dict = false;
            if (!skip_inline_image(d, i)) return std::nullopt;
        }
    }
    if (dict_nesting != 0 || in_inline_dict) return std::nullopt;
    return depth;
}

}  // namespace pagora::content
