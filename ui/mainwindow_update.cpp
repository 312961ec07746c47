/*
 * Polls a manifest for a newer version and, on request, hands the installation to a separate
 * helper program. A check runs from checkForUpdates through requestUpdateManifest to
 * processUpdateManifest, which stores the version and repository address that
 * installAvailableUpdate needs. startAutomaticUpdate then copies the helper to a temporary folder
 * and starts it, and awaitUpdateHelper talks to it through a handoff file until the window can
 * close. The window's update members carry the state between these steps, and updateStatusChanged
 * tells listeners to read updateStatus again.
 */
#include "ui/mainwindow.h"

#include "app/atomic_file.h"
#include "app/logger.h"
#include "app/update_manifest.h"
#include "build_config.h"
#include "platform/update_helper.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QTimer>
#include <QUrlQuery>

namespace {

const QString CheckFailedText = QStringLiteral("Не удалось проверить обновления. Повторим через 5 минут.");
const QString HelperSilentText =
    QStringLiteral("Программа обновления не подтвердила готовность. Клиент оставлен открытым; повторите попытку.");
// Compared with a strict greater-than in awaitUpdateHelper: 9999 ms elapsed still waits, 10000 ms
// gives up.
constexpr qint64 HelperWaitMs = 9999;

// An empty clock function falls back to the system time in milliseconds since the epoch.
qint64 wallClockNow(const std::function<qint64()>& clock)
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// Copies the visible entries of `from` into the existing folder `to`, folders first created,
// files copied after their parent exists.
bool copyVisibleTree(const QString& from, const QString& to)
{
    const QDir source(from);
    // The filter lacks QDir::Hidden, so hidden entries are skipped without counting as a failure.
    for (const QFileInfo& entry : source.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            // mkdir fails on a name that already exists, as does QFile::copy below, so nothing in
            // the target is overwritten. The first failure ends the whole recursion and leaves a
            // partial copy for the caller to remove.
            if (!QDir().mkdir(target) || !copyVisibleTree(entry.filePath(), target))
                return false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            return false;
        }
    }
    return true;
}

} // namespace

void MainWindow::startUpdateChecks(const QUrl& manifestUrl)
{
    // Stored even when the timer already runs, so a repeated call redirects later checks without
    // adding a second timer.
    updateManifestUrl = manifestUrl;
    if (updateTimer)
        return;
    updateTimer = new QTimer(this);
    // 300000 ms are the five minutes that CheckFailedText promises.
    updateTimer->setInterval(300000);
    connect(updateTimer, &QTimer::timeout, this, &MainWindow::checkForUpdates);
    updateTimer->start();
    // The timer's first tick comes only after a full interval; this one-off check gives an early
    // result.
    QTimer::singleShot(500, this, &MainWindow::checkForUpdates);
}

// An empty address switches checking off while the timer keeps running, so an address set later is
// picked up at the next tick.
void MainWindow::checkForUpdates()
{
    if (!updateManifestUrl.isEmpty())
        requestUpdateManifest(updateManifestUrl);
}

void MainWindow::requestUpdateManifest(const QUrl& manifestUrl)
{
    // A tick that arrives while a reply is pending is dropped, not queued; processUpdateManifest
    // clears the flag.
    if (updateCheckInFlight)
        return;
    // The manifest names what gets installed: it is only taken over an authenticated channel.
    if (!manifestUrl.isValid() || manifestUrl.scheme() != QLatin1String("https")) {
        logMethodLine(QStringLiteral("void MainWindow::requestUpdateManifest(const QUrl&)"), QStringLiteral("Update manifest URL is invalid"),
                      LogError);
        return;
    }

    // Existing query items are kept and the time is appended, so caches see a new address each
    // time: with the clock at 5000, a query of a=1 becomes a=1&_=5000.
    QUrl url = manifestUrl;
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("_"), QString::number(wallClockNow(updateWallClock)));
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Pellwick/" QUORLANE_VERSION));
    // Refuses a redirect from https to http, which would otherwise undo the scheme check above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache, no-store");
    request.setRawHeader("Pragma", "no-cache");
    // A stalled transfer ends with an error and still reaches processUpdateManifest; otherwise the
    // in-flight flag would stay set and block later checks.
    request.setTransferTimeout(updateTransferTimeoutMs);

    updateCheckInFlight = true;
    updateError.clear();
    emit updateStatusChanged();
    QNetworkReply* reply = updateNetwork->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { processUpdateManifest(reply); });
}

