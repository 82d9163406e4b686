// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QWidget>

namespace zarnith {

class AppState;
class SettingsView;

// The one application window around the settings view, 920 x 620: the log view takes what the
// rest leaves, and only where the fonts leave it less than a few lines does the window grow.
// Closing it only hides it.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize contentSize{920, 620};
    static constexpr QSize minimumContentSize{860, 560};

    explicit SettingsWindow(AppState& state, QWidget* parent = nullptr);

    SettingsView* view() const { return view_; }
    void setFloating(bool floating);
    bool isFloating() const;
    // Centred on its screen, shown, raised and given the keyboard focus.
    void present();

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    SettingsView* view_;
};

}  // namespace zarnith
