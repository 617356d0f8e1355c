// FinderPushRegistrar: keeps one domain's push token registered at the
// service, so that the service can wake the domain instead of its poll.
//
// It is the delegate of the domain's push registry (which calls it on the
// main executor) and:
// - registers every new File Provider token through FinderPushClient: up to
//   four attempts, waiting 1, 2 and 4 seconds (on the clock given) after the
//   first three failures; a forbidden or invalid_token refusal ends the
//   attempts at once; every failure is logged, a cancellation silently ends
//   them;
// - registers the stored token again, with a fresh series, when the network
//   returns (networkReturned, from the domain context's path handler);
// - removes the registration of a token the registry invalidates (one
//   attempt, a failure logged);
// - logs every incoming push for its own domain and completes every push.
// At most one registration or removal runs at a time: starting one stops
// the previous. The token is never logged.
//
// States: no token; registering or idle with a token; invalidated (final:
// no token, no work, no delegate; later tokens are refused).
//
// Thread-safe. The registrar owns its work: invalidate() stops it and the
// destructor joins it, so none of it outlives the registrar. The state's
// mutex is held only to read or change the token and to stop or start work,
// never while work runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/clock.h"
#include "platform/base/task_set.h"
#include "platform/push/push_registry.h"
#include "sync/account/finder_push_client.h"

namespace vantrel {

class FinderPushRegistrar final : public push::PushRegistryDelegate,
                                  public std::enable_shared_from_this<FinderPushRegistrar> {
 public:
  // Makes the registrar for `domain` with `environment` ("development" or
  // "production"), then makes it `registry`'s delegate and asks for File
  // Provider pushes, in that order. `clock` must outlive it.
  static std::shared_ptr<FinderPushRegistrar> make(std::unique_ptr<push::PushRegistry> registry,
                                                   FinderPushClient client, std::string environment,
                                                   std::string domain,
                                                   FinderPushClient::Authorization authorization, Clock& clock);

  struct Passkey {};
  // Use make().
  FinderPushRegistrar(Passkey, std::unique_ptr<push::PushRegistry> registry, FinderPushClient client,
                      std::string environment, std::string domain, FinderPushClient::Authorization authorization,
                      Clock& clock);
  // Stops and joins the work.
  ~FinderPushRegistrar() override;

  // The token's text: each byte as two lower-case hexadecimal digits.
  static std::string tokenText(const Bytes& token);

  // The network returned: registers the stored token again with a fresh
  // series; nothing without a token.
  void networkReturned();

  // Stops for good: refuses tokens from now on, forgets the token, stops the
  // running work, and leaves the registry. The service's registration stays.
  void invalidate();

  // push::PushRegistryDelegate
  void didUpdateCredentials(push::PushRegistry& registry, const push::PushCredentials& credentials,
                            push::PushType type) override;
  void didInvalidateToken(push::PushRegistry& registry, push::PushType type) override;
  void didReceiveIncomingPush(push::PushRegistry& registry, const push::PushPayload& payload, push::PushType type,
                              std::function<void()> completion) override;

 private:
  using Work = std::function<void(std::stop_token)>;

  // Stops the running work and starts `work` in its place. The caller holds
  // `mutex_`.
  void replaceOperation(Work work);
  // The attempts at registering `token`.
  void registerLoop(const std::string& token, std::stop_token stop) const;
  void unregister(const std::string& token, std::stop_token stop) const;

  const std::unique_ptr<push::PushRegistry> registry_;
  const FinderPushClient client_;
  const std::string environment_;  // sent with every registration
  const std::string domain_;       // the domain's identifier; pushes name it under "domain"
  const FinderPushClient::Authorization authorization_;
  Clock& clock_;  // of the waits between attempts

  std::mutex mutex_;
  std::optional<std::string> token_;             // the current token's text
  std::optional<std::stop_source> operation_;    // stops the running registration or removal
  bool invalidated_ = false;
  TaskSet tasks_;  // last: joined before the fields above go
};

}  // namespace vantrel
