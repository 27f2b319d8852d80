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

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

/// Where a refused document is looked for: a local name that can never
/// exist (/dev/null is no folder), so the engine fails to read it at once.
const QUrl kNowhere = QUrl::fromLocalFile(QStringLiteral("/dev/null/refused"));

/// A reply that fails at once, without touching anything.
class RefusedReply : public QNetworkReply
{
public:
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
    RefusingAccessManager(std::function<QString()> origin, QObject* parent)
        : QNetworkAccessManager(parent), m_origin(std::move(origin))
    {
    }

protected:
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

/// The document's header: import and pragma statements before the root
/// object, with white space and comments between the words.
class HeaderReader
{
public:
    explicit HeaderReader(const QString& text) : m_text(text) {}

    bool read(QStringList* imports)
    {
        for (;;) {
            skipSpace();
            const QString word = identifier();
            if (word == QLatin1String("import")) {
                if (!importClause(imports))
                    return false;
            } else if (word == QLatin1String("pragma")) {
                skipSpace();
                if (identifier().isEmpty())
                    return false;
            } else {
                // The root object's type: the header ends here. Anything
                // else is no header this reader understands.
                return !word.isEmpty();
            }
            skipSpace();
            if (peek() == QLatin1Char(';'))
                ++m_at;
        }
    }

private:
    bool importClause(QStringList* imports)
    {
        skipSpace();
        const QChar first = peek();
        if (first == QLatin1Char('"') || first == QLatin1Char('\'')) {
            const int end = m_text.indexOf(first, m_at + 1);
            if (end < 0)
                return false;
            imports->append(m_text.mid(m_at, end - m_at + 1));
            m_at = end + 1;
        } else {
            const QString uri = dottedName();
            if (uri.isEmpty())
                return false;
            imports->append(uri);
        }
        skipSpace();
        // A version: digits and points.
        while (m_at < m_text.size() && (m_text.at(m_at).isDigit() || m_text.at(m_at) == QLatin1Char('.')))
            ++m_at;
        skipSpace();
        const int before = m_at;
        if (identifier() == QLatin1String("as")) {
            skipSpace();
            return !identifier().isEmpty();
        }
        m_at = before;
        return true;
    }

    QChar peek() const { return m_at < m_text.size() ? m_text.at(m_at) : QChar(); }

    void skipSpace()
    {
        while (m_at < m_text.size()) {
            const QChar c = m_text.at(m_at);
            if (c.isSpace() || c == QChar(0xFEFF)) {
                ++m_at;
            } else if (m_text.midRef(m_at, 2) == QLatin1String("//")) {
                const int end = m_text.indexOf(QLatin1Char('\n'), m_at);
                m_at = end < 0 ? m_text.size() : end + 1;
            } else if (m_text.midRef(m_at, 2) == QLatin1String("/*")) {
                const int end = m_text.indexOf(QLatin1String("*/"), m_at + 2);
                m_at = end < 0 ? m_text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    /// Letters, digits and underscores (not starting with a digit); an
    /// escape or any other character ends it.
    QString identifier()
    {
        const int start = m_at;
        while (m_at < m_text.size()) {
            const QChar c = m_text.at(m_at);
            if (!(c.isLetter() || c == QLatin1Char('_') || (m_at > start && c.isDigit())))
                break;
            ++m_at;
        }
        return m_text.mid(start, m_at - start);
    }

    QString dottedName()
    {
        QString name = identifier();
        while (!name.isEmpty() && peek() == QLatin1Char('.')) {
            ++m_at;
            const QString part = identifier();
            if (part.isEmpty())
                return QString();
            name += QLatin1Char('.') + part;
        }
        return name;
    }

    const QString m_text;
    int m_at = 0;
};

} // namespace

// -- Watchdog ------------------------------------------------------------------------------

/// Interrupts the engine when an armed call runs past the bound. The flag
/// it sets is the engine's own (QJSEngine::setInterrupted may be called from
/// any thread); the GUI thread clears it when the call is over.
class ConfinedQmlEngine::Watchdog
{
public:
    explicit Watchdog(ConfinedQmlEngine& engine) : m_engine(engine), m_thread([this] { run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void arm(std::chrono::milliseconds bound)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deadline = std::chrono::steady_clock::now() + bound;
            m_armed = true;
            m_fired = false;
        }
        m_wake.notify_one();
    }

    /// The engine runs again after it.
    void disarm()
    {
        bool fired;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = false;
            fired = m_fired;
        }
        if (fired)
            m_engine.setInterrupted(false);
    }

    /// Interrupts the armed call at once.
    void fireNow()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_armed || m_fired)
            return;
        fire();
    }

    /// How often the engine was interrupted so far.
    uint64_t fires() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fires;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (!m_armed || m_fired) {
                m_wake.wait(lock);
                continue;
            }
            if (m_wake.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed && !m_fired &&
                std::chrono::steady_clock::now() >= m_deadline) {
                fire();
            }
        }
    }

    /// Under the lock: disarm sees either no interruption or one it must
    /// undo.
    void fire()
    {
        m_fired = true;
        ++m_fires;
        m_engine.setInterrupted(true);
    }

    ConfinedQmlEngine& m_engine;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;
    bool m_fired = false;
    uint64_t m_fires = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

ConfinedQmlEngine::Bound::Bound(ConfinedQmlEngine& engine)
    : m_engine(engine), m_firesBefore(engine.m_watchdog->fires())
{
    if (m_engine.m_bounds++ == 0)
        m_engine.m_watchdog->arm(m_engine.m_scriptBound);
}

