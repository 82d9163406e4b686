// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QFont>

// The few text styles of the window, derived from the desktop's own font.
namespace zarnith::Fonts {

QFont largeTitle(QFont base);  // the window's title: large and bold
QFont headline(QFont base);    // section labels and the status: bold, body size
QFont monospacedBody(QFont base);

}  // namespace zarnith::Fonts
