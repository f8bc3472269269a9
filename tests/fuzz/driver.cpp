// A standalone fuzz driver for the targets of this folder, for builds
// without libFuzzer (g++ with AddressSanitizer and UBSan). It runs every
// seed once, then mutated copies of the seeds until the time is up.
//
//   fuzz_<target> [--seconds N] [--seed N] [--max-len N] [--timeout N] paths...
//
// Paths are files or folders (read recursively). A PDF among them gives the
// parts its target reads (see SeedKind); any other file is a seed as it is.
// A crash, a sanitizer report or an input running past --timeout writes the
// input to crash-<target>-<n> in the working folder before the process ends;
// rerun the target with that file alone to reproduce it.
#include "fuzz_target.h"
#include "support/page_tree.h"
#include "support/qpdf_content.h"

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;
using pagora::fuzz::SeedKind;

namespace {

// ---- the input under test, written out when the process dies ----------------------------

const uint8_t *g_input = nullptr;
// g_input points at the bytes being run, or is null between runs so a fault outside a run writes
// nothing.
size_t g_input_size = 0;
// A fixed buffer is used so the signal path needs no allocation. "crash-input" stays the name
// until install_handlers runs.
char g_crash_path[512] = "crash-input";

// Only open, write and close are used because this runs inside a signal handler or the sanitizer's
// death callback. The loop retries short writes. Clearing g_input at the end keeps a second fault
// path from writing the file again.
void dump_input() {
    if (!g_input) return;
    int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < g_input_size) {
        ssize_t n = ::write(fd, g_input + done, g_input_size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    // sizeof minus one leaves the terminating zero out of the message.
    const char note[] = "\nfuzz: the input is in ";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
    (void)!::write(2, "\n", 1);
    g_input = nullptr;
}

// The default action is restored and the signal re-raised, so the process still dies by that
// signal. A timeout is turned into SIGABRT so it ends the process like a crash, instead of with
// the alarm's own exit.
void on_signal(int sig) {
    if (sig == SIGALRM) {
        const char note[] = "\nfuzz: one input ran past the time limit\n";
        (void)!::write(2, note, sizeof note - 1);
    }
    dump_input();
    std::signal(sig, SIG_DFL);
    std::raise(sig == SIGALRM ? SIGABRT : sig);
}

// The process id in the name keeps parallel runs of one target from overwriting each other's crash
// files.
void install_handlers(const std::string &target) {
    std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-%d", target.c_str(),
                  int(::getpid()));
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, on_signal);
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer reports end the process without any of these signals, so the death callback writes
    // the input for them.
    __sanitizer_set_death_callback(dump_input);
#endif
}

// The alarm covers one input only and is cancelled right after, so the time spent reading seeds
// and mutating never counts. A timeout of 0 sets no alarm.
void run_one(const std::string &input, unsigned timeout) {
    g_input = reinterpret_cast<const uint8_t *>(input.data());
    g_input_size = input.size();
    if (timeout) ::alarm(timeout);
    LLVMFuzzerTestOneInput(g_input, g_input_size);
    if (timeout) ::alarm(0);
    g_input = nullptr;
}

// ---- seeds ---------------------------------------------------------------------------------

