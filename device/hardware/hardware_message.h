// Messages the hardware layer writes for a developer watching the scanner (the register dump at
// scan start, the line period, the page end, the front-end read-back). They bypass the trace
// level: whenever the trace sink is enabled at all they go there, as they are, and never to the
// process's standard output, which applications use for image data. Nothing is formatted when
// the sink is off.
#pragma once

namespace orvel::device {

bool hardwareMessagesEnabled();
// `format` carries its own line feed.
void hardwareMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvel::device
