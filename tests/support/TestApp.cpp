/*
 * Sets up the program for a test in its own temporary folder and takes it down again. The
 * constructor writes the settings file before it makes the session and starts the application, and
 * the log is read back from the data folder on disk.
 */
#include "tests/support/TestApp.h"
#include "core/DataFolder.h"

#include "app/Application.h"
#include "core/Log.h"
#include "resources/EmbeddedResources.h"
#include "ui/App.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harklet::test {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "harklet-test-XXXXXX").string();
    // mkdtemp replaces the Xs in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        std::abort();
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

TestApp::TestApp(TestAppOptions options)
{
    if (options.settings) {
        std::ofstream out(settingsFile(), std::ios::binary);
        out << *options.settings;
    }
    session_ = std::make_unique<platform::HeadlessSession>(platform::DeviceOptions{
        .displayWidth = options.displayWidth,
        .displayHeight = options.displayHeight,
        .dataFolder = folder_.path() / "data",
        .settingsFile = settingsFile(),
        .dataFolderOnDevice = std::u16string(DATA_FOLDER),
    });
    session_->device().setCloseHandler([] { exitApplication(); });
    if (options.start)
        start();
}

TestApp::~TestApp()
{
    // The window goes first, then the session runs what that queued while session_ and folder_
    // still exist.
    exitApplication();
    session_->runUntilIdle();
}

bool TestApp::start()
{
    started_ = startApplication(&resources::embedded(), platform::SW_SHOW);
    session_->runUntilIdle();
    return started_;
}

std::string TestApp::log() const
{
    flushLog();
    std::ifstream in(folder_.path() / "data" / "log.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TestApp::newLog()
{
    std::string text = log();
    // substr throws when its start lies past the end, so the mark is clamped to the text's length.
    std::string fresh = text.substr(std::min(logMark_, text.size()));
    logMark_ = text.size();
    return fresh;
}

platform::Rect TestApp::clientRect() const
{
    platform::Rect r;
    platform::getClientRect(app.mainWindow, r);
    return r;
}

} // namespace harklet::test
