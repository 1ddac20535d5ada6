// The drawing conventions every screen follows: images copied whole and
// unscaled through the image surface, centring by halves that truncate toward
// zero, one font description, and the back buffer copied to the window in one step.
#pragma once

#include "platform/drawing/Bitmap.h"
#include "platform/drawing/DeviceContext.h"
#include "platform/drawing/Font.h"
#include "platform/window/Window.h"

namespace harklet {

constexpr platform::Color WHITE = platform::rgb(255, 255, 255);
constexpr platform::Color HIGHLIGHT = platform::rgb(255, 252, 0);

// Selects the image into App.imageDc and copies it whole to (x, y) of target;
// a missing image draws nothing.
void drawImage(platform::DeviceContext& target, platform::Bitmap* image, int32_t x, int32_t y);
// The last step of a paint: the back buffer's top-left part, as large as rc,
// copied to the paint structure's device context.
void copyBackBuffer(const platform::PaintStruct& ps, const platform::Rect& rc);
// The x (or y) that centres an extent in a container: each half truncated on its own.
constexpr int32_t centred(int32_t container, int32_t extent) { return container / 2 - extent / 2; }
// The screens' font: the default size (0) or the given height, normal weight,
// ClearType quality, variable-pitch Swiss family, no face name.
platform::LogFont screenFont(int32_t height = 0);

} // namespace harklet
