/*
 * Runs two string helpers over tables of inputs: one splits a URL or bare address into host and
 * port, the other tests for a suffix. Each failure message names the input, so a broken row can be
 * found directly.
 */
#include "yom_commonlib.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformCommonStrings, ParseIpAndPort)
{
    struct Case {
        const char *url;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"https://crl.example.test:8443/path/file.crl", "crl.example.test", 8443},
        {"http://crl.example.test/path", "crl.example.test", 0},
        {"HTTPS://Upper.Example.test:99/x", "Upper.Example.test", 99},
        {"crl.example.test:8080", "crl.example.test", 8080},
        {"crl.example.test", "crl.example.test", 0},
        {"http://user:pw@host.test:81/a", "host.test", 81},
        {"http://a@b@host.test:5", "host.test", 5},
        {"http://host.test/p@q:7", "host.test", 0},
        {"http://host.test?x=1:99", "host.test", 0},
        {"http://host.test#frag:12", "host.test", 0},
        {"http://[::1]:8080/path", "::1", 8080},
        {"https://[2001:db8::1]/", "2001:db8::1", 0},
        {"[fe80::2]:443", "fe80::2", 443},
        {"http://host.test:abc/", "host.test", 0},
        {"http://host.test:99999/", "host.test", 0},
        {"http://host.test:/", "host.test", 0},
        {"svn+ssh.x-y://h.test:22", "h.test", 22},
        {"host.test/path://other.test:99", "host.test", 0},
        {"1http://h.test:2", "1http", 0},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        std::pair<std::string, int> got = StringHelper::ParseIpAndPort(c.url);
        EXPECT_EQ(c.host, got.first) << c.url;
        EXPECT_EQ(c.port, got.second) << c.url;
    }
}

TEST(PlatformCommonStrings, EndsWith)
{
    struct Case {
        const char *text;
        const char *suffix;
        bool expected;
    };
    // An empty suffix matches any text, a suffix longer than the text never does, and case counts.
    const Case cases[] = {
        {"ca.pem", ".pem", true}, {"ca.pem.bak", ".pem", false}, {"pem", ".pem", false},
        {".pem", ".pem", true},   {"anything", "", true},        {"", "", true},
        {"", "x", false},         {"abc.PEM", ".pem", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, StringHelper::endsWith(c.text, c.suffix)) << c.text << " / " << c.suffix;
    }
}

} // namespace
