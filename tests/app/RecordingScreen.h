// A screen for tests that records which of its slots were called, placed in
// a table entry that has no screen class of its own.
#pragma once

#include "ui/Screen.h"

#include <string>
#include <vector>

namespace harklet::test {

class RecordingScreen : public Screen {
public:
    using Screen::Screen;
    std::vector<std::string> calls;
    std::vector<uint32_t> keys;
    bool drawsSoftKeys = false;

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override
    {
        calls.push_back("onKey");
        keys.push_back(key);
        return 7;
    }
    void onTimer(uint32_t id, int32_t) override { calls.push_back("onTimer " + std::to_string(id)); }
    void onUserMessage() override { calls.push_back("onUserMessage"); }
    void onShow() override { calls.push_back("onShow"); }
    void onHide() override { calls.push_back("onHide"); }
};

// Puts a recording screen into table entry id (which must have no class) and makes it current.
RecordingScreen* installRecordingScreen(ScreenId id);

} // namespace harklet::test
