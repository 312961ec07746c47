#pragma once

#include "platform/web_host.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTimer>

#include <utility>

namespace testsupport {

// A browser that a test plays the page of: it records what the native side posts and lets the
// test post messages, navigate, ask for permissions and windows. Nothing is drawn.
class FakeWebBrowser final : public platform::WebBrowser
{
public:
    class Buffer final : public platform::WebSharedBuffer
    {
    public:
        Buffer(FakeWebBrowser* owner, qsizetype size) : owner(owner), bytes(size, '\0') { ++owner->liveBuffers; }
        ~Buffer() override
        {
            if (owner) {
                --owner->liveBuffers;
                owner->buffers.removeAll(this);
            }
        }
        uchar* data() override { return reinterpret_cast<uchar*>(bytes.data()); }
        qsizetype size() const override { return bytes.size(); }

        FakeWebBrowser* owner;
        QByteArray bytes;
        QString postedAs; // the "buffer" of the message it was handed over with
    };

    explicit FakeWebBrowser(QList<FakeWebBrowser*>* registry) : registry(registry) { registry->append(this); }
    ~FakeWebBrowser() override
    {
        registry->removeAll(this);
        for (Buffer* buffer : std::as_const(buffers))
            buffer->owner = nullptr;
    }

    QWidget* widget() override { return nullptr; }

    QUrl mapFolder(const QString& host, const QString& folder) override
    {
        mappedHost = host;
        mappedFolder = folder;
        if (failMapping)
            return {};
        return QUrl(QStringLiteral("https://%1/").arg(host));
    }
    void navigate(const QUrl& address) override { navigations << address; }
    void postJson(const QByteArray& json) override { posted << QJsonDocument::fromJson(json).object(); }
    std::unique_ptr<platform::WebSharedBuffer> createSharedBuffer(qsizetype size) override
    {
        if (failBuffers)
            return nullptr;
        auto buffer = std::make_unique<Buffer>(this, size);
        buffers << buffer.get();
        return buffer;
    }
    bool postSharedBuffer(platform::WebSharedBuffer& buffer, const QByteArray& additionalJson) override
    {
        if (failBufferPosts)
            return false;
        // The page hears of the buffer in order with the messages.
        const QJsonObject note = QJsonDocument::fromJson(additionalJson).object();
        static_cast<Buffer*>(&buffer)->postedAs = note.value(QStringLiteral("buffer")).toString();
        posted << note;
        return true;
    }
    void runScript(const QString& script) override { scripts << script; }
    bool addScriptOnDocumentCreated(const QString& script) override
    {
        if (failScripts)
            return false;
        documentScripts << script;
        return true;
    }
    bool addResourceResponder(const QUrl& address,
                              std::function<std::optional<platform::WebResponse>(const QUrl&)> responder) override
    {
        if (failResponders)
            return false;
        responders.append({address, std::move(responder)});
        return true;
    }
    void setMuted(bool on) override { muted = on; }
    void setZoomFactor(double factor) override { zoom = factor; }
    QImage grab() override { return picture; }