std::string read_file(const fs::path &path) {
    // An unreadable file gives an empty string, which then becomes an empty seed.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using pagora::qpdf::Object;

// Keys that are absent or not streams add nothing, and a stream whose data cannot be read is
// skipped.
void add_stream(Object o, std::vector<std::string> &out) {
    if (!o.isStream()) return;
    if (auto data = pagora::qpdf::stream_data(o)) out.push_back(std::move(*data));
}

// The parts of a PDF a target of `kind` reads; nothing when qpdf cannot
// open it.
std::vector<std::string> pdf_parts(const std::string &bytes, SeedKind kind) {
    std::vector<std::string> out;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // Recovery lets damaged PDFs still yield parts instead of throwing at open.
        pdf.setAttemptRecovery(true);
        pdf.processMemoryFile("seed", bytes.data(), bytes.size());
        if (kind == SeedKind::Content) {
            // Pages reached twice in the tree are fed once, and each page's content is caught on
            // its own so one bad page loses only itself.
            for (Object page : pagora::qpdf::distinct_pages(pagora::qpdf::engine_pages(pdf))) {
                try {
                    Object contents = page.getKey("/Contents");
                    out.push_back(pagora::qpdf::contents_bytes(contents));
                } catch (const std::exception &) {}
            }
        }
        // For a stream, the type keys live in its dictionary, so d is the stream's dictionary,
        // while add_stream still gets the stream itself.
        for (Object o : pdf.getAllObjects()) {
            try {
                Object d = o.isStream() ? o.getDict() : o;
                if (!d.isDictionary()) continue;
                std::string type = pagora::qpdf::name_of(d.getKey("/Type"));
                std::string subtype = pagora::qpdf::name_of(d.getKey("/Subtype"));
                if (kind == SeedKind::Content && o.isStream() && subtype == "/Form")
                    add_stream(o, out);
                if (kind == SeedKind::CMap && type == "/Font") {
                    add_stream(d.getKey("/ToUnicode"), out);
                    add_stream(d.getKey("/Encoding"), out);
                }
                if (kind == SeedKind::FontProgram && type == "/FontDescriptor")
                    for (const char *key : {"/FontFile", "/FontFile2", "/FontFile3"})
                        add_stream(d.getKey(key), out);
                // The whole font dictionary goes in as text, with its references resolved.
                if (kind == SeedKind::FontDict && type == "/Font")
                    out.push_back(o.unparseResolved());
            } catch (const std::exception &) {}
        }
    } catch (const std::exception &) {}
    // out sits outside the try, so parts gathered before a failure are kept.
    return out;
}

