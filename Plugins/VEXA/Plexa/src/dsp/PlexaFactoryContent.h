#pragma once
// The factory content: one patch bank of four patches built from the
// engine's own elements (no sample or wavetable from elsewhere), and the
// instrument files that name them. Computed the same every run, so the
// committed files can be checked against it.

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace plexa {

/// The content folder (below the content root) the instrument files name.
inline constexpr const char* kFactoryContentFolder = "Plexa/Factory/";

/// {path below the content root, bytes} of every factory file.
std::vector<std::pair<QString, QByteArray>> factoryContent();

} // namespace plexa
