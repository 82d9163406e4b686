// SPDX-License-Identifier: Apache-2.0
#include "app/KeychainStore.h"

#include <QObject>
#include <QStringDecoder>

#include <qt6keychain/keychain.h>

namespace zarnith::KeychainStore {
namespace {

const QString service = QStringLiteral("zarnith");
const QString account = QStringLiteral("sync-token");

// Every job reads or writes the same single item: this service name and this account key.
template <class Job>
Job* makeJob() {
    auto* job = new Job(service);  // deletes itself once finished
    job->setKey(account);
    // A secret must never end up in a plain file when no secret store is running.
    job->setInsecureFallback(false);
    return job;
}

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
    // Stateless decodes the whole buffer in one call, and ConvertInitialBom drops a leading
    // byte-order mark. Any invalid sequence sets hasError, so the result is none rather than text
    // with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace

void loadToken(QObject* context, LoadCallback done) {
    auto* job = makeJob<QKeychain::ReadPasswordJob>();
    // The slot is tied to `context`, so destroying it first drops the connection and `done` never
    // runs.
    QObject::connect(job, &QKeychain::Job::finished, context, [done = std::move(done)](QKeychain::Job* finished) {
        switch (finished->error()) {
        case QKeychain::NoError:
            // A readable item whose bytes are not valid UTF-8 still reports the store as readable,
            // with no token.
            done({decodeStrictUtf8(static_cast<QKeychain::ReadPasswordJob*>(finished)->binaryData()), true});
            return;
        // Nothing stored, but the store answered, so a later save may create the item.
        case QKeychain::EntryNotFound: done({std::nullopt, true}); return;
        default:  // no secret service, a locked or refused store
            done({std::nullopt, false});
            return;
        }
    });
    job->start();
}

void saveToken(const QString& token, std::function<void()> done) {
    auto* job = makeJob<QKeychain::WritePasswordJob>();
    job->setTextData(token);
    // The job is the connection's context, so the slot lives exactly as long as the job it waits
    // on.
    if (done)
        QObject::connect(job, &QKeychain::Job::finished, job, [done = std::move(done)] { done(); });
    job->start();
}

}  // namespace zarnith::KeychainStore
