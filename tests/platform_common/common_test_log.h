/* A private log file per test, and reading it back while the process runs. */
#ifndef COMMON_TEST_LOG_H
#define COMMON_TEST_LOG_H

#include "yom_commonlib.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

/* SetUp makes a fresh directory but configures no log, so a test decides with StartLog when lines
   begin to reach path_. The readers reopen the file on each call and see what has been written so
   far. */
class CommonLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/yom_common_test.XXXXXX";
        /* mkdtemp replaces the X characters in place, so the template has to be a writable array
           and is copied only after the call. */
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/support.txt";
    }

    void TearDown() override
    {
        /* Logging is switched off before the file is unlinked, and the file goes first because
           rmdir removes only an empty directory. */
        UpdateLogConfig("support", "", 1, YOM_LOG_TRACE);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    void StartLog(uint32_t level) { ASSERT_EQ(0, UpdateLogConfig("support", path_.c_str(), 3, level)); }

    std::string Contents() const
    {
        /* A file that does not exist yet reads as an empty string. */
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::stringstream ss(Contents());
        std::string line;
        while (std::getline(ss, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    bool Contains(const std::string &text) const { return Contents().find(text) != std::string::npos; }

    /* Polls until the condition holds or about five seconds pass. */
    static bool WaitFor(const std::function<bool()> &cond)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (cond()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        /* One last check counts a condition that came true during the final sleep. */
        return cond();
    }

    std::string dir_;
    std::string path_;
};

#endif
