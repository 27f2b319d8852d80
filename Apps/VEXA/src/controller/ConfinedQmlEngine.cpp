/*
 * Makes objects from QML source handed over as bytes, while that QML gets no other document and no
 * network reply but a failure. make() checks the parsed imports against the allowed modules first,
 * and only then opens the URL interceptor for the one address, compiles, creates the object and
 * closes the interceptor again. The interceptor also remembers the last address, which the
 * refusing network manager asks for through the engine to name the document in its log line.
 * Warnings raised during a make() are gathered for its error text; others go straight to the log.
 */
#include "controller/ConfinedQmlEngine.h"

#include "qelVfs/ConfinedQml.h"

#include <QNetworkAccessManager>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlComponent>
#include <QQmlError>
#include <QQmlNetworkAccessManagerFactory>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <private/qqmljsast_p.h>
#include <private/qqmljsengine_p.h>
#include <private/qqmljslexer_p.h>
#include <private/qqmljsparser_p.h>

namespace {

/// Where a refused document is looked for: a local name that can never
/// exist (/dev/null is no folder), so the engine fails to read it at once.
const QUrl kNowhere = QUrl::fromLocalFile(QStringLiteral("/dev/null/refused"));

/// A reply that fails at once, without touching anything.
class RefusedReply : public QNetworkReply
{
public:
    // The reply is already finished, with its error set, when the constructor returns, so a caller
    // that checks instead of connecting sees the failure too. The timer has the reply as its
    // context: if the reply is deleted before the event loop turns, the signals are simply not
    // sent.
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const QString reason = QStringLiteral("QML from outside the program's content has no file or network access");
        setError(ContentAccessDenied, reason);
        setFinished(true);
        // Signals after the caller has connected to them.
        QTimer::singleShot(0, this, [this] {
            emit errorOccurred(ContentAccessDenied);
            emit finished();
        });
    }
    // Nothing is under way to cancel, since the reply was finished from the start.
    void abort() override {}

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

QString operationName(QNetworkAccessManager::Operation operation)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation: return QStringLiteral("HEAD");
    case QNetworkAccessManager::GetOperation: return QStringLiteral("GET");
    case QNetworkAccessManager::PutOperation: return QStringLiteral("PUT");
    case QNetworkAccessManager::PostOperation: return QStringLiteral("POST");
    case QNetworkAccessManager::DeleteOperation: return QStringLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
    case QNetworkAccessManager::UnknownOperation: break;
    }
    return QStringLiteral("a request");
}

/// Refuses every request, whatever its scheme.
class RefusingAccessManager : public QNetworkAccessManager
{
public:
    // `origin` is called anew for each request, not here, because one manager can serve several
    // documents in turn. It may be empty; the log then uses a general wording.
    RefusingAccessManager(std::function<QString()> origin, QObject* parent)
        : QNetworkAccessManager(parent), m_origin(std::move(origin))
    {
    }

protected:
    // The base class is never called, so no transfer starts for any scheme, and the body to be
    // sent is ignored. The reply is a child of the manager, which frees it at the latest.
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice*) override
    {
        const QString origin = m_origin ? m_origin() : QString();
        qWarning().noquote() << "Refused" << operationName(operation) << request.url().toString()
                             << (origin.isEmpty() ? QStringLiteral("asked by QML from outside the program's content")
                                                  : QStringLiteral("asked by ") + origin)
                             << "(no file or network access)";
        return new RefusedReply(operation, request, this);
    }

private:
    std::function<QString()> m_origin;
};

} // namespace

// -- Addresses -----------------------------------------------------------------------------

