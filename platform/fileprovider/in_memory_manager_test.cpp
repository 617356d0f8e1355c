#include "platform/fileprovider/in_memory_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/fileprovider/error.h"

namespace vantrel::fp {
namespace {

using Call = InMemoryManager::Call;
using RecordedCall = InMemoryManager::RecordedCall;

const Domain kAccount{"vantrel-account-00ff", "Vantrel"};
const Domain kLegacy{"tolvo-v1-staging-W", "Design"};

std::vector<std::string> identifiers(Manager& manager) {
  std::vector<std::string> result;
  for (const auto& domain : manager.domains({})) result.push_back(domain.identifier);
  return result;
}

TEST(InMemoryManager, RemovalReportsPreservedFilesOnlyWhenAskedToPreserve) {
  struct Row {
    DomainRemovalMode mode;
    std::optional<std::filesystem::path> dirty;
    std::optional<std::filesystem::path> expected;
  };
  const Row rows[] = {
      {DomainRemovalMode::preserveDirtyUserData, "/tmp/kept", "/tmp/kept"},
      {DomainRemovalMode::preserveDirtyUserData, std::nullopt, std::nullopt},
      {DomainRemovalMode::removeAll, "/tmp/kept", std::nullopt},
  };
  for (const auto& row : rows) {
    InMemoryManager manager;
    manager.registerDomain(kAccount);
    manager.registerDomain(kLegacy);
    manager.setPreservedLocation(kLegacy.identifier, row.dirty);

    EXPECT_EQ(manager.removeDomain(kLegacy, row.mode, {}), row.expected);
    EXPECT_EQ(identifiers(manager), std::vector<std::string>{kAccount.identifier});
    EXPECT_EQ(manager.calls().front(), (RecordedCall{Call::removeDomain, kLegacy, row.mode}));

    // The dirty files went with the domain: registering it again starts clean.
    manager.registerDomain(kLegacy);
    EXPECT_EQ(manager.removeDomain(kLegacy, DomainRemovalMode::preserveDirtyUserData, {}),
              std::nullopt);
  }
}

TEST(InMemoryManager, DomainsAreKeyedByIdentifierAlone) {
  InMemoryManager manager;
  manager.registerDomain(kAccount);
  manager.registerDomain(kLegacy);
  manager.registerDomain(Domain{kAccount.identifier, "Renamed", false, true, true});
  const std::vector<Domain> expected{Domain{kAccount.identifier, "Renamed", false, true, true},
                                     kLegacy};
  EXPECT_EQ(manager.domains({}), expected);  // replaced in place, order kept

  // Another display name still names the same domain.
  manager.removeDomain(Domain{kAccount.identifier, "Other"}, DomainRemovalMode::removeAll, {});
  EXPECT_EQ(identifiers(manager), std::vector<std::string>{kLegacy.identifier});

  // A domain that is not registered: nothing changes, nothing to report.
  EXPECT_EQ(manager.removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, {}),
            std::nullopt);
  EXPECT_EQ(identifiers(manager), std::vector<std::string>{kLegacy.identifier});
}

TEST(InMemoryManager, ManagerForADomainSharesTheSystem) {
  InMemoryManager system;
  const Domain disabled{kAccount.identifier, "Vantrel", false};
  system.registerDomain(disabled);

  EXPECT_EQ(system.managerFor(kLegacy, {}), nullptr);

  const auto manager = system.managerFor(kAccount, {});
  ASSERT_NE(manager, nullptr);
  // Bound to the registered domain, with the system's flags.
  EXPECT_EQ(dynamic_cast<InMemoryManager&>(*manager).boundDomain(), disabled);
  EXPECT_FALSE(system.boundDomain().has_value());

  manager->removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, {});
  EXPECT_TRUE(system.domains({}).empty());
  const std::vector<RecordedCall> expected{
      {Call::managerFor, kLegacy, std::nullopt},
      {Call::managerFor, kAccount, std::nullopt},
      {Call::removeDomain, kAccount, DomainRemovalMode::preserveDirtyUserData},
      {Call::domains, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(system.calls(), expected);
}

TEST(InMemoryManager, InjectedFailuresAndCancellationThrowWithoutEffect) {
  const std::vector<std::function<void(Manager&, std::stop_token)>> calls{
      [](Manager& m, std::stop_token stop) { m.domains(stop); },
      [](Manager& m, std::stop_token stop) {
        m.removeDomain(kAccount, DomainRemovalMode::preserveDirtyUserData, stop);
      },
      [](Manager& m, std::stop_token stop) { m.managerFor(kAccount, stop); },
  };
  const Call kinds[] = {Call::domains, Call::removeDomain, Call::managerFor};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    InMemoryManager manager;
    manager.registerDomain(kAccount);

    manager.setFailure(kinds[i], std::make_exception_ptr(Error(Error::notAuthenticated)));
    try {
      calls[i](manager, {});
      ADD_FAILURE() << "the injected failure was not thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), Error::notAuthenticated);
    }

    std::stop_source stopped;
    stopped.request_stop();
    manager.setFailure(kinds[i], nullptr);
    EXPECT_THROW(calls[i](manager, stopped.get_token()), CancellationError);

    EXPECT_EQ(manager.calls().size(), 2u);  // both attempts were recorded
    EXPECT_EQ(manager.calls().back().call, kinds[i]);
    calls[i](manager, {});  // cleared: the call works again
    EXPECT_EQ(identifiers(manager).size(), kinds[i] == Call::removeDomain ? 0u : 1u);
  }
}

TEST(InMemoryManager, ConcurrentCallsKeepOneConsistentState) {
  InMemoryManager system;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    system.registerDomain(Domain{"d" + std::to_string(i), "D"});
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&system, t] {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          const Domain domain{"d" + std::to_string(i), "D"};
          auto manager = system.managerFor(domain, {});
          ASSERT_NE(manager, nullptr);
          manager->removeDomain(domain, DomainRemovalMode::removeAll, {});
          system.domains({});
        }
      });
    }
  }
  EXPECT_TRUE(system.domains({}).empty());
  EXPECT_EQ(system.calls().size(), 3u * kThreads * kPerThread + 1);
}

}  // namespace
}  // namespace vantrel::fp
