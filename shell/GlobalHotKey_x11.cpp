// SPDX-License-Identifier: Apache-2.0
#include "shell/GlobalHotKey.h"
#include "shell/KeyRepeat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace zarnith {
namespace {

// Compared against the modifier byte of each press once the lock bits are masked off. Mod1 is
// taken as Alt directly, while Num Lock's bit is looked up in the map.
constexpr xcb_keysym_t keysymT = 0x0074;        // XK_t
constexpr xcb_keysym_t keysymNumLock = 0xff7f;  // XK_Num_Lock
constexpr std::uint16_t controlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

// Null when there is no application or Qt is not running on X11; registerKey reports either case
// as noKeyGrabService.
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// One root per screen. The grab is placed on every root, so the combination works whichever screen
// holds the focus.
std::vector<xcb_window_t> rootWindows(xcb_connection_t* connection) {
    std::vector<xcb_window_t> roots;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem; xcb_screen_next(&screens))
        roots.push_back(screens.data->root);
    return roots;
}

// Several keycodes can produce the same keysym, so all are kept. The library returns a heap array
// ended by XCB_NO_SYMBOL, or null when none match, which gives an empty vector.
std::vector<xcb_keycode_t> keycodesFor(xcb_key_symbols_t* symbols, xcb_keysym_t keysym) {
    std::vector<xcb_keycode_t> keycodes;
    if (xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysym)) {
        for (const xcb_keycode_t* code = found; *code != XCB_NO_SYMBOL; ++code)
            keycodes.push_back(*code);
        std::free(found);
    }
    return keycodes;
}

// Num Lock is a modifier like Mod2 on most keyboard maps, but the map decides which one.
std::uint16_t numLockMask(xcb_connection_t* connection, xcb_key_symbols_t* symbols) {
    const std::vector<xcb_keycode_t> numLockKeys = keycodesFor(symbols, keysymNumLock);
    xcb_get_modifier_mapping_reply_t* mapping =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    // With no reply from the server, the usual Mod2 is assumed rather than failing the
    // registration.
    if (!mapping)
        return static_cast<std::uint16_t>(XCB_MOD_MASK_2);
    std::uint16_t mask = 0;
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping);
    const int perModifier = mapping->keycodes_per_modifier;
    // The mapping has eight rows (Shift, Lock, Control, Mod1 to Mod5), each keycodes_per_modifier
    // wide, and 0 marks an unused slot. The scan stops at the first row holding a Num Lock key. If
    // that row is 4, the mask is 1 << 4 = 0x10.
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t key = keys[modifier * perModifier + i];
            if (key != 0 && std::ranges::find(numLockKeys, key) != numLockKeys.end())
                mask = static_cast<std::uint16_t>(1u << modifier);
        }
    }
    std::free(mapping);
    // If no row holds a Num Lock key, Mod2 is used so that the lock variants still differ from the
    // plain grab.
    return mask != 0 ? mask : static_cast<std::uint16_t>(XCB_MOD_MASK_2);
}

// One passive grab exactly as sent to the server, kept so the same key, root and modifiers can be
// matched and later ungrabbed.
struct Grab {
    xcb_window_t root;
    xcb_keycode_t key;
    std::uint16_t modifiers;
};

// Sees every native event Qt receives and claims only presses and releases of grabbed keys;
// everything else returns false so Qt handles it as usual.
class KeyPressFilter final : public QAbstractNativeEventFilter {
public:
    explicit KeyPressFilter(std::function<void()> pressed) : pressed_(std::move(pressed)) {}

