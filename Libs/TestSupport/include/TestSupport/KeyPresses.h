#pragma once
// Counts the key presses that reach an object, as its event filter
// (installed on a window, say): whether a key given through the window
// system reached the program, and when. Lets every event through.
//
// GUI thread only.

#include <QEvent>
#include <QObject>

namespace varnel::test {

class KeyPresses : public QObject
{
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++count;
        return false;
    }

    int count = 0;
};

} // namespace varnel::test
