// Text from the service made safe for the places it reaches: a terminal, a
// line-based file, a folder name.
//
// Names come from the service and from other systems: a name may hold
// control characters (a line feed, or ESC starting a sequence that retitles
// the window or worse) or bytes that are not UTF-8. On a terminal they are
// shown quoted as a shell would read them back, the way `ls` shows names on a
// terminal: 'a b' for a name with characters the shell treats specially, and
// each run of control characters or broken bytes as $'\n', $'\033', $'\377'.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::host {

// `text` with each control character (C0, DEL, C1) and each byte that is not
// part of well-formed UTF-8 replaced by `replacement`.
std::string replacingControlCharacters(std::string_view text, char replacement);

// `text` unchanged when it holds nothing a shell or a terminal would treat
// specially; else quoted as described above. Never holds a control character.
std::string quotedForTerminal(std::string_view text);

// `json`, a dump of nlohmann::json (its own line ends kept), with DEL and
// each C1 character escaped as "\u007f", "\u009b", ...: JSON still, read back
// as the same value, and with no control character a terminal acts on (a
// dump escapes C0 only).
std::string escapingJsonControls(std::string_view json);

// `text` for an output that may be a terminal: quotedForTerminal when
// `terminal`, else unchanged (a program reading a pipe gets the exact bytes).
inline std::string forOutput(std::string_view text, bool terminal) {
  return terminal ? quotedForTerminal(text) : std::string(text);
}

}  // namespace vantrel::host
