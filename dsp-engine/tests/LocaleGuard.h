#pragma once
// Switches the process to a locale whose decimal separator is a comma for
// one scope, as a German or French desktop session would have it.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace k7test {

class CommaLocale
{
public:
    CommaLocale()
    {
        m_previous = std::setlocale(LC_ALL, nullptr);
        if (const char* p = std::getenv("LOCPATH")) {
            m_hadLocPath = true;
            m_previousLocPath = p;
        }
        m_active = tryNames();
#ifdef K7_TEST_LOCPATH
        if (!m_active) {
            // The build generates de_DE.UTF-8 into the build tree when the
            // system has no such locale.
            setenv("LOCPATH", K7_TEST_LOCPATH, 1);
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

private:
    static bool tryNames()
    {
        static const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE",
                                            "fr_FR.UTF-8", "fr_FR.utf8"};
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

    std::string m_previous;
    std::string m_previousLocPath;
    bool m_hadLocPath = false;
    bool m_active = false;
};

/// True when the build generated a comma locale, so that one must be usable.
inline bool commaLocaleExpected()
{
#ifdef K7_TEST_LOCPATH
    const std::string file = std::string(K7_TEST_LOCPATH) + "/de_DE.UTF-8/LC_NUMERIC";
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
#endif
    return false;
}

} // namespace k7test

// Skips the test where no comma locale can exist, fails where one should.
#define K7_REQUIRE_COMMA_LOCALE(guard)                                                  \
    do {                                                                                \
        if (!(guard).active()) {                                                        \
            if (k7test::commaLocaleExpected())                                          \
                FAIL() << "the generated de_DE.UTF-8 locale could not be set";          \
            GTEST_SKIP() << "no comma-decimal locale can be set up here";               \
        }                                                                               \
    } while (0)
