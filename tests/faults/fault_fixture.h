// A fault host per test, warmed up by one fresh client, with the checks every
// case ends with: the host still answers a fresh client, its resident memory is
// back within an allowance of where it started, and it holds no more
// descriptors than before.
#pragma once

#include <gtest/gtest.h>

#include "fault_host.h"
#include "fault_peers.h"

namespace fault_peers {

class FaultTest : public ::testing::Test {
 protected:
  explicit FaultTest(fault_host::HostOptions options = {}) : host(options) {}

  void SetUp() override {
    ASSERT_GT(host.port(), 0) << "the host did not start";
    expectFreshClientAnswered(host);
    baselineResidentKiB = host.residentKiB();
    baselinePeakKiB = host.peakResidentKiB();
    baselineDescriptors = host.openDescriptors();
  }

  void TearDown() override { EXPECT_EQ(host.stop(), 0) << "the host did not end cleanly"; }

  void expectHostHealthy() {
    expectFreshClientAnswered(host);
    EXPECT_LE(host.residentKiB(), baselineResidentKiB + residentAllowanceKiB())
        << "resident memory grew from " << baselineResidentKiB << " KiB";
    EXPECT_EQ(host.openDescriptors(), baselineDescriptors);
  }

  // How far the host's peak resident memory rose above where it was at the start.
  long peakGrowthKiB() const { return host.peakResidentKiB() - baselinePeakKiB; }

  fault_host::FaultHost host;
  long baselineResidentKiB = 0;
  long baselinePeakKiB = 0;
  int baselineDescriptors = 0;
};

}  // namespace fault_peers
