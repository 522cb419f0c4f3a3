// A scratch directory of one fuzz run: under $TMPDIR (run_fuzz.sh points it
// into its own working directory) or /tmp, removed when the run exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

inline const std::string &FuzzScratchDir()
{
    static std::string s_dir = [] {
        const char *pcTmp = getenv("TMPDIR");
        std::string strTemplate = std::string((pcTmp != nullptr && pcTmp[0] != '\0') ? pcTmp : "/tmp") +
                                  "/yom-fuzz.XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) {
            abort();
        }
        return strTemplate;
    }();
    static bool s_bRegistered = [] {
        (void)atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(s_dir, ec);
        });
        return true;
    }();
    (void)s_bRegistered;
    return s_dir;
}