ConfinedQmlEngine::Bound::~Bound()
{
    if (--m_engine.m_bounds == 0)
        m_engine.m_watchdog->disarm();
}

bool ConfinedQmlEngine::Bound::interrupted()
{
    if (m_claimed)
        return true;
    const uint64_t fires = m_engine.m_watchdog->fires();
    if (fires == m_firesBefore || fires == m_engine.m_firesTold)
        return false;
    m_engine.m_firesTold = fires;
    m_claimed = true;
    return true;
}

void ConfinedQmlEngine::Bound::interruptNow()
{
    m_engine.m_watchdog->fireNow();
}

// -- Addresses -----------------------------------------------------------------------------

/// Lets the engine read the one document being loaded, and nothing else.
/// The engine may ask from its loader thread: the document is kept under a
/// lock.
class ConfinedQmlEngine::Interceptor : public QQmlAbstractUrlInterceptor
{
public:
    QUrl intercept(const QUrl& url, DataType type) override
    {
        if (type == UrlString)
            return url; // a value; reading it goes through the refusing manager
        QUrl loading;
        {
            QMutexLocker lock(&m_mutex);
            loading = m_loading;
        }
        if (type == QmlFile && !loading.isEmpty() && url == loading)
            return url;
        // The folder's qmldir is asked for with every document: refused
        // without a word (it could name types, or a plug-in to load).
        if (type == QmldirFile && !loading.isEmpty() && url == loading.resolved(QUrl(QStringLiteral("qmldir"))))
            return kNowhere;
        qWarning().noquote() << "Refused to load" << url.toString()
                             << "for QML from outside the program's content (it may load no other document)";
        return kNowhere;
    }

    void setLoading(const QUrl& url)
    {
        QMutexLocker lock(&m_mutex);
        m_loading = url;
    }
    QString loadingPath() const
    {
        QMutexLocker lock(&m_mutex);
        return m_loading.toString(QUrl::PreferLocalFile);
    }

private:
    mutable QMutex m_mutex;
    QUrl m_loading;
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
            [engine]() { return engine ? engine->m_interceptor->loadingPath() : QString(); }, parent);
    }

private:
    QPointer<ConfinedQmlEngine> m_engine;
    QThread* m_thread;
};

// -- Engine --------------------------------------------------------------------------------

ConfinedQmlEngine::ConfinedQmlEngine(QStringList allowedModules, std::chrono::milliseconds scriptBound)
    : m_allowedModules(std::move(allowedModules)), m_scriptBound(scriptBound),
      m_watchdog(std::make_unique<Watchdog>(*this)), m_interceptor(std::make_unique<Interceptor>()),
      m_refusal(std::make_unique<Refusal>(*this))
{
    qel::markConfinedQml(this);
    setImportPathList({});
    setPluginPathList({});
    setUrlInterceptor(m_interceptor.get());
    setNetworkAccessManagerFactory(m_refusal.get());
    setOutputWarningsToStandardError(false);
    connect(this, &QQmlEngine::warnings, this, &ConfinedQmlEngine::onWarnings);
}

ConfinedQmlEngine::~ConfinedQmlEngine()
{
    // Objects made here may still call into the engine while it goes.
    setUrlInterceptor(nullptr);
    m_watchdog.reset();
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

bool ConfinedQmlEngine::confines(const QObject* object)
{
    return qel::madeByConfinedQml(object);
}

bool ConfinedQmlEngine::headerImports(const QByteArray& source, QStringList* imports)
{
    imports->clear();
    return HeaderReader(QString::fromUtf8(source)).read(imports);
}

std::unique_ptr<QObject> ConfinedQmlEngine::make(const QString& path, const QByteArray& source,
                                                 QQmlContext* context, QString* error)
{
    QStringList imports;
    if (!headerImports(source, &imports)) {
        *error = QStringLiteral("its imports cannot be read");
        return nullptr;
    }
    for (const QString& import : qAsConst(imports)) {
        if (!m_allowedModules.contains(import)) {
            *error = QStringLiteral("it imports %1; a personality may import only %2")
                         .arg(import, m_allowedModules.join(QStringLiteral(" and ")));
            return nullptr;
        }
    }

    QStringList held;
    m_held = &held;
    const QUrl url = QUrl::fromLocalFile(path.startsWith(QLatin1String("vfs:")) ? QLatin1Char('/') + path : path);
    m_interceptor->setLoading(url);
    QQmlComponent component(this);
    std::unique_ptr<QObject> object;
    bool interrupted = false;
    component.setData(source, url);
    if (component.isReady()) {
        Bound bound(*this);
        object.reset(component.create(context));
        interrupted = bound.interrupted();
    }
    m_interceptor->setLoading(QUrl());
    m_held = nullptr;

    auto describe = [&](const QString& what) {
        QStringList parts{what};
        for (const QQmlError& e : component.errors())
            parts << e.toString();
        parts << held;
        parts.removeDuplicates();
        return parts.join(QStringLiteral("; "));
    };
    if (interrupted) {
        object.reset();
        *error = describe(QStringLiteral("its script ran past %1 ms and was stopped").arg(m_scriptBound.count()));
        return nullptr;
    }
    if (!object) {
        *error = describe(QStringLiteral("it does not load"));
        return nullptr;
    }
    for (const QString& text : qAsConst(held))
        qWarning().noquote() << text;
    return object;
}