    // An empty list turns the filter off, and unregisterKey relies on this.
    void watch(std::vector<Grab> grabs, std::uint16_t lockMask) {
        grabs_ = std::move(grabs);
        lockMask_ = lockMask;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (grabs_.empty() || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // Clears the top bit, which X sets on events sent by another client, so those match by
        // type too.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        // Press and release events share one layout.
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // key->event is the window the grab was made on, so both the root and the keycode must
        // match a recorded grab.
        const bool isGrabbedKey = std::ranges::any_of(
            grabs_, [key](const Grab& grab) { return grab.root == key->event && grab.key == key->detail; });
        if (!isGrabbedKey)
            return false;
        if (type == XCB_KEY_RELEASE) {
            // The grab holds the keyboard until the key is up, whichever modifiers are still held.
            repeat_.release(key->time);
            return true;
        }
        // Only the modifiers that change the combination count; the lock keys do not.
        const std::uint16_t held = key->state & 0xff & static_cast<std::uint16_t>(~lockMask_);
        // A press with other modifiers also held is passed on to Qt and does not trigger the
        // action.
        if (held != controlAlt)
            return false;
        // Holding the keys toggles once, however long auto-repeat goes on.
        if (repeat_.press(key->time))
            pressed_();
        // Returning true consumes the press, whether or not it was a repeat, so the application
        // never sees a T typed.
        return true;
    }

private:
    std::function<void()> pressed_;
    std::vector<Grab> grabs_;
    std::uint16_t lockMask_ = 0;
    // One repeat tracker is shared by every grabbed keycode and root.
    KeyRepeat repeat_;
};

class X11GlobalHotKey final : public GlobalHotKey {
public:
    // Ungrabs first and removes the filter last, so no grabbed key reaches a filter that has
    // already been destroyed.
    ~X11GlobalHotKey() override {
        unregisterKey();
        removeHandler();
    }

    int installHandler(std::function<void()> pressed) override {
        if (!qGuiApp)
            return noApplication;
        filter_ = std::make_unique<KeyPressFilter>(std::move(pressed));
        qGuiApp->installNativeEventFilter(filter_.get());
        return 0;
    }

    int registerKey() override {
        xcb_connection_t* connection = x11Connection();
        // Needs installHandler to have run first; without a filter there is nothing to receive the
        // key, so no grab is made.
        if (!connection || !filter_)
            return noKeyGrabService;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
        const std::vector<xcb_keycode_t> keys = keycodesFor(symbols, keysymT);
        const std::uint16_t numLock = numLockMask(connection, symbols);
        xcb_key_symbols_free(symbols);
        if (keys.empty())
            return keyNotInKeymap;

        const std::uint16_t lockMask = XCB_MOD_MASK_LOCK | numLock;
        // X matches grab modifiers exactly, so each lock state needs its own grab. With numLock
        // 0x10 the grabs carry 0x0C, 0x0E, 0x1C and 0x1E.
        const std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, numLock, lockMask};
        std::vector<std::pair<Grab, xcb_void_cookie_t>> requests;
        // That makes roots × keycodes × 4 requests, for example 4 for one screen and one keycode.
        for (const xcb_window_t root : rootWindows(connection))
            for (const xcb_keycode_t key : keys)
                for (const std::uint16_t variant : lockVariants) {
                    const Grab grab{root, key, static_cast<std::uint16_t>(controlAlt | variant)};
                    // The checked form returns each request's error to xcb_request_check instead
                    // of as an event. Async modes keep the keyboard and pointer flowing while the
                    // grab is active.
                    requests.emplace_back(grab, xcb_grab_key_checked(connection, 0, root, grab.modifiers, key,
                                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
                }

        // Another client holding any variant (BadAccess) fails the whole registration.
        int status = 0;
        // All requests are queued before the first check, so the replies are collected together
        // instead of waiting once per request.
        for (auto& [grab, cookie] : requests) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                // Only the first error code is reported; later ones are freed.
                if (status == 0)
                    status = error->error_code;
                std::free(error);
                continue;
            }
            // Successful grabs are recorded even when others fail, so the rollback below releases
            // exactly those.
            grabs_.push_back(grab);
        }
        if (status != 0) {
            unregisterKey();
            return status;
        }
        // The filter gets its own copy; grabs_ stays here for ungrabbing.
        filter_->watch(grabs_, lockMask);
        return 0;
    }

    void unregisterKey() override {
        // Stops matching before ungrabbing, so events still queued for the old grabs fall through
        // to Qt.
        if (filter_)
            filter_->watch({}, 0);
        // After the application has gone, so has its connection, and with it every grab.
        if (xcb_connection_t* connection = x11Connection()) {
            for (const Grab& grab : grabs_)
                xcb_ungrab_key(connection, grab.key, grab.root, grab.modifiers);
            // xcb_ungrab_key is unchecked and only buffered, so the flush sends it now.
            xcb_flush(connection);
        }
        grabs_.clear();
    }

    void removeHandler() override {
        if (filter_ && qGuiApp)
            qGuiApp->removeNativeEventFilter(filter_.get());
        // Destroys the filter only after Qt has stopped calling it.
        filter_.reset();
    }

private:
    std::unique_ptr<KeyPressFilter> filter_;
    std::vector<Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalHotKey> makePlatformGlobalHotKey() { return std::make_unique<X11GlobalHotKey>(); }

}  // namespace zarnith
