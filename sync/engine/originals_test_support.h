// Fixtures of the transfer and upload tests: the engine fixture with the
// fake's transfer routes, and the process-wide storage transport pointed at
// the fake's storage host (loopback, trusting the fake's authority).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/engine/engine_test_support.h"
#include "sync/engine/storage_transport.h"
#include "testing/fake_service/fake_transfer_routes.h"
#include "testing/fake_service/fake_transfers.h"

namespace vantrel::testing {

// A file's bytes that differ at every offset modulo 251.
inline std::string patternedBytes(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

class TransferEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    fake::addTransferRoutes(service_);
    useFakeStorage();
    files_ = root_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    StorageTransport::setShared(nullptr);
    EngineTest::TearDown();
  }

  // Points the process-wide storage transport at the fake.
  void useFakeStorage() const {
    StorageTransport::setShared(std::make_shared<const StorageTransport>(StorageTransport::Options{
        .extraCertificateAuthorities = service_.certificateAuthorityFile(),
        .loopbackRoutes = {{std::string(fake::hostName(FakeHost::storage)), service_.port()}}}));
  }

  // Runs `change` on the fake's transfer state with the state locked.
  template <class Change>
  void withTransfers(Change&& change) {
    const fake::LockedState state = service_.state();
    change(fake::transfers(*state));
  }
  void addStorageFault(fake::StorageFault fault) {
    withTransfers([&](fake::TransferState& transfer) { transfer.addStorageFault(std::move(fault)); });
  }

  // A file of the workspace holding `bytes`, added by another user.
  Item addFileWith(const std::string& parent, const std::string& name, const std::string& bytes) {
    return service_.state()->addFile(kWorkspaceA, parent, name, bytes);
  }

  std::vector<loopback::RecordedRequest> storageRequests(const std::string& method) const {
    return service_.requests(FakeHost::storage, method, ".*");
  }

  // A local file under the fixture's folder.
  fs::path localFile(const std::string& name, const std::string& bytes) const {
    const fs::path path = files_ / name;
    writeText(path, bytes);
    return path;
  }

  // Storage requests that carried credentials meant for the API.
  std::size_t credentialLeaks() {
    const fake::LockedState state = service_.state();
    return fake::transfers(*state).credentialLeaks.size();
  }

  fs::path files_;
};

}  // namespace vantrel::testing
