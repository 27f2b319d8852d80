#pragma once
// A QML engine for documents that come from outside the program's content
// (controller personalities: a device maker's, a download): such a document
// is code the user never checked, so it gets no file and no network access,
// and its scripts cannot hold the program.
//
// What it may do:
// - import only the modules of `allowedModules` (QtQml and the personality
//   types by default), read from its header before anything is compiled; no
//   other module, folder or script file. The engine's import and plug-in
//   paths are empty as well, so no module installed on the machine (local
//   storage, settings files, folder listings, sockets) can be reached;
// - load no other document or script: every QML, script and qmldir address
//   the engine resolves, other than the one document being loaded, is
//   turned into one that leads nowhere;
// - reach nothing through the engine's network access manager, which
//   refuses every request, "file:" ones included, so XMLHttpRequest reads
//   and writes no file (whatever QML_XHR_ALLOW_FILE_READ/WRITE say) and
//   sends nothing; each refusal is logged once;
// - run its creation for at most the script bound: past it the engine is
//   interrupted (QJSEngine::setInterrupted, from a watchdog thread) and the
//   document counts as failed. Bound guards the same for every later call
//   the program makes into the engine's scripts (the controllers run each
//   one under it, and stop a personality that overruns).
//
// What it cannot stop: a script may still make objects of the program's own
// QML types from an inline document (Qt.createQmlObject compiles text the
// engine never sees as an address). The engine carries the mark of
// qelVfs/ConfinedQml.h; those of the program's types that reach files, the
// network or the user's accounts ask for it and refuse.
//
// The messages the engine has while a document is made are kept and told
// with it: a document that fails is reported by its caller in one message
// (error() below); one that loads has them logged as usual.
//
// GUI thread, apart from the watchdog, which only interrupts, and the check
// of addresses, which the engine may ask for on its loader thread.

#include <QQmlEngine>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>

class QQmlContext;

class ConfinedQmlEngine : public QQmlEngine
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultScriptBound{2000};

    explicit ConfinedQmlEngine(QStringList allowedModules = {QStringLiteral("QtQml"),
                                                             QStringLiteral("VarnelControl")},
                               std::chrono::milliseconds scriptBound = kDefaultScriptBound);
    ~ConfinedQmlEngine() override;

    /// Compiles `source` (the document at `path`) and creates it in
    /// `context`. Null, with `error` saying why in one line, when the
    /// header imports what is not allowed, the document does not compile,
    /// its creation fails or runs past the bound.
    std::unique_ptr<QObject> make(const QString& path, const QByteArray& source, QQmlContext* context,
                                  QString* error);

    std::chrono::milliseconds scriptBound() const { return m_scriptBound; }

    /// Any call into the engine made while one lives is interrupted past
    /// the script bound, counted from the outermost guard: a guard made
    /// while another lives joins it. The engine runs again once the
    /// outermost is gone. GUI thread.
    class Bound
    {
    public:
        explicit Bound(ConfinedQmlEngine& engine);
        ~Bound();
        Bound(const Bound&) = delete;
        Bound& operator=(const Bound&) = delete;
        /// Whether the engine was interrupted while this guard lived and no
        /// guard made inside it has told so already: the call that ran past
        /// the bound is the innermost one that was guarded.
        bool interrupted();
        /// Interrupts the engine now, until the outermost guard is gone
        /// (what runs meanwhile belongs to a personality already stopped).
        void interruptNow();

    private:
        ConfinedQmlEngine& m_engine;
        uint64_t m_firesBefore;
        bool m_claimed = false;
    };

    /// Whether `object` was made by QML in a confined engine (the mark of
    /// qelVfs/ConfinedQml.h).
    static bool confines(const QObject* object);

    /// The modules, folders and files a document's header imports, in
    /// order (a folder or file in quotation marks); false when the header
    /// cannot be read that way. Static: the tests read headers with it.
    static bool headerImports(const QByteArray& source, QStringList* imports);

private:
    class Watchdog;
    class Interceptor;
    class Refusal;
    friend class Bound;

    void onWarnings(const QList<QQmlError>& warnings);

    QStringList m_allowedModules;
    std::chrono::milliseconds m_scriptBound;
    std::unique_ptr<Watchdog> m_watchdog;
    std::unique_ptr<Interceptor> m_interceptor;
    std::unique_ptr<Refusal> m_refusal;
    /// While a document is made: its messages, told with it.
    QStringList* m_held = nullptr;
    /// Guards alive (Bound), and the interruptions some guard has told.
    int m_bounds = 0;
    uint64_t m_firesTold = 0;
};
