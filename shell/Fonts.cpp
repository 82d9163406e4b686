// SPDX-License-Identifier: Apache-2.0
#include "shell/Fonts.h"

#include <QFontDatabase>

namespace zarnith::Fonts {

QFont largeTitle(QFont base) {
    // About twice the body size, as large titles usually are.
    if (base.pointSizeF() > 0)
        base.setPointSizeF(base.pointSizeF() * 2.0);
    else
        base.setPixelSize(base.pixelSize() * 2);
    base.setBold(true);
    return base;
}

QFont headline(QFont base) {
    base.setBold(true);
    return base;
}

QFont monospacedBody(QFont base) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0)
        fixed.setPointSizeF(base.pointSizeF());
    return fixed;
}

}  // namespace zarnith::Fonts
