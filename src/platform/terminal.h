// What the process's standard streams are attached to.
#pragma once

namespace varnolt::platform {

bool StderrIsTerminal();

}  // namespace varnolt::platform
