// Code-space ranges of the predefined CJK CMaps, so that strings shown with
// them split into codes of the right byte lengths.
#pragma once

#include "form_scrub/fonts.h"

#include <optional>
#include <string>
#include <vector>

namespace pagora::form_scrub::cmaps {

// The code-space ranges of a predefined CMap named without its slash
// ("GBK-EUC-H"); nullopt for a name we do not know.
std::optional<std::vector<CodeRange>> code_space(const std::string &name);

}  // namespace pagora::form_scrub::cmaps
