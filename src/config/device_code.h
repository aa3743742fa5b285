// The device code people read: "ZORV-" and three groups of four upper-case hex digits, a pure
// function of the machine identity (never stored).
#pragma once

#include <string>
#include <string_view>

namespace varnolt::config {

std::string DeviceCode(std::string_view machine_id);

}  // namespace varnolt::config