/// Lets the engine read the one document being loaded, and nothing else.
/// The engine may ask from its loader thread: the document is kept under a
/// lock.
class ConfinedQmlEngine::Interceptor : public QQmlAbstractUrlInterceptor
{
public:
    // The order of the tests matters: the one permitted document first, then the two quiet
    // refusals, then the refusal that is logged. Outside a load `loading` is empty, so every QML
    // file is refused. The addresses are copied out so that comparing and logging happen without
    // the lock.
    QUrl intercept(const QUrl& url, DataType type) override
    {
        if (type == UrlString)
            return url; // a value; reading it goes through the refusing manager
        QUrl loading;
        QUrl folder;
        {
            QMutexLocker lock(&m_mutex);
            loading = m_loading;
            folder = m_folder;
        }
        if (type == QmlFile && !loading.isEmpty() && url == loading)
            return url;
        // The folder's qmldir is asked for with every document, and a
        // document made from a string (Qt.createQmlObject) is named
        // "inline" in the document's folder: refused without a word (the
        // one could name types or a plug-in to load; the other is made
        // from its string all the same).
        if (type == QmldirFile && !loading.isEmpty() && url == loading.resolved(QUrl(QStringLiteral("qmldir"))))
            return kNowhere;
        // Compared with the remembered folder, not with `loading`, because a handler may call
        // Qt.createQmlObject long after the load has ended.
        if (type == QmlFile && url.fileName() == QLatin1String("inline") &&
            url.adjusted(QUrl::RemoveFilename) == folder)
            return kNowhere;
        qWarning().noquote() << "Refused to load" << url.toString()
                             << "for QML from outside the program's content (it may load no other document)";
        return kNowhere;
    }

    // An empty address ends the load but keeps the last document and its folder, which later log
    // lines and the "inline" test still need.
    void setLoading(const QUrl& url)
    {
        QMutexLocker lock(&m_mutex);
        m_loading = url;
        if (url.isEmpty())
            return;
        m_document = url;
        m_folder = url.adjusted(QUrl::RemoveFilename);
    }
    /// The document being loaded, or the last one.
    QString documentPath() const
    {
        QMutexLocker lock(&m_mutex);
        return m_document.toString(QUrl::PreferLocalFile);
    }

private:
    mutable QMutex m_mutex;
    QUrl m_loading;
    /// The last document loaded, and its folder.
    QUrl m_document;
    QUrl m_folder;
};

class ConfinedQmlEngine::Refusal : public QQmlNetworkAccessManagerFactory
{
public:
    explicit Refusal(ConfinedQmlEngine& engine) : m_engine(&engine), m_thread(engine.thread()) {}

    QNetworkAccessManager* create(QObject* parent) override
    {
        // Managers for other threads (none is used here) name no document.
        const bool own = QThread::currentThread() == m_thread;
        QPointer<ConfinedQmlEngine> engine = own ? m_engine : nullptr;
        return new RefusingAccessManager(
            [engine]() { return engine ? engine->documentPath() : QString(); }, parent);
    }

private:
    // A manager may outlast the engine; the pointer then reads null and the document name comes
    // out empty.
    QPointer<ConfinedQmlEngine> m_engine;
    QThread* m_thread;
};

// -- Engine --------------------------------------------------------------------------------

ConfinedQmlEngine::ConfinedQmlEngine(QStringList allowedModules)
    : m_allowedModules(std::move(allowedModules)), m_interceptor(std::make_unique<Interceptor>()),
      m_refusal(std::make_unique<Refusal>(*this))
{
    qel::markConfinedQml(this);
    // With both lists empty no folder is searched for modules or plug-ins, so even an allowed
    // module must be available to the engine without such a search.
    setImportPathList({});
    setPluginPathList({});
    // The engine takes ownership of neither the interceptor nor the factory; both belong to this
    // object.
    setUrlInterceptor(m_interceptor.get());
    setNetworkAccessManagerFactory(m_refusal.get());
    // onWarnings() passes the warnings on, so the engine's own printing would show each one twice.
    setOutputWarningsToStandardError(false);
    connect(this, &QQmlEngine::warnings, this, &ConfinedQmlEngine::onWarnings);
}

// The interceptor is a member and is destroyed before the QQmlEngine base, which would otherwise
// keep a dangling pointer to it.
ConfinedQmlEngine::~ConfinedQmlEngine()
{
    // Objects made here may still call into the engine while it goes.
    setUrlInterceptor(nullptr);
}

void ConfinedQmlEngine::onWarnings(const QList<QQmlError>& warnings)
{
    for (const QQmlError& warning : warnings) {
        if (m_held)
            m_held->append(warning.toString());
        else
            qWarning().noquote() << warning.toString();
    }
}

QString ConfinedQmlEngine::documentPath() const
{
    return m_interceptor->documentPath();
}

