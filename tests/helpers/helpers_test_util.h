/* A scratch directory per test and access to the log file written in it. */
#ifndef HELPERS_TEST_UTIL_H
#define HELPERS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "yom_commonlib.h"

/* Each test gets its own directory under /tmp, with the "support" log configured to a file in it;
   a derived fixture that overrides SetUp or TearDown must call these too. */
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* A writable array, because mkdtemp replaces the X characters in place. */
        char acTemplate[] = "/tmp/yom_helpers_XXXXXX";
        ASSERT_NE(mkdtemp(acTemplate), nullptr);
        m_dir = acTemplate;
        m_log = m_dir + "/support.txt";
        (void)UpdateLogConfig("support", m_log.c_str(), 1, 3);
    }

    void TearDown() override
    {
        (void)UpdateLogConfig("support", "", 1, 3);
        /* With an error_code, remove_all reports a failure there instead of throwing out of the
           teardown. */
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Log() const
    {
        std::ifstream in(m_log, std::ios::binary);
        std::stringstream ss;
        /* A missing or empty log yields an empty string, not an error. */
        ss << in.rdbuf();
        return ss.str();
    }

    static void WriteFile(const std::string &path, const std::string &content)
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    std::string m_dir;
    std::string m_log;
};

#endif /* HELPERS_TEST_UTIL_H */
