// The signed-in user's profile and photo for the settings window.
//
// Both answer only for the account record the caller holds while it is the
// stored record of the current sign-in (no sign-out pending, same
// sessionID), checked before and after their requests. Nothing is cached or
// written: each call reads the stored record and tokens again and, for the
// photo, asks the service again. "session.lock" is held only while the tokens
// are read or renewed; the photo's requests run after it is released.
#pragma once

#include <optional>
#include <stop_token>

#include "platform/base/bytes.h"
#include "sync/account/account_mount.h"
#include "sync/account/account_profile.h"
#include "sync/account/account_services.h"
#include "sync/foundation/settings.h"

namespace vantrel {

// The profile the sign-in service returned with the current tokens. Asks the
// session for the tokens with the profile required (stored tokens without
// one are renewed first) and the account check as validation. Throws
// SyncError::signInRequired when `account` is not the current sign-in (before
// or after), the errors of Session::tokens, and SyncError::invalidResponse
// "The sign-in service did not return an account profile." when the tokens
// still carry none.
AccountProfile accountProfile(const AccountMount& account, const Settings& settings,
                              const AccountServices& services, std::stop_token stop);

// The user's photo as the service or the picture address sends it, bytes
// unchanged; none when the user has neither a service photo nor a picture
// address.
//
// Asks "<avatar base>/" (avatarBaseURL) with the bearer token for the summary
// {"personal": {"revision"?: UUID, "hasImage": bool}}; then, with an image,
// "<avatar base>/me/variants/<revision, lower case>/128.webp" with the bearer
// token, else `profile.pictureURL` without any Authorization field. Each
// request runs on a session made for this call (5 s without traffic, 8 s in
// all, no redirects, no cookies).
//
// Throws, besides the account check's SyncError::signInRequired and the
// errors of Session::tokens, SyncError::invalidResponse with:
// - "Vantrel could not load your profile photo." for a summary answer other
//   than 200 (its DecodingError for a body that is not a summary);
// - "Invalid profile photo revision." for an image announced without revision;
// - "Invalid profile photo URL." for a picture address that is not https
//   (exactly, case-sensitive) with a host and without user or password;
// - "Your profile photo is unavailable." for an image answer other than 200
//   with a media type starting with "image/".
// Transfer failures are thrown as URLError; a stop requested before the last
// check throws CancellationError.
std::optional<Bytes> profilePicture(const AccountMount& account, const AccountProfile& profile,
                                    const Settings& settings, const AccountServices& services,
                                    std::stop_token stop);

}  // namespace vantrel
