#pragma once
// The QML engine a personality's host runs the personality in: the document
// is code the user never checked, so it gets no file and no network access
// from the engine (the host process adds its own walls: see the host
// program), and it may name only the modules it needs.
//
// What it may do:
// - import only the modules of `allowedModules` (QtQml and the personality
//   types by default), read from the document as Qt's own parser reads it
//   (so a comment ended by a line separator, a lone carriage return or an
//   escape in a name hides nothing), before anything is compiled; no other
//   module, folder or script file. The engine's import and plug-in paths
//   are empty as well, so no module installed on the machine can be
//   reached;
// - load no other document or script: every QML, script and qmldir address
//   the engine resolves, other than the one document being loaded, is
//   turned into one that leads nowhere;
// - reach nothing through the engine's network access manager, which
//   refuses every request, "file:" ones included, so XMLHttpRequest reads
//   and writes no file (whatever QML_XHR_ALLOW_FILE_READ/WRITE say) and
//   sends nothing; each refusal is logged.
//
// How long a script may run is not the engine's to say: the program ends a
// host that does not answer within its bound (PersonalityLink).
//
// The engine carries the mark of qelVfs/ConfinedQml.h: should one of the
// program's own QML types ever be reachable from it, the types that reach
// files, the network or the user's accounts ask for the mark and refuse.
//
// The messages the engine has while a document is made are kept and told
// with it: a document that fails is reported by its caller in one message
// (make's error); one that loads has them logged as usual.
//
// GUI thread, apart from the check of addresses, which the engine may ask
// for on its loader thread.

#include <QQmlEngine>
#include <QString>
#include <QStringList>

#include <memory>

class QQmlContext;

class ConfinedQmlEngine : public QQmlEngine
{
    Q_OBJECT
public:
    explicit ConfinedQmlEngine(QStringList allowedModules = {QStringLiteral("QtQml"),
                                                             QStringLiteral("VarnelControl")});
    ~ConfinedQmlEngine() override;

    /// Compiles `source` (the document at `path`) and creates it in
    /// `context`. Null, with `error` saying why in one line, when the
    /// document imports what is not allowed, does not compile, or its
    /// creation fails.
    std::unique_ptr<QObject> make(const QString& path, const QByteArray& source, QQmlContext* context,
                                  QString* error);

    /// The document being made, or the last one made (named in refusals);
    /// any thread.
    QString documentPath() const;

    /// Whether `object` was made by QML in a confined engine (the mark of
    /// qelVfs/ConfinedQml.h).
    static bool confines(const QObject* object);

    /// The modules, folders and files the document imports, in order (a
    /// folder or file in quotation marks), as Qt's parser reads the whole
    /// document; false (with the parser's first message in `error`) when it
    /// does not parse.
    static bool headerImports(const QByteArray& source, QStringList* imports, QString* error = nullptr);

private:
    class Interceptor;
    class Refusal;

    void onWarnings(const QList<QQmlError>& warnings);

    QStringList m_allowedModules;
    std::unique_ptr<Interceptor> m_interceptor;
    std::unique_ptr<Refusal> m_refusal;
    /// While a document is made: its messages, told with it.
    QStringList* m_held = nullptr;
};
