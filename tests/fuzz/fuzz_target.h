// One fuzz target: a function over bytes that must never crash, hang or
// trip a sanitizer, whatever the bytes. Each target file defines
// LLVMFuzzerTestOneInput, so that it links with libFuzzer as it is, and
// pagora_fuzz_seed_kind, which tells the standalone driver (driver.cpp)
// what to take from the PDFs it is given as seeds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pagora::fuzz {

enum class SeedKind {
    Raw,          // the seed files as they are
    Content,      // decoded page and form content streams
    CMap,         // decoded /ToUnicode and embedded /Encoding CMaps
    FontProgram,  // decoded /FontFile, /FontFile2 and /FontFile3 programs
    FontDict,     // font dictionaries, written out as PDF text
    Text,         // no PDFs; the strings of a JSON array, other files as they are
};

}  // namespace pagora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern const pagora::fuzz::SeedKind pagora_fuzz_seed_kind;
