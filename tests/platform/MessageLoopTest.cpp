// The window thread's loop as the program relies on it: order of fetching,
// merged paints, synchronous paints and destruction, timers on the virtual clock.
#include "platform/messages/MessageLoop.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/threads/Threads.h"
#include "platform/window/Window.h"
#include "tests/support/TestApp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform;

namespace {

struct Seen {
    uint32_t message;
    uint32_t wParam;
    int32_t lParam;
    int64_t at;
};
std::vector<Seen> seen;
bool paintValidates = true;

int32_t recordingProc(Window* window, uint32_t message, uint32_t wParam, int32_t lParam)
{
    seen.push_back({message, wParam, lParam, Device::current().now()});
    if (message == WM_PAINT && paintValidates) {
        PaintStruct ps;
        beginPaint(window, ps);
        endPaint(window, ps);
    }
    return 0;
}

class MessageLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.clear();
        WindowClass c;
        c.procedure = recordingProc;
        c.className = std::u16string(u"TEST");
        ASSERT_TRUE(registerClass(c));
        window = createWindowEx(0, u"TEST", u"Test", WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(window);
        session.runUntilIdle();
        seen.clear();
    }

    std::vector<uint32_t> messages() const
    {
        std::vector<uint32_t> out;
        for (auto& s : seen)
            out.push_back(s.message);
        return out;
    }

    harklet::test::TempFolder folder;
    HeadlessSession session{DeviceOptions{.dataFolder = folder.path(), .settingsFile = folder.path() / "s.reg"}};
    Window* window = nullptr;
};

TEST_F(MessageLoopTest, PostedFirstThenInputThenPaintThenTimer)
{
    setTimer(window, 7, 10);
    session.backend().advanceClock(10);
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    session.backend().inject(InputEvent{InputEvent::Kind::KEY_UP, VK_RETURN});
    postMessage(window, WM_USER, 1, 0);
    postMessage(window, WM_USER, 2, 0);
    session.runUntilIdle();
    EXPECT_EQ(messages(), (std::vector<uint32_t>{WM_USER, WM_USER, WM_KEYUP, WM_PAINT, WM_TIMER}));
    EXPECT_EQ(seen[0].wParam, 1u);
    EXPECT_EQ(seen[1].wParam, 2u);
}

TEST_F(MessageLoopTest, RedrawsMergeIntoOnePaintAndUpdateNowPaintsAtOnce)
{
    for (int i = 0; i < 5; ++i)
        redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT);
    EXPECT_TRUE(seen.empty()) << "a plain redraw paints later, from the loop";
    session.runUntilIdle();
    EXPECT_EQ(messages(), std::vector<uint32_t>{WM_PAINT});

    seen.clear();
    redrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW);
    EXPECT_EQ(messages(), std::vector<uint32_t>{WM_PAINT}) << "the update-now flag paints before returning";
    session.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u) << "the synchronous paint validated the window";
}

TEST_F(MessageLoopTest, DestroyWindowDeliversDestroyBeforeReturning)
{
    postMessage(window, WM_USER, 0, 0);
    ASSERT_TRUE(destroyWindow(window));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, WM_DESTROY);
    seen.clear();
    session.runUntilIdle();
    EXPECT_TRUE(seen.empty()) << "messages for a destroyed window are dropped";
    Rect r;
    EXPECT_FALSE(getClientRect(window, r));
}

TEST_F(MessageLoopTest, TimersRepeatUntilKilledAndAreReArmedBySettingTheSameId)
{
    setTimer(window, 1, 3000);
    session.advance(2999);
    EXPECT_TRUE(seen.empty());
    session.advance(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, 1u);
    EXPECT_EQ(seen[0].at, 3000);
    session.advance(3000);
    EXPECT_EQ(seen.size(), 2u) << "a timer repeats";

    setTimer(window, 1, 3000); // re-armed: counts from now
    session.advance(2000);
    setTimer(window, 1, 3000);
    session.advance(2000);
    EXPECT_EQ(seen.size(), 2u);
    session.advance(1000);
    EXPECT_EQ(seen.size(), 3u);

    killTimer(window, 1);
    session.advance(10000);
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MessageLoopTest, ALateTimerFiresOnceThenCountsFromNow)
{
    setTimer(window, 5, 100);
    session.backend().advanceClock(1000);
    session.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    session.advance(99);
    EXPECT_EQ(seen.size(), 1u);
    session.advance(1);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MessageLoopTest, SleepOnTheWindowThreadAdvancesTheVirtualClock)
{
    int64_t before = Device::current().now();
    platform::sleep(100);
    EXPECT_EQ(Device::current().now(), before + 100);
}

TEST_F(MessageLoopTest, PostsFromOtherThreadsArriveInOrderAndWakeTheLoop)
{
    std::thread worker([&] {
        for (uint32_t i = 0; i < 100; ++i)
            postMessage(window, WM_USER, i, 0);
    });
    ASSERT_TRUE(session.runUntil([&] { return seen.size() == 100; }));
    worker.join();
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i].wParam, i);
}

TEST_F(MessageLoopTest, QuitEndsTheLoopOnceNoPostedMessageIsLeft)
{
    postQuitMessage(0);
    postMessage(window, WM_USER, 0, 0);
    EXPECT_FALSE(session.runUntilIdle());
    EXPECT_EQ(messages(), std::vector<uint32_t>{WM_USER});
    EXPECT_TRUE(session.quitReceived());
    EXPECT_EQ(session.exitCode(), 0);
}

TEST_F(MessageLoopTest, TapsArriveInClientCoordinatesAsSixteenBitHalves)
{
    Rect r;
    getWindowRect(window, r);
    EXPECT_EQ(r, (Rect{0, 26, 240, 320})) << "the window sits below the status bar";
    session.tap(window, 119, 247);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, WM_LBUTTONUP);
    EXPECT_EQ(loWord(uint32_t(seen[0].lParam)), 119u);
    EXPECT_EQ(hiWord(uint32_t(seen[0].lParam)), 247u);
}

TEST_F(MessageLoopTest, TurningTheDisplaySwapsItsSidesAndTellsTheWindow)
{
    session.backend().inject(InputEvent{InputEvent::Kind::ROTATE});
    session.runUntilIdle();
    EXPECT_EQ(Device::current().displayWidth(), 320);
    EXPECT_EQ(Device::current().displayHeight(), 240);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].message, WM_SETTINGCHANGE);
    EXPECT_EQ(seen[0].wParam, SETTINGCHANGE_RESET);
}

} // namespace
