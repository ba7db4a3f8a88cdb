#pragma once
// The diagnostic log: "relumina.log" in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state, subfolder "relumina"). Opened on first use; a log that cannot be opened is
// silently dropped. One writer behind a mutex, so lines of several threads never interleave.
#include <string>
#include <string_view>

namespace KQLog {

// "[STATUS]  " followed by the text.
void Status(std::string_view text);
// "[NOTICE]   [ " time " ] " followed by the text.
void Notice(std::string_view text);

// Per-call notices (bitmap resizes, cyclic pixel reads) are only written when verbose logging is
// on; off by default, so pixel loops and resizes stay cheap and the log does not flood.
bool Verbose();
void SetVerbose(bool on);

// The file the log writes to (empty when no folder could be determined).
std::string FilePath();

} // namespace KQLog
