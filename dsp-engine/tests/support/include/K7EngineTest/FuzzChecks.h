#pragma once
// What the fuzz targets over modules' saved rows share: a failed check is a
// crash the fuzzer keeps, the engine's debug text stays out of its log, and
// a module's data rows and its patch's saved part are read one way.

#include "K7Base/k7Debug.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvDSP.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace k7fuzz {

inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// Once per process: the engine's debug text goes nowhere.
inline void silenceDebugText()
{
    static const bool quiet = [] {
        k7SetDebugSink([](const char*) {});
        return true;
    }();
    (void)quiet;
}

/// The rows a document gives bytes or text: no type, or kind Text.
inline std::vector<int> dataRows(qvDSP& module)
{
    std::vector<int> rows;
    const int total = module.getParameterCount(true);
    for (int i = 0; i < total; ++i) {
        const ParameterDescriptor* row = module.getParameterDescriptor(i);
        if (row && row->identifier && (row->kind == ParameterDescriptor::Text || !row->type))
            rows.push_back(i);
    }
    return rows;
}

/// The names of a module type table's `count` rows, in its order.
template <class Type>
std::vector<std::string> typeNames(const Type* table, int count)
{
    std::vector<std::string> names;
    for (int i = 0; table && i < count; ++i)
        names.emplace_back(table[i].name);
    return names;
}

/// The first part of `patch` as its document saves it, every value listed.
inline std::string savedPart(K7Patch& patch)
{
    int length = 0;
    const char* text = patch.getPartState(0, &length, K7SavedValues::All);
    check(text != nullptr && length > 0);
    return std::string(text, std::size_t(length));
}

/// The folder named by VARNEL_FUZZ_WRITE_SEEDS, empty when it is not set:
/// a data-row target then writes seeds (see writeSavedRowSeeds) and ends.
inline std::string seedFolder()
{
    const char* folder = std::getenv("VARNEL_FUZZ_WRITE_SEEDS");
    return folder ? std::string(folder) : std::string();
}

/// Writes one input per data row of `module` into `folder`: the type's index,
/// the row's index among dataRows, then the bytes its saved part holds for
/// that row, named "saved-<type>-<row>" (or with `tag` after the type). Rows
/// a part saves empty are left out: the "empty-" seeds hold those.
inline void writeSavedRowSeeds(const std::string& folder, int typeIndex, const std::string& type, qvDSP& module,
                               const std::string& tag = std::string())
{
    const std::vector<int> rows = dataRows(module);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        int length = 0;
        const void* bytes = module.getSavedData(rows[r], length);
        if (!bytes || length <= 0)
            continue;
        const ParameterDescriptor* row = module.getParameterDescriptor(rows[r]);
        std::string name = folder + "/saved-" + type + (tag.empty() ? "" : "-" + tag) + "-" + row->identifier;
        FILE* out = std::fopen(name.c_str(), "wb");
        check(out != nullptr);
        const uint8_t head[2] = {uint8_t(typeIndex), uint8_t(r)};
        check(std::fwrite(head, 1, 2, out) == 2);
        check(std::fwrite(bytes, 1, std::size_t(length), out) == std::size_t(length));
        std::fclose(out);
    }
}

} // namespace k7fuzz