// The strings of a JSON text, unescaped (\uXXXX as UTF-8, surrogates kept
// apart): enough to seed from the cases written as JSON.
std::vector<std::string> json_strings(const std::string &json) {
    // Every quote opens a string, keys included, and a string runs to the next unescaped quote or
    // to the end of the text.
    std::vector<std::string> out;
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '"') continue;
        std::string s;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            char c = json[i];
            // A backslash that ends the text is kept as it is.
            if (c != '\\' || i + 1 >= json.size()) {
                s.push_back(c);
                continue;
            }
            char e = json[++i];
            if (e == 'n')
                s.push_back('\n');
            else if (e == 't')
                s.push_back('\t');
            else if (e == 'r')
                s.push_back('\r');
            else if (e == 'u' && i + 4 < json.size()) {
                unsigned cp = unsigned(std::strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                if (cp < 0x80) {
                    s.push_back(char(cp));
                } else if (cp < 0x800) {
                    s.push_back(char(0xC0 | (cp >> 6)));
                    s.push_back(char(0x80 | (cp & 0x3F)));
                } else {
                    s.push_back(char(0xE0 | (cp >> 12)));
                    s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
                    s.push_back(char(0x80 | (cp & 0x3F)));
                }
            } else {
                s.push_back(e);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Files of a folder are sorted, so the seed order, and with it a seeded run, repeats across
// machines.
void collect(const fs::path &path, SeedKind kind, size_t max_len, std::vector<std::string> &out) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::vector<fs::path> files;
        for (auto &entry : fs::recursive_directory_iterator(path, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (auto &file : files) collect(file, kind, max_len, out);
        return;
    }
    std::string bytes = read_file(path);
    std::vector<std::string> parts;
    // A file is taken as a PDF only when it begins with "%PDF".
    bool pdf = bytes.rfind("%PDF", 0) == 0;
    // Targets that read text get nothing from a PDF, not even its raw bytes.
    if (kind == SeedKind::Text && pdf) return;
    if (kind == SeedKind::Text && path.extension() == ".json")
        parts = json_strings(bytes);
    else if (kind != SeedKind::Raw && kind != SeedKind::Text && pdf)
        parts = pdf_parts(bytes, kind);
    else
        parts.push_back(std::move(bytes));
    for (auto &part : parts) {
        // Every seed, whole or part, is cut to max_len, the same bound that mutation keeps.
        if (part.size() > max_len) part.resize(max_len);
        out.push_back(std::move(part));
    }
}

// ---- mutation ------------------------------------------------------------------------------

// Tokens and numbers that the parsers of this package treat specially, one
// a line.
constexpr std::string_view kTextTokens = R"([
]
<<
>>
(
)
<
>
{
}
/
%
q
Q
BT
ET
Tj
TJ
Tf
cm
Do
BI
ID
EI
begincodespacerange
endcodespacerange
begincidrange
endcidrange
begincidchar
endcidchar
beginbfrange
endbfrange
beginbfchar
endbfchar
usecmap
dup
put
def
readonly
16#
36#
8#
/Encoding
StandardEncoding
eexec
/FontBBox
/FirstChar
/Widths
/Differences
/W
/DW
/Subtype
/Type0
/Type3
/FontMatrix
NaN
<div>
</div>
<p>
</p>
<br>
<span style='
<!--
-->
<script>
&amp;
&#x10FFFF;
:
;
@font-face
@media
/*
*/
!important
inherit
#fff
rgb(
em
pt
px
::before
:nth-child(
*
+
~
,
OTTO
true
ttcf
name
)";
// Numbers at and beyond the edges of the integer and floating-point ranges, for step 8 to drop in
// place of digits.
constexpr std::string_view kNumberLines = R"(-9223372036854775808
9223372036854775807
2147483647
-2147483648
4294967295
65535
1e308
-1e308
1e39
0.0
-0
0
-1
256
999999999
)";

// Empty lines are skipped, and a last line without a newline would be dropped; both raw strings
// end with a newline, so none of their lines is lost.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        if (end > start) out.emplace_back(text.substr(start, end - start));
    return out;
}

// Tokens no raw string holds: white space, escapes and binary offsets.
std::vector<std::string> tokens() {
    // The list holds the lines of kTextTokens, then the listed white space, escapes and binary
    // values; the explicit lengths keep the zero bytes.
    std::vector<std::string> out = lines_of(kTextTokens);
    for (std::string_view t :
         {std::string_view(" "), std::string_view("\n"), std::string_view("\\"),
          std::string_view("CFF "), std::string_view("\x01\x00\x04\x04", 4),
          std::string_view("\xff\xff\xff\xff", 4), std::string_view("\x00\x00\x00\x00", 4),
          std::string_view("\x80\x00\x00\x00", 4), std::string_view("\x1d\x7f\xff\xff\xff", 5),
          std::string_view("\x1e\xff", 2)})
        out.emplace_back(t);
    return out;
}

// All choices come from one seeded generator, so a seed and the same pool repeat the same inputs.
class Mutator {
public:
    Mutator(uint64_t seed, size_t max_len)
        : rng_(seed), max_len_(max_len), tokens_(tokens()), numbers_(lines_of(kNumberLines)) {}

    // One to eight steps are applied, then the result is cut to max_len.
    std::string mutate(const std::string &base, const std::vector<std::string> &pool) {
        std::string s = base;
        int steps = 1 + int(below(8));
        for (int k = 0; k < steps; ++k) step(s, pool);
        if (s.size() > max_len_) s.resize(max_len_);
        return s;
    }

