// Writes pictures of the program's screens, as the headless display shows
// them, into a folder: the main menu, the about section, a song on the result
// screen and the list of stored songs, which the README shows, and with --all
// every other state of the splash, menu, help and message screens, for
// reviewing them by eye.
//
//     harklet_screenshots docs
//     harklet_screenshots /tmp/screens --all [--display 480x640]
#include "tests/support/TestApp.h"

#include "screens/ResultScreen.h"
#include "tags/Tag.h"
#include "ui/Screen.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace harklet;
using namespace harklet::test;

namespace {

// Failure is reported and returned rather than ending the program, so one unwritable picture does
// not stop the others.
bool write(TestApp& phone, const std::filesystem::path& folder, const char* name)
{
    std::filesystem::path file = folder / name;
    if (!phone.session().snapshot(file)) {
        std::fprintf(stderr, "harklet_screenshots: cannot write %s\n", file.c_str());
        return false;
    }
    std::printf("%s\n", file.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: harklet_screenshots FOLDER [--all] [--display WxH]\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    bool all = false;
    TestAppOptions options;
    // The value of --display is consumed by the ++i inside the condition. "--display 480x640" sets
    // width 480 and height 640; "--display 480" matches one number only and ends in the error
    // below, which then names "480". With no value after it, the error names "--display" itself.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0)
            all = true;
        else if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc &&
                 std::sscanf(argv[++i], "%dx%d", &options.displayWidth, &options.displayHeight) == 2)
            continue;
        else {
            std::fprintf(stderr, "harklet_screenshots: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Missing parent folders are made too, and a folder that already exists is no error.
    std::filesystem::create_directories(folder);

    TestApp phone(options);
    bool ok = true;
    // Taken before the clock moves, while the splash is still up.
    if (all)
        ok &= write(phone, folder, "splash.png");
    phone.advance(3000);
    ok &= write(phone, folder, "main-menu.png");
    if (all) {
        phone.pressKey(platform::VK_UP);
        ok &= write(phone, folder, "main-menu-exit.png");
        // Undoes the Up, so that the two Downs that follow start from the same entry with and
        // without --all.
        phone.pressKey(platform::VK_DOWN);
    }

    phone.pressKey(platform::VK_DOWN);
    phone.pressKey(platform::VK_DOWN);
    phone.pressKey(platform::VK_RETURN);
    if (all) {
        ok &= write(phone, folder, "help-list.png");
        // Each round opens a section, returns to the list with Escape and moves one entry down.
        // After three rounds the highlight is on the about entry, which the other branch reaches
        // with a single Up.
        for (int section = 0; section < 3; ++section) {
            phone.pressKey(platform::VK_RETURN);
            std::string name = "help-" + std::to_string(section) + ".png";
            ok &= write(phone, folder, name.c_str());
            phone.pressKey(platform::VK_ESCAPE);
            phone.pressKey(platform::VK_DOWN);
        }
    } else {
        phone.pressKey(platform::VK_UP);
    }
    phone.pressKey(platform::VK_RETURN);
    ok &= write(phone, folder, "help-about.png");

    if (all) {
        // The first Escape leaves the about section, the second the help list.
        phone.pressKey(platform::VK_ESCAPE);
        phone.pressKey(platform::VK_ESCAPE);
        // Switched to directly, so no upload has to fail; running until idle lets the screen paint
        // before the snapshot.
        switchScreen(SEND_FAILED_SCREEN);
        phone.runUntilIdle();
        ok &= write(phone, folder, "message.png");
    }

    // A song as an identification leaves it: stored, then shown.
    std::ifstream artFile(HARKLET_RESULT_ART, std::ios::binary);
    std::vector<uint8_t> art{std::istreambuf_iterator<char>(artFile), std::istreambuf_iterator<char>()};
    auto tag = std::make_shared<Tag>();
    tag->album = u"Night Drive";
    tag->artist = u"The Example Band";
    tag->trackTitle = u"Lights Over the Harbour";
    tag->wallpaperUrl = "http://127.0.0.1:8642/wallpaper/1.jpg";
    tag->ringerUrl = "http://127.0.0.1:8642/ringer/1.ogg";
    tag->smsMessage = "Lights Over the Harbour by The Example Band";
    tag->recommendUrl = "http://127.0.0.1:8642/recommend/1";
    tag->fullSongUrl = "http://127.0.0.1:8642/song/1";
    // The tag only borrows these bytes, so the vector must stay alive and unchanged until save has
    // run.
    tag->albumArt = art.data();
    tag->albumArtSize = static_cast<int32_t>(art.size());
    tag->save();
    // The result screen is given this shared tag, and the vector is destroyed before phone at the
    // end of main. Clearing pointer and size keeps the tag from pointing into freed memory.
    tag->albumArt = nullptr;
    tag->albumArtSize = 0;
    switchScreen(RESULT_SCREEN);
    // The cast is unchecked and relies on this table entry holding a ResultScreen.
    static_cast<ResultScreen&>(*app.screens[RESULT_SCREEN]).setTag(tag);
    phone.runUntilIdle();
    ok &= write(phone, folder, "result.png");
    // Comes after the save above, so that the list has a stored song to show.
    switchScreen(HISTORY_SCREEN);
    phone.runUntilIdle();
    ok &= write(phone, folder, "history.png");
    // Any picture that failed gives 1; wrong arguments have already returned 2.
    return ok ? 0 : 1;
}
