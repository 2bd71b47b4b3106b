// Where the findings go: the caller's results file and the desktop clipboard.
#pragma once

#include <string>
#include <string_view>

namespace orvel::barcode {

// Appends the text to the file in one write (created with mode 0666 less the umask when it is
// missing), so blocks from several processes do not interleave. False when it cannot.
bool AppendToFile(const char* path, std::string_view text);

// Puts the text on the clipboard of a Qt host (the process has Qt's GUI library and an
// application object: libbarcode_qtclipboard.so, when it was built, from this library's folder),
// else on the desktop clipboard with wl-copy (a Wayland session: WAYLAND_DISPLAY set)
// or xclip (an X session: DISPLAY set), whichever is installed in a folder of PATH. The helper
// runs with a fixed argument vector, no shell, the text on its standard input and its output
// sent to /dev/null; it gets at most a few seconds. False, having done nothing, without a
// session or a helper.
bool CopyToClipboard(std::string_view text);

}  // namespace orvel::barcode
