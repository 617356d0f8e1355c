// What each thread that the task primitives make (TaskSet, and what is built
// on it) does first: the crash recorder gives every such thread its own
// alternate signal stack here, so that a stack overflow on any of them is
// still recorded.
#pragma once

namespace vantrel {

// Runs on the new thread before its work; must not throw.
using ThreadStartHook = void (*)() noexcept;

// Sets the hook that every thread made from now on runs (nullptr: none).
// Threads already running are not reached. Thread-safe.
void setThreadStartHook(ThreadStartHook hook) noexcept;

// Runs the hook, if any, on the calling thread.
void runThreadStartHook() noexcept;

}  // namespace vantrel
