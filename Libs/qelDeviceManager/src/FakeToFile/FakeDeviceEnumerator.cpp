/*
 * Turns a list of file paths kept in the settings into identifiers, and an identifier back into a
 * device that writes to its file. An identifier carries the bare file name, so every lookup asks
 * the settings again and searches the paths for that name. While no list is stored, one default
 * file stands in for it, until chosen() stores that file's path.
 */
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

namespace {

const char* const kFakeEnumeratorSetting = "FakeAudioFiles";

QStringList fakeEnumeratorListedFiles()
{
    return QSettings("Qel Sound Labs", "Varnel").value(kFakeEnumeratorSetting).toStringList();
}

/// The listed files, or the offered one when none is listed.
QStringList fakeEnumeratorFiles()
{
    const QStringList listed = fakeEnumeratorListedFiles();
    return listed.isEmpty() ? QStringList{FakeDeviceEnumerator::offeredFile()} : listed;
}

/// The absolute path of the first file the identifier names; empty when
/// none.
QString fakeEnumeratorFileOf(const std::string& id)
{
    const QString wanted = QString::fromStdString(id);
    const QString prefix = QString::fromUtf8(qelDeviceIds::FakeToFile);
    if (!wanted.startsWith(prefix, Qt::CaseSensitive))
        return QString();
    const QString fileName = wanted.mid(prefix.size());
    for (const QString& path : fakeEnumeratorFiles()) {
        const QFileInfo info(path);
        // The first match wins: with /a/x.wav and /b/x.wav listed, both get the same identifier,
        // and it opens /a/x.wav.
        if (info.fileName() == fileName)
            return info.absoluteFilePath();
    }
    return QString();
}

} // namespace

FakeDeviceEnumerator::~FakeDeviceEnumerator() = default;

QString FakeDeviceEnumerator::offeredFile()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // A music location that is empty or not an existing folder gives way to the home folder.
    const QString folder = !music.isEmpty() && QFileInfo(music).isDir()
                               ? music
                               : QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return QDir(folder).absoluteFilePath(QStringLiteral("Varnel Output.wav"));
}

std::vector<std::string> FakeDeviceEnumerator::deviceIds()
{
    std::vector<std::string> ids;
    for (const QString& path : fakeEnumeratorFiles())
        ids.push_back(qelDeviceIds::FakeToFile + QFileInfo(path).fileName().toStdString());
    return ids;
}

qelDevice* FakeDeviceEnumerator::createDevice(const std::string& id)
{
    const QString path = fakeEnumeratorFileOf(id);
    return path.isEmpty() ? nullptr : new FakeAudioToFileDevice(manager(), path);
}

std::string FakeDeviceEnumerator::describe(const std::string& id)
{
    const QString path = fakeEnumeratorFileOf(id);
    return path.isEmpty() ? std::string() : ("File output: " + QDir::toNativeSeparators(path)).toStdString();
}

bool FakeDeviceEnumerator::waitsToBeChosen(const std::string& id)
{
    // True just while the settings list no file and the identifier names the offered one; once
    // chosen() has stored the path, this turns false.
    return fakeEnumeratorListedFiles().isEmpty() && !fakeEnumeratorFileOf(id).isEmpty();
}

void FakeDeviceEnumerator::chosen(const std::string& id)
{
    // Without this check, choosing one of several listed files would drop the others from the
    // settings, and an identifier of another backend would store an empty path.
    if (!waitsToBeChosen(id))
        return;
    // Where it is now: a music folder made later must not move it.
    QSettings("Qel Sound Labs", "Varnel").setValue(kFakeEnumeratorSetting, QStringList{fakeEnumeratorFileOf(id)});
}
