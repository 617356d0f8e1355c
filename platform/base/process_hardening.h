// Hardening of a process that holds secrets (tokens): the daemon and the
// application.
#pragma once

namespace vantrel {

// Makes this process's memory unreadable to other processes of its user and
// keeps it out of core files: PR_SET_DUMPABLE 0 (no ptrace attach, no
// /proc/<pid>/mem, environ or fd for them; no core file) and RLIMIT_CORE 0.
// Returns false when the system refused either; the process runs on.
// In builds with the address sanitizer the process stays dumpable: its leak
// checker reads the threads through ptrace.
bool protectProcessMemory() noexcept;

}  // namespace vantrel
