// Which class each screen id has. An id without a class leaves its entry empty.
#include "app/ScreenTable.h"
#include "screens/HelpScreen.h"
#include "screens/HistoryScreen.h"
#include "screens/ListeningScreen.h"
#include "screens/MainMenuScreen.h"
#include "screens/MessageScreen.h"
#include "screens/ResultScreen.h"
#include "screens/SendingScreen.h"
#include "screens/SmsScreen.h"
#include "screens/SplashScreen.h"

namespace harklet {

std::unique_ptr<Screen> createScreen(ScreenId id, platform::Instance instance, platform::Window* window)
{
    switch (id) {
    case SPLASH_SCREEN: return std::make_unique<SplashScreen>(instance, window);
    case MAIN_MENU_SCREEN: return std::make_unique<MainMenuScreen>(instance, window);
    case HELP_SCREEN: return std::make_unique<HelpScreen>(instance, window);
    case LISTENING_SCREEN: return std::make_unique<ListeningScreen>(instance, window);
    case SENDING_SCREEN: return std::make_unique<SendingScreen>(instance, window);
    case RESULT_SCREEN: return std::make_unique<ResultScreen>(instance, window);
    case SMS_SCREEN: return std::make_unique<SmsScreen>(instance, window);
    case HISTORY_SCREEN: return std::make_unique<HistoryScreen>(instance, window);
    // The two failure screens are two objects of one class.
    case SEND_FAILED_SCREEN:
    case RECORD_FAILED_SCREEN: return std::make_unique<MessageScreen>(instance, window);
    default: return nullptr;
    }
}

} // namespace harklet