// A failed check changes only the error text: the version, repository and last-check time from an
// earlier success stay as they were.
void MainWindow::processUpdateManifest(QNetworkReply* reply)
{
    // The reply is the sender of the signal being handled, so it is deleted later from the event
    // loop and can still be read below.
    reply->deleteLater();
    updateCheckInFlight = false;

    auto fail = [this](const QString& text) {
        updateError = text;
        Logger::Log(text, LogError);
        emit updateStatusChanged();
    };
    if (reply->error() != QNetworkReply::NoError) {
        fail(CheckFailedText);
        return;
    }
    const UpdateManifest manifest = UpdateManifest::evaluate(reply->readAll(), QVersionNumber::fromString(QStringLiteral(QUORLANE_VERSION)));
    switch (manifest.verdict) {
    case UpdateManifest::Verdict::NotAnObject:
        fail(QStringLiteral("Сервер вернул некорректные сведения об обновлении."));
        return;
    case UpdateManifest::Verdict::InvalidVersion:
        fail(QStringLiteral("Сервер вернул некорректный номер версии."));
        return;
    case UpdateManifest::Verdict::InvalidRepository:
        fail(QStringLiteral("Сервер вернул некорректный адрес обновления."));
        return;
    // Version and repository are set together here and cleared together below, because an
    // installation needs both.
    case UpdateManifest::Verdict::Newer:
        availableUpdateVersion = manifest.version;
        updateRepositoryUrl = manifest.repositoryUrl;
        break;
    case UpdateManifest::Verdict::NotNewer:
        availableUpdateVersion.clear();
        updateRepositoryUrl.clear();
        break;
    }
    updateError.clear();
    updateLastChecked = wallClockNow(updateWallClock);
    emit updateStatusChanged();
}

// A snapshot built from the members on each call. "canInstall" says only that no installation is
// under way, so it can be true while "available" is false. The time goes out as a double, which
// holds epoch milliseconds exactly.
QJsonObject MainWindow::updateStatus() const
{
    return QJsonObject{
        {QStringLiteral("enabled"), !updateManifestUrl.isEmpty()},
        {QStringLiteral("checking"), updateCheckInFlight},
        {QStringLiteral("available"), !availableUpdateVersion.isEmpty()},
        {QStringLiteral("version"), availableUpdateVersion},
        {QStringLiteral("currentVersion"), QStringLiteral(QUORLANE_VERSION)},
        {QStringLiteral("error"), updateError},
        {QStringLiteral("lastChecked"), double(updateLastChecked)},
        {QStringLiteral("canInstall"), !updateInstalling},
    };
}

void MainWindow::installAvailableUpdate()
{
    if (updateInstalling || availableUpdateVersion.isEmpty() || updateRepositoryUrl.isEmpty())
        return;
    // startAutomaticUpdate only logs its failures; the text for the user is set here.
    // updateInstalling is still false then, so the user can try again.
    if (!startAutomaticUpdate(updateRepositoryUrl)) {
        updateError = QStringLiteral("Не удалось запустить установщик обновления.");
        emit updateStatusChanged();
    }
}