bool ConfinedQmlEngine::confines(const QObject* object)
{
    return qel::madeByConfinedQml(object);
}

// Only parses; nothing is loaded or run. `imports` is cleared first and stays empty on failure;
// `error` may be null.
bool ConfinedQmlEngine::headerImports(const QByteArray& source, QStringList* imports, QString* error)
{
    imports->clear();
    const QString code = QString::fromUtf8(source);
    QQmlJS::Engine engine;
    QQmlJS::Lexer lexer(&engine);
    // Lines count from 1, and `true` selects QML mode, without which import headers would not
    // parse.
    lexer.setCode(code, 1, true);
    QQmlJS::Parser parser(&engine);
    if (!parser.parse() || !parser.ast()) {
        const QList<QQmlJS::DiagnosticMessage> messages = parser.diagnosticMessages();
        if (error)
            *error = messages.isEmpty() ? QStringLiteral("it does not parse")
                                        : QStringLiteral("line %1: %2")
                                              .arg(messages.first().loc.startLine)
                                              .arg(messages.first().message);
        return false;
    }
    for (QQmlJS::AST::UiHeaderItemList* item = parser.ast()->headers; item; item = item->next) {
        const auto* import = QQmlJS::AST::cast<QQmlJS::AST::UiImport*>(item->headerItem);
        if (!import)
            continue;
        // An import of a file or folder has no module name. It is listed with its quotes, as
        // "lib.js", so it cannot be mistaken for a module called the same.
        if (!import->importUri) {
            imports->append(QLatin1Char('"') + import->fileName.toString() + QLatin1Char('"'));
            continue;
        }
        QStringList parts;
        // One node per name part: `import QtQuick.Controls 2.15` becomes QtQuick.Controls, without
        // its version.
        for (const QQmlJS::AST::UiQualifiedId* id = import->importUri; id; id = id->next)
            parts.append(id->name.toString());
        imports->append(parts.join(QLatin1Char('.')));
    }
    return true;
}

// `path` only gives the document its address; the content comes from `source` alone. `error` must
// not be null: it is written whenever the result is null, and left untouched on success.
std::unique_ptr<QObject> ConfinedQmlEngine::make(const QString& path, const QByteArray& source,
                                                 QQmlContext* context, QString* error)
{
    QStringList imports;
    QString unreadable;
    if (!headerImports(source, &imports, &unreadable)) {
        *error = QStringLiteral("it does not parse (%1)").arg(unreadable);
        return nullptr;
    }
    // Names must match whole: allowing QtQuick does not allow QtQuick.Controls. This runs before
    // the component sees the source, since compiling would already resolve the imports.
    for (const QString& import : qAsConst(imports)) {
        if (!m_allowedModules.contains(import)) {
            *error = QStringLiteral("it imports %1; a personality may import only %2")
                         .arg(import, m_allowedModules.join(QStringLiteral(" and ")));
            return nullptr;
        }
    }

    // `held` is local, so m_held must be reset before any return below.
    QStringList held;
    m_held = &held;
    const QUrl url = QUrl::fromLocalFile(path.startsWith(QLatin1String("vfs:")) ? QLatin1Char('/') + path : path);
    m_interceptor->setLoading(url);
    QQmlComponent component(this);
    std::unique_ptr<QObject> object;
    component.setData(source, url);
    if (component.isReady())
        object.reset(component.create(context));
    // Closed only after create(), so warnings from bindings and Component.onCompleted handlers run
    // during creation are still held.
    m_interceptor->setLoading(QUrl());
    m_held = nullptr;

    // The same message can arrive both as a component error and as a held warning; duplicates are
    // dropped, keeping the first.
    auto describe = [&](const QString& what) {
        QStringList parts{what};
        for (const QQmlError& e : component.errors())
            parts << e.toString();
        parts << held;
        parts.removeDuplicates();
        return parts.join(QStringLiteral("; "));
    };
    if (!object) {
        *error = describe(QStringLiteral("it does not load"));
        return nullptr;
    }
    // Warnings do not fail a load that gave an object; they were only held back and are logged
    // now.
    for (const QString& text : qAsConst(held))
        qWarning().noquote() << text;
    return object;
}
