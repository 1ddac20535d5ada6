// Sharing a song by SMS: the user types a telephone number under country code
// 1 into the box, in three digit groups with a blinking caret at its end, and
// the right soft key sends the song's SMS text to it through the SMS service.
// A message that went shows the result screen again; one that did not (the
// service could not be opened, or it refused or timed out the message) shows
// the message screen that asks the user to try again. The typed number is
// kept between visits.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/Font.h"
#include "tags/Tag.h"
#include "ui/Screen.h"

#include <string>

namespace harklet {

// Where shared messages go, passed to the SMS service before each share: the
// setting "smsService" as it stands now, and "outbox.txt" in the data folder
// for the messages no modem takes.
void useSmsSettings();

class SmsScreen : public Screen {
public:
    static constexpr uint32_t CARET_TIMER = 6969;
    static constexpr uint32_t CARET_MILLISECONDS = 500;
    // "+1" and 10 digits.
    static constexpr size_t MAX_NUMBER_LENGTH = 12;
    static constexpr size_t MIN_SEND_LENGTH = 12;
    // One message: 160 UTF-16 units.
    static constexpr size_t MAX_MESSAGE_UNITS = 160;
    // A client this wide or narrower has the box further right and lower.
    static constexpr int32_t NARROW_LAYOUT_THRESHOLD = 240;

    SmsScreen(platform::Instance instance, platform::Window* window);
    ~SmsScreen() override;

    // The song whose SMS text the share key sends. Drops the tag held before.
    void setTag(TagPointer newTag);

    void paint(platform::PaintStruct& ps, const platform::Rect& rc) override;
    int32_t onKey(uint32_t key, int32_t keyData) override;
    void onTimer(uint32_t id, int32_t param) override;
    void onShow() override;
    void onHide() override;

    const std::u16string& number() const { return phoneNumber; }
    const TagPointer& currentTag() const { return tag; }

    // The units of the message that one SMS carries: at most 160, and never
    // the first half of a character that needs two.
    static size_t sendableUnits(std::u16string_view message);
    // Whether a send's result is one of the refusals written to the log as
    // "SMS Error"; every other code that is not SMS_OK fails silently.
    static bool isLoggedRefusal(uint32_t result);

private:
    // Sends the message to the number when the number is complete, then
    // shows the result screen again, or the message screen when it failed.
    void sendSms(const std::u16string& number, const std::u16string& message);
    void goBack();

    TagPointer tag;
    bool caretVisible = true;
    platform::BitmapHandle bannerImage;
    platform::BitmapHandle pictureImage;
    platform::BitmapHandle boxImage;
    platform::FontHandle numberFont;
    platform::BitmapSize bannerSize;
    platform::BitmapSize pictureSize;
    platform::BitmapSize boxSize;
    std::u16string phoneNumber = u"+1";
};

} // namespace harklet