    // The page's side.
    QUrl pageAddress() const { return navigations.isEmpty() ? QUrl() : navigations.last(); }
    void pageSends(const QJsonObject& message) { pageSendsText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))); }
    void pageSendsText(const QString& json, const QUrl& source = {})
    {
        if (messageReceived)
            messageReceived(platform::WebMessage{source.isEmpty() ? pageAddress() : source, json, {}, false});
    }
    void pageDrops(const QStringList& objects)
    {
        if (messageReceived)
            messageReceived(platform::WebMessage{pageAddress(), QStringLiteral("{\"action\":\"dropFiles\"}"), objects, true});
    }
    bool pageNavigates(const QUrl& address, bool mainFrame = true)
    {
        return navigationStarting && navigationStarting(address, mainFrame);
    }
    bool pageAsksPermission(const QString& permission)
    {
        return permissionRequested && permissionRequested(pageAddress().adjusted(QUrl::RemovePath), permission);
    }
    // The browser the owner opened for the request (it then "loads" the address), or null.
    FakeWebBrowser* pageOpensWindow(const QUrl& address)
    {
        Request request(registry, address);
        if (newWindowRequested)
            newWindowRequested(request);
        if (request.opened && registry->contains(request.opened))
            request.opened->navigations << address;
        return registry->contains(request.opened) ? request.opened : nullptr;
    }
    void pageClosesWindow()
    {
        if (windowCloseRequested)
            windowCloseRequested();
    }
    // What the page gets for a request of `address`: a responder's answer, or none (network).
    std::optional<platform::WebResponse> pageRequests(const QUrl& address)
    {
        for (const auto& [exact, responder] : responders)
            if (exact == address)
                return responder(address);
        return std::nullopt;
    }
    // The live buffer handed over as `id`; null when there is none (any more).
    const Buffer* buffer(const QString& id) const
    {
        for (const Buffer* candidate : buffers)
            if (candidate->postedAs == id)
                return candidate;
        return nullptr;
    }
    // Messages of one type posted so far, in order.
    QList<QJsonObject> postedOfType(const QString& type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& message : posted)
            if (message.value(QStringLiteral("type")).toString() == type)
                out << message;
        return out;
    }

    class Request final : public platform::WebNewWindowRequest
    {
    public:
        Request(QList<FakeWebBrowser*>* registry, const QUrl& address) : registry(registry), target(address) {}
        QUrl address() const override { return target; }
        std::unique_ptr<platform::WebBrowser> openIn(QWidget* parent) override
        {
            if (opened || !parent)
                return nullptr;
            auto browser = std::make_unique<FakeWebBrowser>(registry);
            opened = browser.get();
            return browser;
        }
        QList<FakeWebBrowser*>* registry;
        QUrl target;
        FakeWebBrowser* opened = nullptr;
    };

    QList<FakeWebBrowser*>* registry;
    QString mappedHost;
    QString mappedFolder;
    QList<QUrl> navigations;
    QList<QJsonObject> posted;
    QList<Buffer*> buffers;
    QStringList scripts;
    QStringList documentScripts;
    QList<std::pair<QUrl, std::function<std::optional<platform::WebResponse>(const QUrl&)>>> responders;
    QImage picture;
    bool muted = false;
    double zoom = 1.0;
    bool failScripts = false;
    bool failResponders = false;
    int liveBuffers = 0;
    bool failMapping = false;
    bool failBuffers = false;
    bool failBufferPosts = false;
};

// Starts fake browsers. By default each start completes on the next turn of the event loop;
// with `holdStarts` the test completes them itself (`completeStarts`).
class FakeWebHost final : public platform::WebHost
{
public:
    FakeWebHost() : previous(platform::setWebHost(this)) {}
    ~FakeWebHost() override { platform::setWebHost(previous); }

    // As on a machine without the engine's helper program: the window keeps its widget shell.
    bool available() override { return !helperMissing; }

    quint32 createBrowser(QWidget*, const QString& dataFolder, Completion done) override
    {
        folders << dataFolder;
        if (startResult != 0)
            return startResult;
        pending << std::move(done);
        if (!holdStarts)
            QTimer::singleShot(0, [this] { completeStarts(); });
        return 0;
    }

    // Completes every start that waits, with `result` (0 delivers a browser).
    void completeStarts(quint32 result = 0)
    {
        const QList<Completion> waiting = std::exchange(pending, {});
        for (const Completion& done : waiting) {
            if (result != 0)
                done(result, nullptr);
            else
                done(0, std::make_unique<FakeWebBrowser>(&browsers));
        }
    }

    FakeWebBrowser* last() const { return browsers.isEmpty() ? nullptr : browsers.last(); }

    quint32 startResult = 0;
    bool holdStarts = false;
    bool helperMissing = false;
    QStringList folders;
    QList<Completion> pending;
    QList<FakeWebBrowser*> browsers; // alive, in order of creation

private:
    platform::WebHost* previous;
};

// No browser on offer while it lives, as where the engine's helper program is missing: a main
// window built meanwhile keeps the widget shell as its face. Tests of the widget shell build
// their windows under one; the host installed before comes back when it goes.
class NoBrowserHost final : public platform::WebHost
{
public:
    NoBrowserHost() : previous(platform::setWebHost(this)) {}
    ~NoBrowserHost() override { platform::setWebHost(previous); }
    NoBrowserHost(const NoBrowserHost&) = delete;
    NoBrowserHost& operator=(const NoBrowserHost&) = delete;

    bool available() override { return false; }
    quint32 createBrowser(QWidget*, const QString&, Completion) override { return platform::WebResultNoInterface; }

private:
    platform::WebHost* previous;
};

} // namespace testsupport
