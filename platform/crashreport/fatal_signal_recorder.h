// The crash side of crash reporting: handlers for the fatal signals that
// write one crash record per crashing process into the spool folder.
//
// A handler runs on an alternate signal stack, so that a stack overflow is
// recorded too: the installing thread's, and that of every thread the task
// primitives make afterwards (see platform/base/thread_start.h); threads made
// otherwise (by a library) run their handlers on their own stacks and uses only async-signal-safe calls: it writes
// "<spool>/<time>-<pid>.partial" (0600), renames it to ".crash" when
// complete, then hands the signal on to the disposition that was in place
// before (default: the process ends as it would have without the recorder).
// When several threads crash at once, the first one records and the others
// wait briefly for it before they hand on their signal.
//
// A record is text, one "key value" line each, and ends with a copy of the
// process's memory map (see crash_record.h for the reading side):
//   VANTREL-CRASH 1
//   release / environment / distribution / kernel <text>
//   time <unix seconds>, signal <n>, code <si_code>, address <0x...>,
//   pc <0x...> (where the architecture gives it), thread <tid>,
//   threadname <name>, frame <0x...> (innermost first, repeated)
//   maps
//   <the lines of /proc/self/maps>
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::crashreport {

struct RecordHeader {
  std::string release;
  std::string environment;
  std::string distribution;
};

// The signals recorded: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS.
//
// Installs the handlers for the life of the process and returns true; a
// second call returns false and changes nothing (the first spool folder and
// header stay). Also returns false, installing nothing, when the folder's
// path is too long for the handler's fixed buffers. Line breaks in the
// header's values are written as spaces. The folder must exist; a record that
// cannot be written there is lost without notice. Thread-safe.
bool installFatalSignalRecorder(const std::filesystem::path& spoolDirectory, const RecordHeader& header);

}  // namespace vantrel::crashreport
