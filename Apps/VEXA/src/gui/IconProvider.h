#pragma once
// The images of icons that outside input names: an instrument's icon from a
// song, a user's own picture. QML asks for one as
//     image://icon/i?path=<URL of the image>&for=<what shows it>
// (both percent-encoded, as ListRow.qml builds it), and gets it a
// moment later: the file is opened and read on a worker thread of the
// provider's own, never on the GUI thread, so a name that leads to a FIFO,
// a device or a huge picture holds nothing the user waits for.
//
// An icon is a small regular image: the name must open as a regular file
// (qelBase/BoundedFile.h) of at most kLargestFile bytes, holding a PNG, JPEG,
// GIF or BMP picture whose decoder makes an image and frames at most
// kLargestSide pixels wide and high, by every size the decoder goes by (a
// GIF's screen, not its first frame), and whose decoding costs no more than
// its pixels (gui/PictureCost.h: no JPEG of countless scans), all read
// before a pixel is decoded. Anything
// else is refused: the item shows no image, and one warning names what
// shows it, the path and why (said once per process for the same icon and
// reason, however often views ask again).
//
// The workers are two threads of a pool the provider keeps for the whole
// process and never ends. The application object's end waits for every
// task of Qt's global pool; nothing waits for this one, so a decode still
// running when the program goes is left. Every decode is bounded, so an
// icon the user no longer waits for costs at most a picture's worth of
// work.
//
// The program's own content ("vfs:", "qrc:") is not outside input and is
// loaded by QML as it is; this provider reads a "vfs:" name too when asked
// (through Qt's file engines), bounded alike.
//
// The hand-over: the request (on Qt's image reader thread) makes a response
// and a job they share, queues the job and starts a task on the
// provider's pool that takes the next queued job; the worker fills
// the job's image and then, under the job's lock, posts the response's
// finish to the response's own thread, unless the response went meanwhile
// (its destructor clears itself from the job under the same lock, and a
// posted finish goes with the object). A cancelled job still finishes, as Qt
// deletes a response only after its finish, and skips the decoding.

#include "qelBase/PausePoint.h"

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QUrl>

class QThreadPool;

class IconProvider : public QQuickAsyncImageProvider
{
public:
    /// The provider's name in "image://" URLs.
    static constexpr const char* kName = "icon";
    /// Far beyond any icon: the program's own are 64 pixels square and
    /// under 1 KB.
    static constexpr qint64 kLargestFile = 4 * 1024 * 1024;
    static constexpr int kLargestSide = 2048;

    /// Qt's image reader thread.
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

    /// Reads and decodes the icon at `url` (a local file or a content name),
    /// scaled down to fit `requestedSize` when that is valid; a null image
    /// with `why` set when it is refused. Any thread.
    static QImage load(const QUrl& url, const QSize& requestedSize, QString* why);

private:
    /// A worker of the pool: loads the next queued icon and hands it over.
    static void runNextJob();

    /// The workers' pool, made on first use and never ended.
    static QThreadPool& workers();
};

/// Where a test can hold the worker (see qelBase/PausePoint.h).
enum class IconPoint : int {
    /// The worker has read and decoded the icon and is about to hand it
    /// to the response. Object: the job.
    Loaded,
    /// Qt cancelled the request, on its image reader thread. Object: the
    /// job.
    Cancelled,
    /// Qt let the response go. Object: the job.
    Gone,
};
QEL_PAUSE_HOOK_DECLARE(IconPoint);

using IconPause = qel::PauseHook<IconPoint>;
