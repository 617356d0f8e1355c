// The reading side of crash records (fatal_signal_recorder.h writes them):
// a record becomes the event that reports it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crashreport/crash_event.h"

namespace vantrel::crashreport {

// The event of one crash record, or none when `record` is not one (no
// "VANTREL-CRASH 1" first line, or no "signal" line). A record cut short is
// read as far as it goes.
//
// The event: level "fatal"; release, environment and distribution from the
// record; the timestamp from "time" (the epoch when it is missing or
// beyond what the system clock holds); one exception whose type is the signal's
// name ("SIGSEGV", or "signal <n>"), whose text describes the fault, whose
// mechanism is "signal", not handled, with meta "signal", "signalName" and
// "code" and data "faultAddress"; its stack trace has one frame per recorded
// address, outermost first, starting at the interrupted instruction when the
// record has "pc" (the handler's own frames are dropped); each frame names the
// mapped file holding its address as `package`, with that file's load
// address. One thread (the crashed one, with its name), and one debug image
// per file that a frame points into. Contexts: "os" with "name" "Linux" and
// the "kernel" release when recorded.
std::optional<Event> eventFromRecord(std::string_view record, std::string eventId);

}  // namespace vantrel::crashreport