// Returns true once the helper process runs and the wait for it has begun, not when the update is
// installed. Settings are saved first because the window closes later, and a failed save stops the
// update before anything is created.
bool MainWindow::startAutomaticUpdate(const QString& repositoryUrl)
{
    const QString signature = QStringLiteral("bool MainWindow::startAutomaticUpdate(const QString&)");
    if (updateInstalling || !SaveSettings())
        return false;

    const QString appDir = updateApplicationDir.isEmpty() ? QCoreApplication::applicationDirPath() : updateApplicationDir;
    const QString appPath = updateApplicationPath.isEmpty() ? QCoreApplication::applicationFilePath() : updateApplicationPath;
    const QString maintenanceTool = appDir + QLatin1Char('/') + platform::maintenanceToolFileName();
    const QString updaterDir = appDir + QStringLiteral("/updater");
    if (!QFileInfo::exists(maintenanceTool)) {
        logMethodLine(signature, QStringLiteral("maintenancetool.exe was not found next to Pellwick.exe"), LogError);
        return false;
    }
    if (!QFileInfo::exists(updaterDir + QLatin1Char('/') + platform::updateHelperFileName())) {
        logMethodLine(signature, QStringLiteral("QuorlaneUpdater.exe was not found next to Pellwick.exe"), LogError);
        return false;
    }

    // The shared temporary folder is open to everyone: the helper's folder is made here, new and
    // for this user only, or not at all; a folder someone else prepared is neither used nor removed.
    const QString tempDir = QDir::tempPath() + QStringLiteral("/QuorlaneUpdater-%1-%2")
                                                   .arg(QCoreApplication::applicationPid())
                                                   .arg(wallClockNow(updateWallClock));
    // The folder counts as created only if this very mkdir made it, and the clean-up below depends
    // on that flag.
    const bool created = QDir(updaterDir).exists() &&
                         QDir().mkdir(tempDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!created || !copyVisibleTree(updaterDir, tempDir)) {
        if (created)
            QDir(tempDir).removeRecursively();
        logMethodLine(signature, QStringLiteral("Unable to copy the Qt update helper to the temporary directory"), LogError);
        return false;
    }

    // The handoff file lies inside the private folder and does not exist yet; until the helper
    // writes it, awaitUpdateHelper reads empty content. The last two arguments join name and value
    // with "=", so a value that itself begins with dashes stays in one argument with its name.
    const QString handoffPath = tempDir + QStringLiteral("/handoff");
    const QStringList arguments{
        QStringLiteral("--maintenance-tool"), QDir::toNativeSeparators(maintenanceTool),
        QStringLiteral("--repository"), repositoryUrl,
        QStringLiteral("--application"), QDir::toNativeSeparators(appPath),
        QStringLiteral("--working-directory"), QDir::toNativeSeparators(appDir),
        QStringLiteral("--handoff-file"), QDir::fromNativeSeparators(handoffPath),
        QStringLiteral("--expected-version"), availableUpdateVersion,
        QStringLiteral("--application-argument=--settings-dir"),
        QStringLiteral("--application-argument=") + QDir::fromNativeSeparators(QFileInfo(settingsPath).absolutePath()),
    };

    // The range 0 to 0 shows a busy bar without a percentage. The dialog is shown, not executed,
    // so this method goes on and the event loop can drive the timer in awaitUpdateHelper.
    auto* dialog = new QProgressDialog(QStringLiteral("Подготовка автоматического обновления..."), QString(), 0, 0, this);
    dialog->setWindowTitle(QStringLiteral("Обновление Quorlane"));
    dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->show();

    qint64 pid = 0;
    // Success means only that the process started; its readiness is learned from the handoff file.
    // On failure, the dialog and the copied folder are both removed here, since nothing else will
    // take them over.
    if (!QProcess::startDetached(tempDir + QLatin1Char('/') + platform::updateHelperFileName(), arguments, appDir, &pid)) {
        dialog->close();
        dialog->deleteLater();
        QDir(tempDir).removeRecursively();
        logMethodLine(signature, QStringLiteral("Failed to start the standalone update helper"), LogError);
        return false;
    }
    logMethodLine(signature, QStringLiteral("Update helper started (PID %1)").arg(pid), LogDebug);
    awaitUpdateHelper(handoffPath, dialog);
    return true;
}

// Polls the handoff file every 100 ms. "ready" is answered with "continue" and the window closes;
// "error" plus a line break and a message, or silence past the limit, ends the attempt and leaves
// the client open.
void MainWindow::awaitUpdateHelper(const QString& handoffPath, QProgressDialog* dialogArg)
{
    updateInstalling = true;
    updateError.clear();
    emit updateStatusChanged();

    const qint64 startedMs = updateClock();
    // The dialog is a child of the window and may be destroyed before the wait ends, hence the
    // guarded pointer.
    QPointer<QProgressDialog> dialog(dialogArg);
    auto* tick = new QTimer(this);
    tick->setInterval(100);
    // Runs inside the timer's own timeout handler, so the timer is stopped at once but deleted
    // later; deleting it directly would destroy the handler while it executes.
    auto finish = [tick, dialog] {
        tick->stop();
        tick->deleteLater();
        if (dialog) {
            dialog->close();
            dialog->deleteLater();
        }
    };
    connect(tick, &QTimer::timeout, this, [this, handoffPath, startedMs, finish] {
        QByteArray content;
        if (QFile file(handoffPath); file.open(QIODevice::ReadOnly))
            content = file.readAll();

        // The whole content must match, so a half-written "rea" just waits for the next tick. If
        // the answer can't be saved, control falls through to the time limit and the next tick
        // tries again.
        if (content == "ready") {
            if (saveFileAtomically(handoffPath, QByteArrayLiteral("continue"))) {
                finish();
                // Set before close() so that the flag is already true when the close event is
                // delivered.
                exitRequested = true;
                close();
                return;
            }
        }
        const bool helperFailed = content.startsWith("error\n");
        if (helperFailed || updateClock() - startedMs > HelperWaitMs) {
            finish();
            updateInstalling = false;
            // Skips the six bytes of the prefix: "error\nDisk full" shows "Disk full".
            updateError = helperFailed ? QString::fromUtf8(content.mid(6)) : HelperSilentText;
            emit updateStatusChanged();
        }
    });
    tick->start();
}

// Closes with the same flag and order as the end of a successful handoff, but without touching the
// handoff file.
void MainWindow::closeForUpdate()
{
    exitRequested = true;
    close();
}
