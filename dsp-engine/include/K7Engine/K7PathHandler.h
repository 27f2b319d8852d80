#pragma once
// How the content manager resolves and opens content paths. The engine
// supplies only the default handler; hosts that map absolute paths or know a
// session folder install a factory of their own.

class K7File;

class K7PathHandler
{
public:
    virtual ~K7PathHandler();
    /// May rewrite an absolute path in place (capacity bytes including the
    /// terminator); true when it did.
    virtual bool resolve(char* path, int capacity) = 0;
    /// Opens a path for reading; null when it cannot be opened. The caller
    /// owns the file.
    virtual K7File* open(const char* path) = 0;
    /// The value of a named location such as "%Session", or null.
    virtual const char* lookup(const char* name) = 0;
};

/// Resolves nothing, opens through the engine's file opener, knows no names.
class DefaultK7PathHandler : public K7PathHandler
{
public:
    bool resolve(char* path, int capacity) override;
    K7File* open(const char* path) override;
    const char* lookup(const char* name) override;
};

using K7PathHandlerFactory = K7PathHandler* (*)();

/// The engine's path-handler factory: the content manager calls it once and
/// owns the handler. Set it before content managers are built; the initial
/// value creates a DefaultK7PathHandler.
extern K7PathHandlerFactory k7PathHandlerFactory;

/// A handler from the current factory (a default one when the factory is
/// null or answers null).
K7PathHandler* k7CreatePathHandler();
