// Keeping a fake service's state in a folder between runs of the executable.
//
// What is kept is what a client may hold on to across a restart of the
// service: accounts and memberships, bearer and refresh tokens, the sign-in
// page's user and profiles, every workspace with its items, content versions,
// change log and share links, the idempotency records, and the history's
// identity, so that cursors handed out before the restart stay valid. What
// lives only as long as one run is not kept: page tokens and frozen
// snapshots (their requests then get page_expired), upload sessions,
// one-time sign-in codes, faults and switches.
//
// The record is one JSON file ("state.json") replaced atomically, so a run
// stopped while saving leaves the previous record whole.
#pragma once

#include <filesystem>

#include "testing/fake_service/fake_state.h"

namespace vantrel::fake {

// The record's file in `folder`.
std::filesystem::path stateFile(const std::filesystem::path& folder);

// Writes what `state` keeps (above) to `folder`'s record, creating the folder
// (0700) when missing. Throws POSIXError or std::filesystem::filesystem_error
// when it cannot be written.
void saveState(FakeState& state, const std::filesystem::path& folder);

// Reads `folder`'s record into `state`, which must be new (no users, no
// workspaces). False, with `state` untouched, when there is no record.
// Throws std::runtime_error naming the file for a record that cannot be read
// or decoded.
bool loadState(FakeState& state, const std::filesystem::path& folder);

}  // namespace vantrel::fake
