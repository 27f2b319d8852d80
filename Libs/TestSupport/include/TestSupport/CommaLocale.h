#pragma once
// Switches the process to a locale whose decimal separator is a comma for one
// scope, as a German or French desktop session would have it, so that a test
// shows whether numbers stay in the C locale.
//
// Debian ships no such locale unless one was generated. A test target that
// calls varnel_test_comma_locale() in CMake gets de_DE.UTF-8 generated into
// the build tree, and VARNEL_TEST_LOCPATH names that folder.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varnel::test {

class CommaLocale
{
public:
    CommaLocale()
    {
        if (const char* current = std::setlocale(LC_ALL, nullptr))
            m_previous = current;
        if (const char* p = std::getenv("LOCPATH")) {
            m_hadLocPath = true;
            m_previousLocPath = p;
        }
        m_active = tryNames();
#ifdef VARNEL_TEST_LOCPATH
        if (!m_active) {
            setenv("LOCPATH", VARNEL_TEST_LOCPATH, 1);
            m_active = tryNames();
        }
#endif
    }

    ~CommaLocale()
    {
        if (m_hadLocPath)
            setenv("LOCPATH", m_previousLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        std::setlocale(LC_ALL, m_previous.c_str());
    }

    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    /// True when printf really writes "1,5" for 1.5 now.
    bool active() const { return m_active; }

    /// True when the build generated the locale, so that it must be usable.
    static bool expected()
    {
#ifdef VARNEL_TEST_LOCPATH
        const std::string file = std::string(VARNEL_TEST_LOCPATH) + "/de_DE.UTF-8/LC_NUMERIC";
        if (FILE* f = std::fopen(file.c_str(), "rb")) {
            std::fclose(f);
            return true;
        }
#endif
        return false;
    }

private:
    static bool tryNames()
    {
        static const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
        for (const char* name : names) {
            if (std::setlocale(LC_ALL, name) && usesComma())
                return true;
        }
        return false;
    }

    static bool usesComma()
    {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        return std::strcmp(text, "1,5") == 0;
    }

    std::string m_previous = "C";
    std::string m_previousLocPath;
    bool m_hadLocPath = false;
    bool m_active = false;
};

} // namespace varnel::test

// Skips the test, visibly, where no comma locale can exist; fails where the
// build generated one and it still cannot be set.
#define VARNEL_REQUIRE_COMMA_LOCALE(guard)                                                 \
    do {                                                                                   \
        if (!(guard).active()) {                                                           \
            if (varnel::test::CommaLocale::expected())                                     \
                FAIL() << "the generated de_DE.UTF-8 locale could not be set";             \
            GTEST_SKIP() << "no comma-decimal locale can be set up here (no localedef?)";  \
        }                                                                                  \
    } while (0)
