// The fixture of a device handler suite: one snmpsim peer for the whole suite, serving the
// communities `Suite::Scenarios()` gives, and every test switch on while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/switches.h"
#include "support/snmp_peers.h"

namespace jov::test_support {

template <class Suite>
class SnmpsimSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new SnmpsimPeer;
        started_ = peer_->Start(Suite::Scenarios());
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << peer_->Error() << peer_->Log();
        SwitchOff({});
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Every test switch on but `off` (none when empty).
    static void SwitchOff(std::optional<TestSwitch> off) {
        TAgentConfig config;
        config.EnabledTests.fill(true);
        if (off) config.EnabledTests[static_cast<size_t>(*off)] = false;
        SetConfig(config);
    }

    static inline SnmpsimPeer* peer_ = nullptr;
    static inline bool started_ = false;
};

}  // namespace jov::test_support
