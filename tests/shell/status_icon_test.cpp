// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>

#include <QColor>
#include <QImage>

#include "shell/StatusIcon.h"

namespace zarnith {
namespace {

struct Look {
    const char* name;
    bool running;
    bool connected;
    double red, green, blue;
};

const Look looks[] = {
    {"stopped", false, false, 0.70, 0.28, 0.32},
    {"running", true, false, 0.72, 0.48, 0.22},
    {"connected", false, true, 0.25, 0.62, 0.35},
    {"connected and running", true, true, 0.25, 0.62, 0.35},
};

// Where a point (in points, origin top-left, as the image is stored) lies relative to an oval
// given with its origin at the bottom-left: below 1 inside, above 1 outside.
double ovalDistance(double x, double y, double left, double bottom, double width, double height) {
    const double top = StatusIcon::sizeInPoints - bottom - height;
    const double dx = (x - (left + width / 2)) / (width / 2);
    const double dy = (y - (top + height / 2)) / (height / 2);
    return dx * dx + dy * dy;
}

// The colour of the pixel whose centre is nearest to the point (x, y) in points.
QColor pixelAt(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(x * StatusIcon::pixelRatio), static_cast<int>(y * StatusIcon::pixelRatio));
}

void expectColor(const QColor& actual, double red, double green, double blue, double alpha = 1.0) {
    constexpr double tolerance = 1.5 / 255;
    EXPECT_NEAR(actual.redF(), red, tolerance);
    EXPECT_NEAR(actual.greenF(), green, tolerance);
    EXPECT_NEAR(actual.blueF(), blue, tolerance);
    EXPECT_NEAR(actual.alphaF(), alpha, tolerance);
}

TEST(StatusIcon, IsEighteenPointsAtTwoPixelsPerPoint) {
    const QImage image = StatusIcon::make(false, false);
    EXPECT_EQ(image.size(), QSize(36, 36));
    EXPECT_EQ(image.devicePixelRatio(), 2.0);
    EXPECT_TRUE(image.hasAlphaChannel());
}

TEST(StatusIcon, EveryLookHasTheSameShape) {
    const QImage reference = StatusIcon::make(false, false);
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const QImage image = StatusIcon::make(look.running, look.connected);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ASSERT_EQ(qAlpha(image.pixel(x, y)), qAlpha(reference.pixel(x, y))) << x << "," << y;
    }
}

TEST(StatusIcon, IsTransparentOutsideTheBodyAndOpaqueWithinIt) {
    const QImage image = StatusIcon::make(true, false);
    const double halfPixel = 0.5 / StatusIcon::pixelRatio;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double px = (x + 0.5) / StatusIcon::pixelRatio;
            const double py = (y + 0.5) / StatusIcon::pixelRatio;
            // The body oval grown and shrunk by a pixel's reach leaves the antialiased rim in between.
            const bool isOutside = ovalDistance(px, py, 2 - halfPixel * 2, 2.5 - halfPixel * 2, 14 + halfPixel * 4,
                                                13 + halfPixel * 4) > 1;
            const bool isInside = ovalDistance(px, py, 2 + halfPixel * 2, 2.5 + halfPixel * 2, 14 - halfPixel * 4,
                                               13 - halfPixel * 4) < 1;
            const int alpha = qAlpha(image.pixel(x, y));
            if (isOutside) {
                ASSERT_EQ(alpha, 0) << x << "," << y;
            }
            if (isInside) {
                ASSERT_EQ(alpha, 255) << x << "," << y;
                ++opaque;
            }
        }
    }
    EXPECT_GT(opaque, 400);  // the body covers most of the image
}

TEST(StatusIcon, ColoursFollowTheLook) {
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const QImage image = StatusIcon::make(look.running, look.connected);
        // Lower left of the body: the base colour alone.
        expectColor(pixelAt(image, 5, 12), look.red, look.green, look.blue);
        // Upper left: the highlight, 45 % of the way to white.
        expectColor(pixelAt(image, 6.5, 7), look.red + 0.45 * (1 - look.red), look.green + 0.45 * (1 - look.green),
                    look.blue + 0.45 * (1 - look.blue));
        // Right of the centre: dark grey at 55 % over the base.
        expectColor(pixelAt(image, 10.8, 8.6), 0.55 * 0.1 + 0.45 * look.red, 0.55 * 0.1 + 0.45 * look.green,
                    0.55 * 0.1 + 0.45 * look.blue);
        // The highlight sits in the upper half: the same spot mirrored down is plain body.
        expectColor(pixelAt(image, 6.5, 11), look.red, look.green, look.blue);
    }
}

TEST(StatusIcon, EachCallDrawsAFreshImage) {
    QImage first = StatusIcon::make(false, false);
    first.fill(Qt::black);
    EXPECT_EQ(qAlpha(StatusIcon::make(false, false).pixel(0, 0)), 0);
}

}  // namespace
}  // namespace zarnith
