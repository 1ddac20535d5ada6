#include "screens/SmsScreen.h"

#include "core/Log.h"
#include "core/Settings.h"
#include "core/TextConversion.h"
#include "platform/messages/MessageLoop.h"
#include "platform/sms/Sms.h"
#include "ui/Drawing.h"
#include "ui/SoftKeyBar.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace harklet {

using namespace platform;

namespace {

constexpr uint32_t SMS_SERVICE_SETTING_BYTES = 1024;
constexpr std::u16string_view OUTBOX_FILE = u"\\Application Data\\Harklet\\outbox.txt";

constexpr int32_t BANNER_PICTURE = 113;
constexpr int32_t LOUDSPEAKERS_PICTURE = 142;
constexpr int32_t BOX_PICTURE = 143;

constexpr const char16_t* PROMPT = u"Enter a number to send the\r\nsong details and a link to\r\nmore information:";
constexpr int32_t PROMPT_LEFT = 30;
constexpr int32_t PROMPT_RIGHT = 230;
constexpr int32_t PROMPT_GAP = 5;
constexpr int32_t PROMPT_HEIGHT = 100;
// On the narrow layout the picture's lower part lies under the soft-key bar.
constexpr int32_t NARROW_PICTURE_RISE = 62;
// The box image stands this far left of and above the digits.
constexpr int32_t BOX_FRAME_LEFT = 10;
constexpr int32_t BOX_FRAME_TOP = 5;

// The typed number's length when it is only the country code.
constexpr size_t PREFIX_LENGTH = 2;

// One digit group of the box: the characters of the number it shows (it is
// drawn once the number reaches the first of them), where it is drawn from the
// box's left edge, and the length below which the caret may follow it.
struct DigitGroup {
    size_t first;
    size_t last;
    int32_t left;
    int32_t right;
    size_t caretBelow;
};
constexpr std::array<DigitGroup, 3> GROUPS{{
    {2, 4, 0, 30, 5},
    {5, 7, 40, 70, 8},
    {8, 11, 80, 125, 13},
}};

constexpr uint32_t REDRAW = RDW_INVALIDATE | RDW_INTERNALPAINT;
constexpr uint32_t REDRAW_NOW = RDW_INVALIDATE | RDW_INTERNALPAINT | RDW_UPDATENOW;

} // namespace

void useSmsSettings()
{
    platform::setSmsDelivery(readTextSetting(u"smsService", SMS_SERVICE_SETTING_BYTES), std::u16string(OUTBOX_FILE));
}

SmsScreen::SmsScreen(Instance instance, Window* window)
    : Screen(instance, window), bannerImage(loadImageResource(instance, BANNER_PICTURE)),
      pictureImage(loadImageResource(instance, LOUDSPEAKERS_PICTURE)),
      boxImage(loadImageResource(instance, BOX_PICTURE)), numberFont(createFontIndirect(screenFont())),
      bannerSize(sizeOf(bannerImage.get())), pictureSize(sizeOf(pictureImage.get())), boxSize(sizeOf(boxImage.get()))
{
}

SmsScreen::~SmsScreen() = default;

void SmsScreen::setTag(TagPointer newTag) { tag = std::move(newTag); }

void SmsScreen::onShow()
{
    app.softKeyBar->setLeft(LABEL_BACK);
    app.softKeyBar->setRight(LABEL_SHARE_ID);
    setTimer(window, CARET_TIMER, CARET_MILLISECONDS);
}

void SmsScreen::onHide() { killTimer(window, CARET_TIMER); }

void SmsScreen::onTimer(uint32_t id, int32_t param)
{
    caretVisible = !caretVisible;
    redrawWindow(window, nullptr, nullptr, REDRAW_NOW);
}

void SmsScreen::paint(PaintStruct& ps, const Rect& rc)
{
    DeviceContext& dc = *app.backBufferDc;
    eraseRect(dc, rc);
    drawImage(dc, bannerImage.get(), centred(rc.right, bannerSize.width), 0);

    int32_t barHeight = app.softKeyBar->height();
    bool narrow = rc.right <= NARROW_LAYOUT_THRESHOLD;
    int32_t pictureTop =
        narrow ? rc.bottom - barHeight - NARROW_PICTURE_RISE : rc.bottom - barHeight - pictureSize.height;
    drawImage(dc, pictureImage.get(), rc.right - pictureSize.width, pictureTop);

    // The number's font from the first paint on, so that the prompt never
    // shows in whatever font the screen before left selected.
    dc.selectFont(numberFont.get());
    dc.setBkColor(WHITE);
    Rect prompt{rc.left + PROMPT_LEFT, rc.top + bannerSize.height + PROMPT_GAP, rc.left + PROMPT_RIGHT, 0};
    prompt.bottom = prompt.top + PROMPT_HEIGHT;
    dc.drawText(PROMPT, prompt, DT_LEFT | DT_TOP);

    int32_t boxTop = narrow ? rc.top + bannerSize.height + 100 : rc.top + bannerSize.height + 75;
    int32_t boxLeft = narrow ? rc.left + 60 : rc.left + 30;
    int32_t boxBottom = rc.bottom - barHeight;
    drawImage(dc, boxImage.get(), boxLeft - BOX_FRAME_LEFT, boxTop - BOX_FRAME_TOP);
    size_t length = phoneNumber.size();
    for (const DigitGroup& group : GROUPS) {
        if (length < group.first)
            continue;
        std::u16string text;
        if (length > group.first)
            text = phoneNumber.substr(group.first, std::min(length, group.last + 1) - group.first);
        if (caretVisible && length < group.caretBelow)
            text += u'|';
        Rect place{boxLeft + group.left, boxTop, boxLeft + group.right, boxBottom};
        dc.drawText(text, place, DT_LEFT | DT_TOP);
    }

    app.softKeyBar->paint(dc);
    copyBackBuffer(ps, rc);
}

