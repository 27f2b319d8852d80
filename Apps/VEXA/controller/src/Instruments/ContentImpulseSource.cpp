#include "Instruments/ContentImpulseSource.h"

#include "K7Base/K7File.h"
#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7PathHandler.h"
#include "K7Samples/Sample.h"

#include <string>

namespace {

/// Opens content names through Qt's file classes, which reach the content
/// file system for "vfs:" names; a relative name is taken below "vfs:/".
class ContentFileSystemPaths : public K7PathHandler
{
public:
    bool resolve(char*, int) override { return false; }

    K7File* open(const char* path) override
    {
        if (!path || !*path)
            return nullptr;
        std::string name(path);
        if (isRelative(name))
            name = "vfs:/" + name;
        K7File* file = k7OpenQtFile(name.c_str(), false);
        // The Qt opener answers a closed object for a missing file.
        if (auto* qtFile = dynamic_cast<K7File_QT*>(file); qtFile && !qtFile->isOpen()) {
            delete file;
            return nullptr;
        }
        return file;
    }

    const char* lookup(const char*) override { return nullptr; }

private:
    static bool isRelative(const std::string& name)
    {
        const bool driveLetter = name.size() > 1 && name[1] == ':';
        return name[0] != '/' && !driveLetter && name.compare(0, 4, "vfs:") != 0;
    }
};

} // namespace

ContentImpulseSource::ContentImpulseSource() : m_content(new content(new ContentFileSystemPaths)) {}

ContentImpulseSource::~ContentImpulseSource()
{
    uninstall();
}

void* ContentImpulseSource::acquire(const char* path, K7ImpulseSet& set)
{
    set = K7ImpulseSet();
    K7ContentItem* item = m_content->load(path, K7Sharing::Shared, K7LoadMode::Normal);
    if (!item)
        return nullptr;
    auto* map = dynamic_cast<SampleMap*>(item);
    SampleZone* zone = map ? map->zoneFor(60, 64) : nullptr;
    auto* sample = zone ? dynamic_cast<Sample*>(zone->sample) : nullptr;
    if (!sample) {
        item->release();
        return nullptr;
    }
    set.data = reinterpret_cast<const float*>(sample->data);
    set.frames = sample->frames;
    set.channels = sample->channels;
    set.bits = sample->bits;
    set.loopLength = sample->loopLength;
    // Given back by release(handle), which may come after uninstall.
    addRef();
    return item;
}

void ContentImpulseSource::release(void* handle)
{
    if (!handle)
        return;
    static_cast<K7ContentItem*>(handle)->release();
    // May delete this object: the last thing done here.
    qel::refcounted::release();
}

void ContentImpulseSource::install()
{
    if (m_installed)
        return;
    m_replaced = k7SetImpulseSource(this);
    m_installed = true;
}

void ContentImpulseSource::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    // Only while still installed: a source installed after this one stays.
    if (k7ImpulseSource() == this)
        k7SetImpulseSource(m_replaced);
    m_replaced = nullptr;
}

int ContentImpulseSource::sharedItemCount() const
{
    int count = 0;
    for (K7ContentItem* item = m_content->sharedItems(); item; item = item->next)
        ++count;
    return count;
}
