// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QColor>
#include <QImage>

// The tray icon's picture: a coloured oval whose colour tells stopped, running and connected apart.
namespace zarnith::StatusIcon {

// Drawn in points, at two pixels per point, so that it stays sharp on high-density screens.
inline constexpr int sizeInPoints = 18;
inline constexpr qreal pixelRatio = 2.0;

// The body colour of each look; `connected` wins over `running`.
QColor baseColor(bool running, bool connected);

// A new 18 x 18 point image (36 x 36 pixels, device-pixel ratio 2) in full colour, transparent
// outside the oval.
QImage make(bool running, bool connected);

}  // namespace zarnith::StatusIcon