int32_t SmsScreen::onKey(uint32_t key, int32_t keyData)
{
    switch (key) {
    case VK_BACK:
    case VK_CLEAR:
    case VK_ESCAPE:
    case VK_LEFT:
    case VK_DELETE:
        if (phoneNumber.size() > PREFIX_LENGTH)
            phoneNumber.pop_back();
        else
            goBack();
        break;
    case VK_F1: goBack(); break;
    case VK_F2:
        if (tag) {
            // A tag's SMS text always converts, an empty one to an empty message.
            std::u16string message = toWide(tag->smsMessage);
            sendSms(phoneNumber, message);
        }
        break;
    case VK_OEM_PERIOD:
        // The phone's keypad has no separate zero beside the period.
        if (phoneNumber.size() < MAX_NUMBER_LENGTH)
            phoneNumber += u'0';
        break;
    default:
        if (key >= VK_0 && key <= VK_0 + 9 && phoneNumber.size() < MAX_NUMBER_LENGTH)
            phoneNumber += char16_t(u'0' + (key - VK_0));
        break;
    }
    redrawWindow(window, nullptr, nullptr, REDRAW);
    return 0;
}

void SmsScreen::goBack() { switchScreen(popHistory()); }

size_t SmsScreen::sendableUnits(std::u16string_view message)
{
    if (message.size() <= MAX_MESSAGE_UNITS)
        return message.size();
    size_t units = MAX_MESSAGE_UNITS;
    // The 160th unit opening a surrogate pair would go without its other half.
    char16_t last = message[units - 1];
    if (last >= 0xD800 && last <= 0xDBFF)
        --units;
    return units;
}

bool SmsScreen::isLoggedRefusal(uint32_t result)
{
    constexpr uint32_t NOT_SENT_STATUS = 0x02000003;
    return result == SMS_E_TOO_MUCH_DATA || result == SMS_E_INVALID_DATA ||
           (result >= 0x82000100 && result <= 0x8200010F) || (result >= 0x82000200 && result <= 0x8200020D) ||
           result == NOT_SENT_STATUS;
}

void SmsScreen::sendSms(const std::u16string& number, const std::u16string& message)
{
    if (number.size() < MIN_SEND_LENGTH)
        return;

    size_t units = sendableUnits(message);
    std::string data;
    data.reserve(units * 2);
    for (size_t i = 0; i < units; ++i) {
        data += char(message[i] & 0xFF);
        data += char(message[i] >> 8);
    }
    SmsAddress destination{SMSAT_INTERNATIONAL, number};
    TextProviderSpecificData providerData;
    providerData.messageOptions = PS_MESSAGE_OPTION_NONE;
    providerData.messageClass = PS_MESSAGE_CLASS1;
    providerData.replaceOption = PSRO_NONE;

    SmsHandle handle = nullptr;
    SmsEvent messageAvailable = nullptr;
    bool sent = false;
    useSmsSettings();
    uint32_t opened = smsOpen(SMS_TEXT_PROTOCOL, SMS_MODE_SEND, &handle, &messageAvailable);
    if (opened == SMS_OK) {
        uint32_t result =
            smsSendMessage(handle, nullptr, &destination, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                           uint32_t(data.size()), &providerData, sizeof providerData, SMSDE_OPTIMAL,
                           SMS_OPTION_DELIVERY_NONE, nullptr);
        if (isLoggedRefusal(result))
            writeLog("SMS Error\r\n");
        sent = result == SMS_OK;
        smsClose(handle);
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "SmsScreen::sendSms: SmsOpen failed (0x%08X): %s\r\n", unsigned(opened),
                      smsResultText(opened).c_str());
        writeLog(line);
    }
    // Back to the song; the 6 that led here stays on the history.
    if (sent) {
        switchScreen(RESULT_SCREEN);
        return;
    }
    // A message that did not go must not look sent. The message screen leads
    // only to the menu, so the way back to the song is dropped from the history.
    popHistory();
    switchScreen(SEND_FAILED_SCREEN);
}

} // namespace harklet
