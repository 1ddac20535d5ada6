/*
 * Paints the recording screen through the back buffer and puts such a screen into the app's table,
 * which owns it.
 */
#include "tests/app/RecordingScreen.h"

#include "ui/SoftKeyBar.h"

namespace harklet::test {

void RecordingScreen::paint(platform::PaintStruct& ps, const platform::Rect& rc)
{
    calls.push_back("paint");
    eraseRect(*app.backBufferDc, rc);
    if (drawsSoftKeys)
        app.softKeyBar->paint(*app.backBufferDc);
    ps.hdc->bitBlt(0, 0, rc.right - rc.left, rc.bottom - rc.top, *app.backBufferDc, 0, 0);
}

RecordingScreen* installRecordingScreen(ScreenId id)
{
    auto screen = std::make_unique<RecordingScreen>(app.instance, app.mainWindow);
    RecordingScreen* raw = screen.get();
    // Switching to an id that is already current does nothing, and the old screen would be
    // replaced while it is showing.
    switchScreen(NO_SCREEN);
    app.screens[size_t(id)] = std::move(screen);
    switchScreen(id);
    raw->calls.clear();
    return raw;
}

} // namespace harklet::test
