#include "gui/IconProvider.h"

#include "gui/PictureCost.h"

#include "qelBase/BoundedFile.h"
#include "qelBase/Refusals.h"

#include <QBuffer>
#include <QImageReader>
#include <QQuickTextureFactory>
#include <QSet>
#include <QThreadPool>
#include <QUrlQuery>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

QEL_PAUSE_HOOK_DEFINE(IconPoint);

namespace {

class IconResponse;

/// What the worker and the response share.
struct IconJob
{
    IconJob(QUrl u, QString o, QSize s) : url(std::move(u)), owner(std::move(o)), requestedSize(s) {}
    const QUrl url;
    const QString owner;
    const QSize requestedSize;
    // A std::mutex: the thread sanitizer sees through it, not through QMutex.
    std::mutex mutex;
    /// Null once the response went.
    IconResponse* response = nullptr;
    QImage image;
    std::atomic<bool> cancelled{false};
};

class IconResponse : public QQuickImageResponse
{
public:
    explicit IconResponse(std::shared_ptr<IconJob> job) : m_job(std::move(job))
    {
        std::lock_guard<std::mutex> lock(m_job->mutex);
        m_job->response = this;
    }
    ~IconResponse() override
    {
        {
            std::lock_guard<std::mutex> lock(m_job->mutex);
            m_job->response = nullptr;
        }
        IconPause::pass(IconPoint::Gone, m_job.get());
    }

    QQuickTextureFactory* textureFactory() const override
    {
        std::lock_guard<std::mutex> lock(m_job->mutex);
        return QQuickTextureFactory::textureFactoryForImage(m_job->image);
    }
    void cancel() override
    {
        m_job->cancelled.store(true, std::memory_order_relaxed);
        IconPause::pass(IconPoint::Cancelled, m_job.get());
    }

    /// The worker's end: keeps the image and has the response say it
    /// finished on its own thread, where Qt connects to it only once the
    /// request returned (a finish said earlier from another thread would be
    /// lost). Under the job's lock, so the response cannot go meanwhile; a
    /// finish it did not live to say goes with it. By name: the call Qt
    /// posts then holds nothing of this code's for the thread sanitizer to
    /// see crossing threads through Qt's own locks, which it does not see.
    static void handOver(IconJob& job, QImage image)
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.image = std::move(image);
        if (IconResponse* response = job.response)
            QMetaObject::invokeMethod(response, "finished", Qt::QueuedConnection);
    }

private:
    std::shared_ptr<IconJob> m_job;
};

/// The jobs waiting for a worker. The pool runs a task without data that
/// takes the next job here: a job reaches its worker through this lock,
/// which the thread sanitizer sees, not through the pool's own. Never
/// destroyed, like what else a worker reaches: a worker may still run
/// while the program's statics go.
struct Waiting
{
    std::mutex mutex;
    std::deque<std::shared_ptr<IconJob>> jobs;
};
Waiting& waiting()
{
    static Waiting* const waiting = new Waiting;
    return *waiting;
}

/// Says `message` unless it was said before in this process.
void warnOnce(const QString& message)
{
    struct Said
    {
        std::mutex mutex;
        QSet<QString> messages;
    };
    static Said* const said = new Said;
    {
        std::lock_guard<std::mutex> lock(said->mutex);
        if (said->messages.contains(message))
            return;
        said->messages.insert(message);
    }
    // Icons load while the rows show, mostly after the open has told its
    // refusals; one refused while it runs is told with them.
    qel::refuse(message);
}

/// The file name `url` leads to: a local file's or a content name; empty
/// for anything else.
QString fileNameOf(const QUrl& url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    const QString name = url.toString();
    return qel::isContentName(name) ? name : QString();
}

} // namespace

QQuickImageResponse* IconProvider::requestImageResponse(const QString& id, const QSize& requestedSize)
{
    const QUrlQuery query(id.mid(id.indexOf(QLatin1Char('?')) + 1));
    const QUrl url(query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded));
    const QString owner = query.queryItemValue(QStringLiteral("for"), QUrl::FullyDecoded);
    auto job = std::make_shared<IconJob>(url, owner, requestedSize);
    auto* response = new IconResponse(job);
    {
        std::lock_guard<std::mutex> lock(waiting().mutex);
        waiting().jobs.push_back(job);
    }
    // A job may outlive the provider: it needs nothing of it.
    workers().start([] { runNextJob(); });
    return response;
}

QThreadPool& IconProvider::workers()
{
    // Not the application's pool, whose end waits for every task. Two
    // threads: icons are small, and the other cores stay for the sound.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

void IconProvider::runNextJob()
{
    std::shared_ptr<IconJob> job;
    {
        std::lock_guard<std::mutex> lock(waiting().mutex);
        if (waiting().jobs.empty())
            return;
        job = std::move(waiting().jobs.front());
        waiting().jobs.pop_front();
    }
    QImage image;
    if (!job->cancelled.load(std::memory_order_relaxed)) {
        QString why;
        image = load(job->url, job->requestedSize, &why);
        if (image.isNull())
            warnOnce(QStringLiteral("The icon \"%1\" of \"%2\" is not shown: %3")
                         .arg(job->url.toDisplayString(QUrl::PreferLocalFile), job->owner, why));
    }
    IconPause::pass(IconPoint::Loaded, job.get());
    IconResponse::handOver(*job, std::move(image));
}

QImage IconProvider::load(const QUrl& url, const QSize& requestedSize, QString* why)
{
    const QString name = fileNameOf(url);
    if (name.isEmpty()) {
        *why = QStringLiteral("it is no local file");
        return QImage();
    }
    QByteArray bytes;
    if (!qel::readRegularFile(name, kLargestFile, &bytes, why))
        return QImage();
    // Only a kind whose decoding cost is known, by its own first bytes, read
    // by its own decoder.
    const QByteArray format = picturecost::formatOf(bytes);
    if (format.isNull()) {
        *why = QStringLiteral("it is no PNG, JPEG, GIF or BMP picture");
        return QImage();
    }
    bytes = picturecost::withoutCompressedTexts(format, bytes);
    // The sizes its decoder makes its image by, from the bytes the decoder
    // reads them from: a huge picture is refused undecoded.
    QSize size;
    *why = picturecost::beyondBound(format, bytes, kLargestSide, &size);
    if (!why->isEmpty())
        return QImage();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    if (size.isValid() && requestedSize.width() > 0 && requestedSize.height() > 0
        && (size.width() > requestedSize.width() || size.height() > requestedSize.height()))
        reader.setScaledSize(size.scaled(requestedSize, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        *why = QStringLiteral("its picture does not decode (%1)").arg(reader.errorString());
    return image;
}
