// A fixture for handler tests that are not about the switches: every test and action switch
// is on while a test runs, and the process-wide settings are back to their defaults after it.
#pragma once

#include <gtest/gtest.h>

#include "config/config.h"

namespace jovtest {

class AllSwitchesOn : public ::testing::Test {
protected:
    void SetUp() override {
        jov::TAgentConfig config;
        config.EnabledTests.fill(true);
        config.EnabledActions.fill(true);
        jov::SetConfig(config);
    }
    void TearDown() override { jov::SetConfig(jov::TAgentConfig{}); }
};

}  // namespace jovtest
