// PushRegistry: where a program receives its push credentials and pushes.
//
// A registry hands its delegate the device token of each push type the
// program asked for, tells it when a token stops being valid, and passes on
// incoming pushes. No Linux push transport exists, so the registry of a real
// run (InertPushRegistry) never calls its delegate; tests drive the seam with
// a scripted registry. Should a transport ever be added, it must authenticate
// the pushes' sender before it delivers anything.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/base/bytes.h"

namespace vantrel::push {

enum class PushType {
  fileProvider,  // wakes a File Provider domain
  voIP,          // a type this system never asks for
};

struct PushCredentials {
  Bytes token;  // the device token, as the transport issued it
  PushType type = PushType::fileProvider;
};

// An incoming push: its dictionary as received. A File Provider push names
// its domain's identifier under "domain" (a string).
struct PushPayload {
  nlohmann::json dictionary = nlohmann::json::object();
  PushType type = PushType::fileProvider;
};

class PushRegistry;

// Receives a registry's callbacks. A registry calls its delegate on the
// program's main executor, one call at a time.
class PushRegistryDelegate {
 public:
  virtual ~PushRegistryDelegate() = default;

  // New (or renewed) credentials for `type`.
  virtual void didUpdateCredentials(PushRegistry& registry, const PushCredentials& credentials, PushType type) = 0;
  // The token of `type` is no longer valid.
  virtual void didInvalidateToken(PushRegistry& registry, PushType type) = 0;
  // An incoming push. The delegate must call `completion` exactly once, and
  // may do so before returning.
  virtual void didReceiveIncomingPush(PushRegistry& registry, const PushPayload& payload, PushType type,
                                      std::function<void()> completion) = 0;
};

class PushRegistry {
 public:
  virtual ~PushRegistry() = default;

  // The registry holds its delegate weakly: a delegate that is gone gets no
  // calls. An empty pointer removes the delegate; once setDelegate() returns,
  // no callback starts for the previous one. Thread-safe.
  virtual void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) = 0;

  // The push types whose credentials and pushes the program wants. Asking
  // for a type is what makes a transport issue its credentials. Thread-safe.
  virtual void setDesiredPushTypes(std::set<PushType> types) = 0;
};

// The registry of a real run on Linux: it accepts a delegate and push types
// and never calls the delegate, since no transport delivers pushes.
class InertPushRegistry final : public PushRegistry {
 public:
  void setDelegate(std::weak_ptr<PushRegistryDelegate>) override {}
  void setDesiredPushTypes(std::set<PushType>) override {}
};

}  // namespace vantrel::push
