/*
 * Supplies the default path handler, which resolves and looks up nothing and opens paths as given,
 * and creates handlers through a replaceable factory pointer.
 */
#include "K7Engine/K7PathHandler.h"

#include "K7Base/K7File.h"

namespace {

K7PathHandler* createDefaultHandler()
{
    return new DefaultK7PathHandler;
}

} // namespace

K7PathHandlerFactory k7PathHandlerFactory = &createDefaultHandler;

K7PathHandler::~K7PathHandler() = default;

bool DefaultK7PathHandler::resolve(char*, int)
{
    return false;
}

K7File* DefaultK7PathHandler::open(const char* path)
{
    if (!path)
        return nullptr;
    K7File* file = k7OpenFile(path, false);
    // The Qt opener answers a closed object for a missing file.
    if (auto* qtFile = dynamic_cast<K7File_QT*>(file); qtFile && !qtFile->isOpen()) {
        // The caller sees only null for a missing file, so the closed object has to be freed here.
        delete file;
        return nullptr;
    }
    return file;
}

const char* DefaultK7PathHandler::lookup(const char*)
{
    return nullptr;
}

K7PathHandler* k7CreatePathHandler()
{
    K7PathHandler* handler = k7PathHandlerFactory ? k7PathHandlerFactory() : nullptr;
    // A null factory and a factory that returns null both end at the default handler.
    return handler ? handler : createDefaultHandler();
}
