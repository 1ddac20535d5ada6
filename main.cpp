// The harklet executable: reads the command line, picks the backend, and runs
// the program's start-up and message loop.
#include "app/Application.h"
#include "core/DataFolder.h"
#include "platform/backends/headless/HeadlessBackend.h"
#include "platform/backends/sdl/SdlBackend.h"
#include "platform/backends/sdl/SdlCapture.h"
#include "platform/device/Device.h"
#include "platform/images/Images.h"
#include "platform/instance/SingleInstance.h"
#include "platform/wavein/CaptureSource.h"
#include "platform/wavein/FileSource.h"
#include "platform/window/Window.h"
#include "resources/EmbeddedResources.h"
#include "ui/App.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// The defaults and limits named here are set separately, in Options and in parse(), so a change
// there needs the same change in this text.
constexpr const char* USAGE = R"(Usage: harklet [OPTION]...
Identifies the song that is playing: records 11 seconds from the microphone,
asks the identification server and shows the song it names.

Options:
  --display WxH      size of the emulated phone display in pixels (default 240x320)
  --zoom N           show every display pixel as N x N desktop pixels (default 2)
  --fullscreen       fill the screen: the display scaled by the largest whole factor
                     that fits, centred on black (a phone's screen; --zoom unused)
  --settings FILE    settings file (default $XDG_CONFIG_HOME/harklet/harklet.reg)
  --data-dir DIR     data folder for the log and the stored songs
                     (default $XDG_DATA_HOME/harklet)
  --headless         run without a window, on an in-memory display and a virtual clock
  --snapshot FILE    with --headless: write the display to FILE (PNG) at the end of
                     --run-for, or when a signal ends the program
  --run-for MS       with --headless: end the program, as its exit item does, after MS
                     milliseconds of the virtual clock (0: right after the first paint)
  --audio-input IN   what the recordings hear (default mic, or none with --headless):
                       mic         the default microphone (none when there is no microphone)
                       mic:NAME    the capture device whose name is or contains NAME
                       monitor     what the desktop plays: the monitor of the sound
                                   server's default output (PulseAudio or PipeWire)
                       monitor:NAME  the monitor whose name is or contains NAME
                       file:PATH   a sound file (WAV, FLAC, Ogg...), played from its start
                                   at real-time pace into each recording, then silence
                       none        no microphone: a recording cannot start
                       list        show the capture devices' and monitors' names and exit
  --help, -h         show this help and exit
  --version          show the version and exit

Keys: F1 and F2 are the soft keys, Escape is the back key, Enter the action key,
the arrows navigate, digits and period type, Backspace and Delete erase,
F12 turns the display. A mouse click or a touch is a tap.
)";

// What the command line asks for. An empty path or audioInput means that nothing was given;
// parse() fills in settings, dataDir and audioInput before it returns, while an empty snapshot
// stays and means none.
struct Options {
    int32_t width = 240;
    int32_t height = 320;
    int32_t zoom = 2;
    platform::WindowMode windowMode = platform::WindowMode::WINDOWED;
    std::filesystem::path settings;
    std::filesystem::path dataDir;
    bool headless = false;
    std::filesystem::path snapshot;
    // Optional because 0 is a valid time, which a plain number could not tell from an option that
    // was not given.
    std::optional<int32_t> runFor;
    std::string audioInput;
};

// The variable counts only when it holds an absolute path. With XDG_CONFIG_HOME=/cfg the result is
// /cfg; with it unset or set to "cfg", it is .config below HOME, or below the current folder when
// HOME is missing or empty.
std::filesystem::path userFolder(const char* variable, const char* fallback)
{
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / fallback;
}

// Status 2 marks a command line that cannot be used, while main returns 1 when the folder or the
// backend fails. It never returns, so callers may use a checked value right after it.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "harklet: %s (see harklet --help)\n", message.c_str());
    std::exit(2);
}

// Takes plain digits only, so signs, blanks and an empty text give nullopt, as do 0 and values
// above max. Nine digits at most keep stoi in range: 999999999 still fits in 32 bits.
std::optional<int32_t> positive(const std::string& text, int32_t max)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int32_t n = std::stoi(text);
    if (n <= 0 || n > max)
        return std::nullopt;
    return n;
}

