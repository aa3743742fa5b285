// Small text rules of the window: trimming what the page sends and the shape of a language code.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::ui {

// Strips Unicode white space (ASCII blanks and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string TrimSpace(std::string_view text);

// "^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$": "en", "pt-BR", "zh-Hant-TW"; not "EN", "Hindi", "en-".
bool IsLanguageCode(std::string_view code);

}  // namespace varnolt::ui
