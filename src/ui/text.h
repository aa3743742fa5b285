// Small text rules of the window: trimming what the page sends and the shape of a language code.
#pragma once

#include <string>
#include <string_view>

#include "src/base/text.h"

namespace varnolt::ui {

// "^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$": "en", "pt-BR", "zh-Hant-TW"; not "EN", "Hindi", "en-".
bool IsLanguageCode(std::string_view code);

}  // namespace varnolt::ui