// Reads the arguments from left to right, so a repeated option takes its last value, and --help or
// --version ends the program as soon as it is reached. Rules between options wait until after the
// loop, which makes their order on the command line irrelevant.
Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Splits "--zoom=3" into "--zoom" and "3". Only the first equals sign separates, so
        // "--settings=a=b" names the file "a=b". hasValue keeps an empty value after the sign
        // apart from no value at all.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Gives the option's value, either the part after the equals sign or the following
        // argument. The second case moves i forward so that the loop does not read the value as an
        // option; call it just once for an option.
        auto next = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                usageError("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::puts("harklet " HARKLET_VERSION);
            std::exit(0);
        } else if (arg == "--display") {
            std::string v = next();
            auto x = v.find('x');
            // "240x320" splits at index 3 into 240 and 320. Without an x both sides are nullopt,
            // and a second x, as in "240x320x2", stays in the height and fails the digits test.
            auto w = x == std::string::npos ? std::nullopt : positive(v.substr(0, x), 4096);
            auto h = x == std::string::npos ? std::nullopt : positive(v.substr(x + 1), 4096);
            // The tests for missing numbers come first, since the comparisons after them read the
            // values.
            if (!w || !h || *w < 120 || *h < 120)
                usageError("bad display size '" + v + "': expected WxH, each 120 to 4096, like 240x320");
            o.width = *w;
            o.height = *h;
        } else if (arg == "--zoom") {
            std::string v = next();
            auto z = positive(v, 16);
            if (!z)
                usageError("bad zoom '" + v + "': expected a whole number from 1 to 16");
            o.zoom = *z;
        } else if (arg == "--settings") {
            o.settings = next();
            if (o.settings.empty())
                usageError("--settings needs a file name");
        } else if (arg == "--data-dir") {
            o.dataDir = next();
            if (o.dataDir.empty())
                usageError("--data-dir needs a folder name");
        } else if (arg == "--fullscreen" && !hasValue) {
            // A switch takes no value: "--fullscreen=yes" misses this branch and ends as an
            // unknown option, and --headless works the same way.
            o.windowMode = platform::WindowMode::FULLSCREEN;
        } else if (arg == "--headless" && !hasValue) {
            o.headless = true;
        } else if (arg == "--snapshot") {
            o.snapshot = next();
        } else if (arg == "--audio-input") {
            o.audioInput = next();
        } else if (arg == "--run-for") {
            std::string v = next();
            // positive() refuses 0, so "0" is matched by itself first; "00" is still refused. The
            // upper bound is 24 hours in milliseconds.
            auto ms = v == "0" ? std::optional<int32_t>(0) : positive(v, 86400000);
            if (!ms || v.size() > 8)
                usageError("bad time '" + v + "': expected milliseconds, 0 to 86400000");
            o.runFor = ms;
        } else {
            // Quotes the argument as typed, because arg may have lost its part after the equals
            // sign.
            usageError("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (!o.snapshot.empty() && !o.headless)
        usageError("--snapshot needs --headless");
    // Tests whether a time was given, not its value, so --run-for 0 needs --headless too.
    if (o.runFor && !o.headless)
        usageError("--run-for needs --headless");
    if (o.windowMode == platform::WindowMode::FULLSCREEN && o.headless)
        usageError("--fullscreen needs a window, not --headless");
    if (o.settings.empty())
        o.settings = userFolder("XDG_CONFIG_HOME", ".config") / "harklet" / "harklet.reg";
    if (o.dataDir.empty())
        o.dataDir = userFolder("XDG_DATA_HOME", ".local/share") / "harklet";
    // Chosen after the loop, when it is known whether --headless came anywhere on the line.
    if (o.audioInput.empty())
        o.audioInput = o.headless ? "none" : "mic";
    return o;
}

// The capture source that --audio-input names; none for "none". Input that
// cannot be used ends the program here, before anything starts.
std::unique_ptr<platform::CaptureSource> captureSource(const std::string& input)
{
    // The recorder's capture rate: the file is converted for it once, at start.
    constexpr uint32_t CAPTURE_RATE = 8000;
    std::string error;
    std::unique_ptr<platform::CaptureSource> source;
    if (input == "none") {
        return nullptr;
    } else if (input == "list") {
        // Called ahead of create() so that the list takes in the monitors.
        platform::SdlCapture::includeMonitors();
        // The source is not recorded from; it is held so that the audio subsystem is up while the
        // names are read. A failure here shows only as an empty list.
        auto audio = platform::SdlCapture::create("", error);
        std::vector<std::string> names = platform::SdlCapture::deviceNames();
        for (const std::string& name : names)
            std::puts(name.c_str());
        // The note goes to stderr, so that stdout carries nothing but device names for a script to
        // read.
        if (names.empty())
            std::fputs("harklet: no capture devices\n", stderr);
        std::exit(0);
    } else if (input == "mic") {
        source = platform::SdlCapture::create("", error);
    } else if (input.starts_with("mic:") && input.size() > 4) {
        // "mic:USB" passes on "USB". A bare "mic:" fails the length test and ends in the usage
        // error, as "monitor:" and "file:" do without a name.
        source = platform::SdlCapture::create(input.substr(4), error);
    } else if (input == "monitor") {
        source = platform::SdlCapture::createMonitor("", error);
    } else if (input.starts_with("monitor:") && input.size() > 8) {
        source = platform::SdlCapture::createMonitor(input.substr(8), error);
    } else if (input.starts_with("file:") && input.size() > 5) {
        // All that follows the first colon is the path, so the path may hold colons itself.
        source = platform::FileSource::load(input.substr(5), CAPTURE_RATE, error);
    } else {
        usageError("bad audio input '" + input +
                   "': expected mic, mic:NAME, monitor, monitor:NAME, file:PATH, none or list");
    }
    // The sources report failure by a null pointer and put the reason in error.
    if (!source) {
        std::fprintf(stderr, "harklet: %s\n", error.c_str());
        std::exit(2);
    }
    return source;
}

// The default microphone on a machine without any: said once, at the start,
// rather than first by the message screen after a recording failed to start.
// While the capture source exists the audio subsystem is up to ask.
void sayWhenNoCaptureDevice(const std::string& input)
{
    // Asked only for the plain default: a named device, a monitor or a file that cannot be used
    // has already ended the program in captureSource.
    if (input == "mic" && platform::SdlCapture::deviceNames().empty())
        std::fputs("harklet: no capture device, so a recording cannot start; --audio-input list shows the "
                   "devices, --audio-input file:PATH listens to a sound file\n",
                   stderr);
}

// SIGINT and SIGTERM end the run the way the menu's exit does. They are taken
// by a thread of their own, so that nothing runs inside a signal handler.
void watchSignals(platform::Device& device)
{
    // The same two signals that main blocks; sigwait needs them blocked in the waiting thread, so
    // both sets must change together.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The set is copied into the thread because this function returns, and its local set ends,
    // while the thread is still waiting.
    std::thread([&device, signals] {
        int received = 0;
        // The loop goes on after the first signal, so a later one is turned into a close request
        // as well.
        while (sigwait(&signals, &received) == 0)
            device.injectInput(platform::InputEvent{platform::InputEvent::Kind::CLOSE});
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    Options options = parse(argc, argv);
    // A reader of the log's echo that has gone away is no reason to end: the
    // failed write is simply lost, and the run ends as it should.
    std::signal(SIGPIPE, SIG_IGN);
    // Comes before the folder is prepared, so a bad audio input or a request for the device list
    // ends the program without touching the data folder.
    std::unique_ptr<platform::CaptureSource> capture = captureSource(options.audioInput);
    // Without a usable data folder there is no log, no stored song and no
    // one-instance rule: better to say so than to run half.
    if (std::string problem = platform::SingleInstance::prepareFolder(options.dataDir); !problem.empty()) {
        std::fprintf(stderr, "harklet: %s (see --data-dir)\n", problem.c_str());
        return 1;
    }

    // Blocked before any thread starts, so that only the watcher receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The new thread in watchSignals inherits this mask, which its sigwait relies on.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<platform::Backend> backend;
    if (options.headless) {
        backend = std::make_unique<platform::HeadlessBackend>();
    } else {
        std::string error;
        backend = platform::SdlBackend::create(options.width, options.height, options.zoom, error, options.windowMode);
        if (!backend) {
            std::fprintf(stderr, "harklet: %s\n", error.c_str());
            return 1;
        }
    }

    // After the backend, so that a run without a display says only that.
    sayWhenNoCaptureDevice(options.audioInput);

    // Takes over the backend, so from here the display is reached through device.
    platform::Device device(std::move(backend),
                            platform::DeviceOptions{.displayWidth = options.width,
                                                    .displayHeight = options.height,
                                                    .dataFolder = options.dataDir,
                                                    .settingsFile = options.settings,
                                                    .dataFolderOnDevice = std::u16string(harklet::DATA_FOLDER)});
    // A snapshot that was asked for and not written is a failed run.
    bool snapshotFailed = false;
    // Shared by the close handler and the --run-for alarm. The picture is written before the exit
    // is asked for, so it shows the display as it stood at that moment. It refers to main's local
    // variables and must not be called once they are gone.
    auto end = [&] {
        if (!options.snapshot.empty() && !platform::writePng(device.display(), options.snapshot)) {
            std::fprintf(stderr, "harklet: cannot write the snapshot '%s'\n", options.snapshot.c_str());
            snapshotFailed = true;
        }
        harklet::exitApplication();
    };
    device.setCloseHandler(end);
    watchSignals(device);
    // Installed before the application starts, so the source is in place for its first recording;
    // capture is empty afterwards.
    platform::setCaptureSource(std::move(capture));

    // A start that does not go through skips the message loop and still gives status 0.
    if (!harklet::startApplication(&resources::embedded(), platform::SW_SHOW))
        return 0;
    // Counted from the end of start-up on the device's clock: with now() at 1200 and --run-for
    // 5000, the end comes at 6200.
    if (options.runFor)
        device.addAlarm(device.now() + *options.runFor, end);
    int32_t result = harklet::runMessageLoop();
    // A microphone is closed while the backend that started SDL is still there.
    platform::setCaptureSource(nullptr);
    // A failed snapshot only replaces a result of 0; any other result of the message loop is
    // passed on as it is.
    return snapshotFailed && result == 0 ? 1 : result;
}
