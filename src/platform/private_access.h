// Access lists of the folders the agent keeps to itself on Windows, as SDDL text. They touch nothing,
// so they are compiled and tested on every platform, and the Windows layer builds its folders with them.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::platform {

// Whether text is a SID in its string form ("S-1-5-21-…"): "S-1-" followed by numbers (decimal, or a
// hexadecimal authority "0x…") joined by dashes. Nothing else may be put into an access list's text.
bool IsSidString(std::string_view text);

// A folder private to one account: SYSTEM, the Administrators and that account (a SID string) get
// full access, inherited by every file and folder made in it (OICI), and the access list of the
// folder above is not inherited (P). A sid that is not a SID string is left out: then only SYSTEM and
// the Administrators have access.
std::string PrivateFolderSddl(std::string_view sid);

// The same access for a file already in such a folder, marked as inherited from the folder, as a
// file made there gets it.
std::string PrivateFolderFileSddl(std::string_view sid);

}  // namespace varnolt::platform
