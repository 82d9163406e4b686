// SPDX-License-Identifier: Apache-2.0
// The application layer needs a QCoreApplication: the token store and the engine's reports run on
// its event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
