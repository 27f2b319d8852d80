#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace {

QStringList fakeEnumeratorListedFiles()
{
    return QSettings("Qel Sound Labs", "Varnel").value("FakeAudioFiles").toStringList();
}

} // namespace

FakeDeviceEnumerator::~FakeDeviceEnumerator() = default;

std::vector<std::string> FakeDeviceEnumerator::deviceIds()
{
    std::vector<std::string> ids;
    for (const QString& path : fakeEnumeratorListedFiles())
        ids.push_back(qelDeviceIds::FakeToFile + QFileInfo(path).fileName().toStdString());
    return ids;
}

qelDevice* FakeDeviceEnumerator::createDevice(const std::string& id)
{
    const QString wanted = QString::fromStdString(id);
    const QString prefix = QString::fromUtf8(qelDeviceIds::FakeToFile);
    if (!wanted.startsWith(prefix, Qt::CaseSensitive))
        return nullptr;
    const QString fileName = wanted.mid(prefix.size());
    for (const QString& path : fakeEnumeratorListedFiles()) {
        const QFileInfo info(path);
        if (info.fileName() == fileName)
            return new FakeAudioToFileDevice(manager(), info.absoluteFilePath());
    }
    return nullptr;
}
