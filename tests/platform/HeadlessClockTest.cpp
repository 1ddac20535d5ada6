// The headless clock against real work: it jumps from deadline to deadline
// while nothing real is awaited, and follows real time while something is.
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/device/RealWork.h"
#include "platform/messages/MessageLoop.h"
#include "platform/window/Window.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

int64_t realMillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int32_t quietProc(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    if (message == WM_PAINT) {
        PaintStruct ps;
        beginPaint(window, ps);
        endPaint(window, ps);
    }
    return 0;
}

class HeadlessClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WindowClass c;
        c.procedure = quietProc;
        c.className = std::u16string(u"CLOCK");
        ASSERT_TRUE(registerClass(c));
        window = createWindowEx(0, u"CLOCK", u"Clock", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(window);
        session.runUntilIdle();
    }

    // Fetches messages as the program's loop does, until this many timer ticks.
    void takeTicks(int ticks)
    {
        Message m;
        while (ticks > 0 && session.device().getMessage(m))
            if (m.message == WM_TIMER)
                --ticks;
            else
                dispatchMessage(m);
    }

    harklet::test::TempFolder folder;
    HeadlessSession session{DeviceOptions{.dataFolder = folder.path(), .settingsFile = folder.path() / "s.reg"}};
    Window* window = nullptr;
};

TEST_F(HeadlessClockTest, WithoutRealWorkTheClockJumpsToEachDeadline)
{
    setTimer(window, 1, 3600 * 1000);
    auto start = Clock::now();
    takeTicks(3);
    EXPECT_EQ(session.device().now(), 3 * 3600 * 1000);
    EXPECT_LT(realMillisecondsSince(start), 10000);
}

TEST_F(HeadlessClockTest, WhileRealWorkIsInFlightTheClockRunsNoFasterThanRealTime)
{
    setTimer(window, 1, 20);
    RealWork upload;
    EXPECT_EQ(session.backend().realWorkInFlight(), 1);
    auto start = Clock::now();
    int64_t before = session.device().now();
    takeTicks(10);
    int64_t passed = session.device().now() - before;
    EXPECT_GE(passed, 200);
    EXPECT_GE(realMillisecondsSince(start), passed);
}

TEST_F(HeadlessClockTest, SleepTakesRealTimeOnlyWhileRealWorkIsInFlight)
{
    auto start = Clock::now();
    session.device().sleep(60000);
    EXPECT_EQ(session.device().now(), 60000);
    EXPECT_LT(realMillisecondsSince(start), 10000);
    {
        RealWork capture;
        start = Clock::now();
        session.device().sleep(50);
        EXPECT_GE(realMillisecondsSince(start), 50);
    }
    EXPECT_EQ(session.device().now(), 60050);
}

TEST_F(HeadlessClockTest, WhenTheWorkEndsTheClockJumpsAgain)
{
    setTimer(window, 1, 3600 * 1000);
    std::optional<RealWork> work;
    work.emplace();
    auto ending = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        work.reset();
    });
    auto start = Clock::now();
    takeTicks(1);
    ending.get();
    EXPECT_EQ(session.device().now(), 3600 * 1000);
    EXPECT_LT(realMillisecondsSince(start), 10000);
    EXPECT_EQ(session.backend().realWorkInFlight(), 0);
}

TEST_F(HeadlessClockTest, APostDuringRealWorkArrivesAtOnceWithTheClockAtRealTime)
{
    setTimer(window, 1, 3600 * 1000);
    RealWork upload;
    auto posting = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        postMessage(window, WM_USER, 7, 0);
    });
    auto start = Clock::now();
    Message m;
    ASSERT_TRUE(session.device().getMessage(m));
    posting.get();
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_LE(session.device().now(), realMillisecondsSince(start));
}

TEST(RealWorkTest, WorkThatOutlivesItsDeviceTellsNoLaterDevice)
{
    harklet::test::TempFolder folder;
    DeviceOptions options{.dataFolder = folder.path(), .settingsFile = folder.path() / "s.reg"};
    std::optional<RealWork> work;
    {
        HeadlessSession first(options);
        work.emplace();
        EXPECT_EQ(first.backend().realWorkInFlight(), 1);
    }
    HeadlessSession second(options);
    work.reset();
    EXPECT_EQ(second.backend().realWorkInFlight(), 0);
    RealWork later;
    EXPECT_EQ(second.backend().realWorkInFlight(), 1);
}

} // namespace
