// SPDX-License-Identifier: Apache-2.0
#include "app/SettingsStore.h"

#include <QDir>
#include <QSettings>
#include <QSysInfo>

namespace zarnith::SettingsStore {
namespace {

QString defaultSyncDir() { return QDir::homePath() + QStringLiteral("/zarnith"); }
QString defaultSyncUrl_() { return QString::fromLatin1(defaultSyncUrl); }
QString defaultSyncName() {
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("mac") : host;
}

// Every key, spelled once, in field order, with the value it takes while absent.
struct TextKey {
    const char* key;
    QString ZarnithSettings::*field;
    QString (*fallback)();
};
constexpr TextKey textKeys[] = {
    {"syncDir", &ZarnithSettings::syncDir, defaultSyncDir},
    {"syncUrl", &ZarnithSettings::syncUrl, defaultSyncUrl_},
    {"syncName", &ZarnithSettings::syncName, defaultSyncName},
};

struct FlagKey {
    const char* key;
    bool ZarnithSettings::*field;
    bool fallback;
};
constexpr FlagKey flagKeys[] = {
    {"startSyncOnLaunch", &ZarnithSettings::startSyncOnLaunch, false},
    {"launchAtLogin", &ZarnithSettings::launchAtLogin, false},
    {"alwaysOnTop", &ZarnithSettings::alwaysOnTop, false},
};

// Organisation and application both "zarnith": $XDG_CONFIG_HOME/zarnith/zarnith.conf.
QSettings preferences() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("zarnith"),
                     QStringLiteral("zarnith"));
}

// Beside the six, never in their place.
struct TrustKey {
    const char* key;
    QString ServerTrust::*field;
};
constexpr TrustKey trustKeys[] = {
    {"caCertificateFile", &ServerTrust::caCertificateFile},
    {"pinnedCertificateSha256", &ServerTrust::pinnedCertificateSha256},
    {"pinnedCertificateServer", &ServerTrust::pinnedCertificateServer},
};

}  // namespace

ZarnithSettings load() {
    const QSettings store = preferences();
    ZarnithSettings settings;
    for (const TextKey& entry : textKeys) {
        const QString key = QString::fromLatin1(entry.key);
        settings.*entry.field = store.contains(key) ? store.value(key).toString() : entry.fallback();
    }
    // The native format stores booleans as the words true/false and reads them back as text.
    for (const FlagKey& entry : flagKeys)
        settings.*entry.field = store.value(QString::fromLatin1(entry.key), entry.fallback).toBool();
    return settings;
}

void save(const ZarnithSettings& settings) {
    QSettings store = preferences();
    for (const TextKey& entry : textKeys)
        store.setValue(QString::fromLatin1(entry.key), settings.*entry.field);
    for (const FlagKey& entry : flagKeys)
        store.setValue(QString::fromLatin1(entry.key), settings.*entry.field);
    store.sync();
}

ServerTrust loadTrust() {
    const QSettings store = preferences();
    ServerTrust trust;
    for (const TrustKey& entry : trustKeys)
        trust.*entry.field = store.value(QString::fromLatin1(entry.key)).toString();
    return trust;
}

void saveTrust(const ServerTrust& trust) {
    QSettings store = preferences();
    for (const TrustKey& entry : trustKeys) {
        const QString key = QString::fromLatin1(entry.key);
        // A device that never needed them keeps a file of the six keys alone.
        if ((trust.*entry.field).isEmpty() && !store.contains(key))
            continue;
        store.setValue(key, trust.*entry.field);
    }
    store.sync();
}

}  // namespace zarnith::SettingsStore
