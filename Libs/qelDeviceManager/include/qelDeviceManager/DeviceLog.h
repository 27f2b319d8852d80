#pragma once
// Log lines of the device and host libraries: a component tag, " ( Line:",
// the source line and "):", then the message, so that a line in a user's
// debug log leads back to the place that wrote it.
//
//     QEL_DEVICE_LOG(qWarning(), "FakeDevice") << "Couldn't open file" << file.errorString();
//
// writes "FakeDevice ( Line: 42 ): Couldn't open file Permission denied".
// For sources only: it pulls in QDebug.

#include <QDebug>

#define QEL_DEVICE_LOG(stream, tag) (stream).noquote() << tag " ( Line:" << __LINE__ << "):"