    // n of 0 returns 0, since a distribution from 0 to n − 1 would wrap to the largest size_t.
    size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

private:
    void step(std::string &s, const std::vector<std::string> &pool) {
        // at is drawn before the step is chosen and lies in 0..size, so inserting at the end is
        // possible.
        size_t at = below(s.size() + 1);
        switch (below(9)) {
            case 0:  // flip a bit
                if (!s.empty()) s[below(s.size())] ^= char(1 << below(8));
                break;
            case 1:  // set a byte
                if (!s.empty()) s[below(s.size())] = char(below(256));
                break;
            case 2:  // insert random bytes
                s.insert(at, std::string(1 + below(8), '\0'));
                for (size_t i = 0; i < 8 && at + i < s.size(); ++i) s[at + i] = char(below(256));
                break;
            case 3: {  // delete a range
                if (s.empty()) break;
                size_t from = below(s.size());
                // At most 64 bytes are removed, never past the end.
                s.erase(from, 1 + below(std::min<size_t>(64, s.size() - from)));
                break;
            }
            case 4:
            case 5: {  // insert a token
                s.insert(at, tokens_[below(tokens_.size())]);
                break;
            }
            case 6: {  // repeat a short range many times: deep nesting, long runs
                if (s.empty()) break;
                size_t from = below(s.size());
                std::string piece = s.substr(from, 1 + below(8));
                // 1 to 8192 copies; building stops once the run reaches max_len, though the last
                // piece may pass it.
                size_t times = size_t(1) << below(14);
                std::string run;
                for (size_t i = 0; i < times && run.size() < max_len_; ++i) run += piece;
                s.insert(from, run);
                break;
            }
            case 7: {  // splice a piece of another seed
                // The pool is never empty, because main adds an empty seed when no path gave one.
                const std::string &other = pool[below(pool.size())];
                if (other.empty()) break;
                size_t from = below(other.size());
                s.insert(at, other.substr(from, 1 + below(256)));
                break;
            }
            case 8: {  // change a number's digits
                // The search starts at a random offset. The run of digits and dots from the first
                // digit found is replaced, so "12.5" counts as one number.
                size_t digit = s.find_first_of("0123456789", below(s.size() + 1));
                if (digit == std::string::npos) break;
                const std::string &t = numbers_[below(numbers_.size())];
                size_t end = s.find_first_not_of("0123456789.", digit);
                s.replace(digit, (end == std::string::npos ? s.size() : end) - digit, t);
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    size_t max_len_;
    std::vector<std::string> tokens_, numbers_;
};

}  // namespace

int main(int argc, char **argv) {
    double seconds = 0;
    uint64_t seed = 1;
    size_t max_len = 256 * 1024;
    unsigned timeout = 20;
    std::vector<fs::path> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A flag without a value ends the process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seconds")
            seconds = std::stod(value());
        else if (a == "--seed")
            seed = std::stoull(value());
        else if (a == "--max-len")
            max_len = std::stoul(value());
        else if (a == "--timeout")
            timeout = unsigned(std::stoul(value()));
        else
            paths.emplace_back(a);
    }
    // The target is named after the executable, which gives the crash-file name and the summary
    // line.
    std::string target = fs::path(argv[0]).filename().string();
    install_handlers(target);

    std::vector<std::string> pool;
    // Every path is read with the seed kind the linked target declares.
    for (auto &path : paths) collect(path, pagora_fuzz_seed_kind, max_len, pool);
    // Equal seeds once.
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    // An empty seed keeps at least one run and gives below a nonzero size.
    if (pool.empty()) pool.emplace_back();

    auto start = std::chrono::steady_clock::now();
    // Every distinct seed runs once before any mutation. With the default of 0 seconds, the loop
    // below never runs.
    for (auto &input : pool) run_one(input, timeout);
    size_t runs = pool.size();
    Mutator mutator(seed, max_len);
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The clock started before the seed runs, so they count against the time limit.
    while (elapsed() < seconds) {
        std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool);
        run_one(input, timeout);
        ++runs;
    }
    // Reached only when no input faulted, since a fault ends the process in the handlers.
    std::cout << target << ": " << pool.size() << " seeds, " << runs << " runs in "
              << int(elapsed()) << " s (seed " << seed << "), no fault\n";
    return 0;
}
