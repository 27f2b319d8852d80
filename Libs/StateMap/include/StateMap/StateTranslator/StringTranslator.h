#pragma once
// Text values (type 7): names, paths, identifiers, requests carrying a path.
//
// Payload: the UTF-8 text (no NUL), then one flag byte notifyEqual. With the
// flag set, setting the text the property already holds submits it again, so
// a string property can serve as a request channel.

#include "StateMap/Translator.h"

class StringTranslator : public Translator
{
    Q_OBJECT
    Q_PROPERTY(QString string READ string WRITE setString NOTIFY stringChanged)
    Q_PROPERTY(QString translatedString READ translatedString NOTIFY stringChanged)
    Q_PROPERTY(bool isExistingPath READ isExistingPath)
    Q_PROPERTY(bool isExistingFile READ isExistingFile)
public:
    explicit StringTranslator(Property* property);
    StringTranslator();

    /// Type 7, size = UTF-8 length + 1.
    static State createInitialState(std::string text, bool notifyEqual);

    /// The text a String State holds (empty for an empty payload). The reader
    /// for callers that have the State but no translator; string() reads
    /// through it.
    static QString textIn(const State& state);

    QString string() override;
    void onStateChanged() override;
    virtual const char* valueKind();
    virtual QString text();

    void setString(const QString& text);
    /// `text` is UTF-8.
    void setString(const char* text);
    QString translatedString();
    bool isExistingPath();
    bool isExistingFile();

signals:
    void stringChanged();
};
