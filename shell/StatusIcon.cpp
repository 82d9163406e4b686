// SPDX-License-Identifier: Apache-2.0
#include "shell/StatusIcon.h"

#include <QPainter>
#include <QRectF>

namespace zarnith::StatusIcon {
namespace {

// The shapes are laid out with the origin at the bottom-left and y growing upwards; QPainter's
// origin is the top-left, so each rectangle is flipped vertically.
QRectF fromBottomLeft(qreal x, qreal y, qreal width, qreal height) {
    // For example, y 2.5 and height 13 give a top of 18 - 2.5 - 13 = 2.5.
    return {x, sizeInPoints - y - height, width, height};
}

QColor blendedTowardsWhite(const QColor& color, qreal fraction) {
    // Each channel moves `fraction` of its distance towards 1.0: a channel of 0.25 blended by 0.45
    // becomes 0.25 + 0.45 * 0.75 = 0.5875.
    const auto blend = [fraction](float channel) { return channel + fraction * (1.0 - channel); };
    return QColor::fromRgbF(static_cast<float>(blend(color.redF())), static_cast<float>(blend(color.greenF())),
                            static_cast<float>(blend(color.blueF())));
}

}  // namespace

QColor baseColor(bool running, bool connected) {
    if (connected)
        return QColor::fromRgbF(0.25f, 0.62f, 0.35f);
    if (running)
        return QColor::fromRgbF(0.72f, 0.48f, 0.22f);
    return QColor::fromRgbF(0.70f, 0.28f, 0.32f);
}

QImage make(bool running, bool connected) {
    // 18 points at ratio 2 gives 36 pixels. With the ratio set on the image, the painter's
    // coordinates below are in points.
    const int pixels = static_cast<int>(sizeInPoints * pixelRatio);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    // Cleared first, so everything outside the shapes stays transparent.
    image.fill(Qt::transparent);

    const QColor base = baseColor(running, connected);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    painter.setBrush(base);
    painter.drawEllipse(fromBottomLeft(2, 2.5, 14, 13));

    // A lighter oval in the upper left of the body: its top is 18 - 9 - 4 = 5 points.
    painter.setBrush(blendedTowardsWhite(base, 0.45));
    painter.drawEllipse(fromBottomLeft(5, 9, 6, 4));

    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // A dark fill at 55% opacity, so the body colour still shows through where this oval overlaps
    // it.
    painter.setBrush(QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.55f));
    painter.drawEllipse(fromBottomLeft(8, 6, 5.6, 6.8));
    return image;
}

}  // namespace zarnith::StatusIcon
