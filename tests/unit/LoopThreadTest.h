#pragma once
#include <gtest/gtest.h>

#include "UnitSupport.h"
#include "service/ServiceHost.h"

// A fixture with the host as its loop thread finds it before the loop starts, on the test's
// own thread (see unitsupport::InitHostOnLoopThread); the timer is disarmed afterwards.
class LoopThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { unitsupport::InitHostOnLoopThread(); }
    void TearDown() override
    {
        g_host.DisarmTimer();
        g_host.m_hJobGate = NULL;
    }
};
