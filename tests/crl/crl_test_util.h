/* Shared pieces of the CRL tests: a CRL directory and configuration file per
 * test, the test PKI's CRLs under the chain's file names, and the log. */
#ifndef CRL_TEST_UTIL_H
#define CRL_TEST_UTIL_H

#include "http_tls_crt_cert.h"
#include "httpglobals.h"
#include "peers.h"
#include "yom_cfg.h"
#include "yom_commonlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

inline const char *kRootCrlName = "root-r3.crl";
inline const char *kInterCrlName = "gsrsaovsslca2018.crl";
inline const char *kRootPemName = "root-r3.pem";
inline const char *kInterPemName = "gsrsaovsslca2018.pem";

class CrlDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::make_unique<yom_test::TempDir>("yomcrl");
        m_log = m_dir->file("support.txt");
        ASSERT_EQ(0, UpdateLogConfig("support", m_log.c_str(), 1, 3));
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
        yom_http_update_config_file_path(m_dir->path().c_str(), m_dir->path().c_str());
        ASSERT_EQ(m_dir->file("crl"), std::string(g_crlDir));
    }

    void TearDown() override
    {
        (void)UpdateLogConfig("support", "", 1, 3);
        if (getenv("CRL_TEST_KEEP_LOG") != NULL) {
            fprintf(stderr, "%s", Log().c_str());
        }
        YomClearGlobalCfg(CFG_ID_IGNORE_REVOCATION);
    }

    std::string CrlFile(const std::string &name) const { return m_dir->file("crl/" + name); }
    std::string ChainFile() const { return CrlFile("crl_chain.pem"); }
    void PutCrl(const std::string &name, const std::string &source) const
    {
        yom_test::writeFile(CrlFile(name), yom_test::readFile(source));
    }
    // Both levels from the test PKI, DER as downloaded.
    void PutPkiCrls() const
    {
        const yom_test::Pki &pki = yom_test::Pki::get();
        PutCrl(kRootCrlName, pki.rootCrlDer());
        PutCrl(kInterCrlName, pki.intermediateCrlDer());
    }
    void WriteConfig(const std::string &content) const
    {
        yom_test::writeFile(m_dir->file("sdkCommonConfig.json"), content);
    }
    static bool Exists(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string Log() const { return yom_test::readFile(m_log); }
    bool LogHas(const std::string &text) const { return Log().find(text) != std::string::npos; }

    std::unique_ptr<yom_test::TempDir> m_dir;
    std::string m_log;
};

#endif /* CRL_TEST_UTIL_H */
